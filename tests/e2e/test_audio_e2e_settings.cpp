// The settings window of the real program on a real X server (Xvfb), driven by xdotool as an
// operator's mouse and keyboard: during a run, "⚙", "+ Add target", a name and the port of a
// receiver on 127.0.0.1 typed into the target editor, OK, Save. Save restarts the run with the new
// target, so that receiver, which no target reached before, gets /bpm and /beat; after the exit
// the settings file holds the new target behind the old one.
//
// A double-click on a row's "✕" deletes that row only: the next row does not slide under the
// pointer for the second click.
//
// Widgets inside a Qt window are not X windows, so the test finds each control it clicks in a
// capture of its window, by the control's solid colour (buttons and entries are flat blocks of
// one palette colour); that follows the real layout whatever the fonts measure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "core/palette.h"
#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::run;
using test::run_raw;

// A kick every beat at 120 BPM (a decaying 60 Hz burst with a sharp attack): enough for the
// engine to report a tempo and for the metronome to tick. Each new stream plays it from the
// start, so it lasts for the run before Save and the one after.
void write_click_track(const std::string& path, int rate, double secs) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (long i = 0; i < static_cast<long>(secs * rate); ++i) {
    const double in_beat = std::fmod(static_cast<double>(i) / rate, 0.5);
    const double s =
        in_beat < 0.12 ? 0.8 * std::exp(-in_beat * 40.0) * std::sin(2 * M_PI * 60.0 * in_beat) : 0;
    const float f = static_cast<float>(s);
    out.write(reinterpret_cast<const char*>(&f), sizeof f);
  }
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

Rgb rgb(std::string_view hex) {
  const int v = std::stoi(std::string(hex.substr(1)), nullptr, 16);
  return {v >> 16, (v >> 8) & 0xff, v & 0xff};
}

// A capture of one X window (its own pixels, 0,0 at its top-left corner).
struct Capture {
  int w = 0, h = 0;
  std::vector<unsigned char> px;  // RGB
  Rgb at(int x, int y) const {
    const unsigned char* p = &px[3 * (static_cast<std::size_t>(y) * w + x)];
    return {p[0], p[1], p[2]};
  }
};

std::optional<Capture> capture(const std::string& wid) {
  const std::string ppm = run_raw("import -window " + wid + " -depth 8 ppm:- 2>/dev/null");
  Capture c;
  int maxval = 0;
  std::size_t pos = 0;
  auto number = [&](int& v) {
    while (pos < ppm.size() &&
           (std::isspace(static_cast<unsigned char>(ppm[pos])) || ppm[pos] == '#')) {
      if (ppm[pos] == '#') pos = ppm.find('\n', pos);
      if (pos == std::string::npos) return false;
      ++pos;
    }
    if (pos >= ppm.size() || !std::isdigit(static_cast<unsigned char>(ppm[pos]))) return false;
    std::size_t used = 0;
    v = std::stoi(ppm.substr(pos, 12), &used);
    pos += used;
    return true;
  };
  if (ppm.rfind("P6", 0) != 0) return std::nullopt;
  pos = 2;
  if (!number(c.w) || !number(c.h) || !number(maxval) || maxval != 255) return std::nullopt;
  ++pos;  // the one blank after the header
  const std::size_t n = 3 * static_cast<std::size_t>(c.w) * c.h;
  if (ppm.size() < pos + n) return std::nullopt;
  c.px.assign(ppm.begin() + static_cast<long>(pos), ppm.begin() + static_cast<long>(pos + n));
  return c;
}

// A block of one colour: the bounding box of a 4-connected area and how many pixels it has.
struct Box {
  int x0, y0, x1, y1;
  long pixels;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};

// Solid blocks of `colour` at least min_w × min_h px that fill at least half their bounding
// box: buttons and entries, not borders or rules (a focus ring is a 1 px outline), nor text.
std::vector<Box> blocks(const Capture& c, Rgb colour, int min_w = 16, int min_h = 10) {
  auto same = [&](int x, int y) {
    const Rgb p = c.at(x, y);
    return std::abs(p.r - colour.r) <= 3 && std::abs(p.g - colour.g) <= 3 &&
           std::abs(p.b - colour.b) <= 3;
  };
  std::vector<char> seen(static_cast<std::size_t>(c.w) * c.h, 0);
  std::vector<Box> found;
  std::vector<std::pair<int, int>> stack;
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      if (seen[static_cast<std::size_t>(y) * c.w + x] || !same(x, y)) continue;
      Box b{x, y, x, y, 0};
      stack.assign(1, {x, y});
      seen[static_cast<std::size_t>(y) * c.w + x] = 1;
      while (!stack.empty()) {
        const auto [px, py] = stack.back();
        stack.pop_back();
        ++b.pixels;
        b.x0 = std::min(b.x0, px), b.x1 = std::max(b.x1, px);
        b.y0 = std::min(b.y0, py), b.y1 = std::max(b.y1, py);
        for (const auto& [nx, ny] : {std::pair{px + 1, py}, std::pair{px - 1, py},
                                     std::pair{px, py + 1}, std::pair{px, py - 1}}) {
          if (nx < 0 || ny < 0 || nx >= c.w || ny >= c.h) continue;
          char& s = seen[static_cast<std::size_t>(ny) * c.w + nx];
          if (!s && same(nx, ny)) s = 1, stack.push_back({nx, ny});
        }
      }
      const int bw = b.x1 - b.x0 + 1, bh = b.y1 - b.y0 + 1;
      if (bw >= min_w && bh >= min_h && 2 * b.pixels >= static_cast<long>(bw) * bh) {
        found.push_back(b);
      }
    }
  }
  return found;
}

// The lowest of `boxes` (largest bottom edge), if any.
std::optional<Box> lowest(const std::vector<Box>& boxes) {
  if (boxes.empty()) return std::nullopt;
  return *std::max_element(boxes.begin(), boxes.end(),
                           [](const Box& a, const Box& b) { return a.y1 < b.y1; });
}

// Where the controls are, read from a capture; nullopt while the window is not painted yet.
std::optional<Box> find_gear(const Capture& c) {
  // The top bar: "?" then "⚙", both ACCENT2, left of the status text.
  std::vector<Box> top;
  for (const Box& b : blocks(c, rgb(palette::ACCENT2))) {
    if (b.y0 < 60) top.push_back(b);
  }
  std::sort(top.begin(), top.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
  if (top.size() < 3) return std::nullopt;  // "?", "⚙" and RESYNC
  return top[1];
}

struct SettingsControls {
  Box save, add;
};
std::optional<SettingsControls> find_settings_controls(const Capture& c) {
  // Save is the GREEN button of the bottom bar; "+ Add target" the lowest ACCENT2 button above
  // that bar in the left half (Cancel sits in the bar, at the right).
  const auto save = lowest(blocks(c, rgb(palette::GREEN)));
  if (!save) return std::nullopt;
  std::vector<Box> above;
  for (const Box& b : blocks(c, rgb(palette::ACCENT2))) {
    if (b.y1 < save->y0 && b.x0 < c.w / 2) above.push_back(b);
  }
  const auto add = lowest(above);
  if (!add) return std::nullopt;
  return SettingsControls{*save, *add};
}

struct EditorControls {
  Box name, port, ok;
};
std::optional<EditorControls> find_editor_controls(const Capture& c) {
  // Entries are FIELD_BG blocks: the name entry first, the IP entry under it, the port entry
  // right of the IP entry on the same grid row. OK is the GREEN button of the bottom bar.
  std::vector<Box> fields = blocks(c, rgb(palette::FIELD_BG));
  std::sort(fields.begin(), fields.end(), [](const Box& a, const Box& b) {
    return std::pair(a.y0, a.x0) < std::pair(b.y0, b.x0);
  });
  const auto ok = lowest(blocks(c, rgb(palette::GREEN)));
  if (fields.size() < 3 || !ok) return std::nullopt;
  const Box name = fields[0];
  const auto ip = std::find_if(fields.begin() + 1, fields.end(), [&](const Box& b) {
    return b.y0 > name.y1 && std::abs(b.x0 - name.x0) <= 3;
  });
  if (ip == fields.end()) return std::nullopt;
  const auto port = std::find_if(fields.begin(), fields.end(), [&](const Box& b) {
    return std::abs(b.cy() - ip->cy()) <= 3 && b.x0 > ip->x1;
  });
  if (port == fields.end()) return std::nullopt;
  return EditorControls{name, *port, *ok};
}

// `find` applied to a fresh capture of `wid`; nullopt when either fails.
template <typename Find>
auto find_in(const std::string& wid, Find find) -> decltype(find(Capture{})) {
  const auto c = capture(wid);
  if (!c) return std::nullopt;
  return find(*c);
}

// The first visible window whose title matches `pattern`, waiting up to `secs`.
std::string wait_window(const std::string& pattern, int secs) {
  return run("timeout " + std::to_string(secs) + " xdotool search --sync --onlyvisible --name '" +
             pattern + "' 2>/dev/null | head -n 1");
}

TEST(SettingsE2E, TargetAddedInTheSettingsWindowReceivesTheRestartedRun) {
  test::TempDir work;
  const std::string wav = test::env_or("KORVANE_TEST_WAVFILE", "");
  ASSERT_FALSE(wav.empty()) << "run through ctest (virtual audio device)";
  write_click_track(wav, std::stoi(test::env_or("KORVANE_TEST_RATE", "44100")), 120.0);

  Process xvfb;
  const std::string display = test::start_xvfb(xvfb, work.path());
  ASSERT_FALSE(display.empty()) << test::read_file(work / "xvfb.log");

  // A screen shot for a failure message, kept after the test (outside its temporary folder),
  // with a red ring where the pointer is.
  int shots = 0;
  auto shot = [&](const std::string& what) {
    const auto path = std::filesystem::path(test::env_or("TMPDIR", "/tmp")) /
                      ("settings-e2e-" + std::to_string(++shots) + ".png");
    run("import -window root '" + path.string() + "' 2>/dev/null");
    const std::string at = run("xdotool getmouselocation --shell | tr '\\n' ' '");
    int x = 0, y = 0;
    std::sscanf(at.c_str(), "X=%d Y=%d", &x, &y);
    run("convert '" + path.string() + "' -fill none -stroke red -strokewidth 2 -draw 'circle " +
        std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + 8) + "," +
        std::to_string(y) + "' '" + path.string() + "' 2>/dev/null");
    return what + " (screenshot " + path.string() + ", pointer " + at + ")";
  };
  auto click = [&](const std::string& wid, const Box& b) {
    run("xdotool mousemove --window " + wid + " " + std::to_string(b.cx()) + " " +
        std::to_string(b.cy()) + " click 1");
  };

  // The old target reaches another receiver; the probe is reached by nothing until Save.
  test::UdpReceiver old_rx, probe;
  const auto home = work / "home";
  const ConfigPaths paths = config_paths_for_home(home);
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_device_name = test::env_or("KORVANE_TEST_DEVICE", "wavfile");
  cfg.autostart = true;
  json::Object old_target = OscTarget::defaults();
  old_target.set(OscTarget::NAME, std::string("Old"));
  old_target.set(OscTarget::PORT, Number::whole(old_rx.port()));
  cfg.targets = json::Array{json::Value(old_target)};
  save_config(cfg, paths);

  Process app;
  const auto app_log = work / "app.log";
  app.pid = test::spawn_logged(
      {test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane"},
      {"HOME=" + home.string(), "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display}, app_log);
  const std::string main_wid = wait_window("^KORVANE  v", 30);
  ASSERT_FALSE(main_wid.empty()) << test::read_file(app_log);

  // The run is on when the old target hears the tempo (the engine needs its 12 s of audio).
  auto heard = [](test::UdpReceiver& rx, std::vector<std::string>& got, const std::string& a) {
    for (std::string& s : rx.take()) got.push_back(std::move(s));
    return std::find(got.begin(), got.end(), a) != got.end();
  };
  std::vector<std::string> old_got;
  ASSERT_TRUE(test::eventually([&] { return heard(old_rx, old_got, "/bpm"); }, 60s))
      << shot("the autostarted run sent no /bpm") << "\n"
      << test::read_file(app_log);

  // "⚙" with the mouse.
  std::optional<Box> gear;
  test::eventually([&] { return (gear = find_in(main_wid, find_gear)).has_value(); }, 10s);
  ASSERT_TRUE(gear) << shot("no \"⚙\" button found in the main window");
  run("xdotool windowfocus --sync " + main_wid);
  click(main_wid, *gear);
  const std::string settings_wid = wait_window("^Settings$", 20);
  ASSERT_FALSE(settings_wid.empty()) << shot("\"⚙\" opened no Settings window");

  // Found twice in the same place: a capture taken while the new window still lays itself out
  // shows the controls where they do not stay (once 134 px too high).
  std::optional<SettingsControls> sc;
  test::eventually(
      [&] {
        const auto before = sc;
        sc = find_in(settings_wid, find_settings_controls);
        const auto same = [](const Box& a, const Box& b) {
          return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
        };
        return sc && before && same(sc->save, before->save) && same(sc->add, before->add);
      },
      10s);
  ASSERT_TRUE(sc) << shot("Save or \"+ Add target\" not found in the Settings window");
  run("xdotool windowfocus --sync " + settings_wid);
  click(settings_wid, sc->add);
  const std::string editor_wid = wait_window("^Target .*New Target$", 20);
  ASSERT_FALSE(editor_wid.empty()) << shot("\"+ Add target\" opened no target editor");

  std::optional<EditorControls> ec;
  test::eventually([&] { return (ec = find_in(editor_wid, find_editor_controls)).has_value(); },
                   10s);
  ASSERT_TRUE(ec) << shot("the target editor's entries or OK not found");
  run("xdotool windowfocus --sync " + editor_wid);
  click(editor_wid, ec->name);
  run("xdotool type --delay 40 'Probe'");
  click(editor_wid, ec->port);
  run("xdotool key --delay 40 ctrl+a");
  run("xdotool type --delay 40 '" + std::to_string(probe.port()) + "'");
  std::this_thread::sleep_for(300ms);
  click(editor_wid, ec->ok);
  ASSERT_TRUE(
      test::eventually([&] { return wait_window("^Target .*New Target$", 1).empty(); }, 10s))
      << shot("OK did not close the target editor");

  // The new row pushes the bottom of the window down: find Save again.
  std::optional<SettingsControls> after;
  ASSERT_TRUE(test::eventually(
      [&] {
        after = find_in(settings_wid, find_settings_controls);
        return after && after->save.y0 > sc->save.y0;
      },
      10s))
      << shot("no new row in the Settings window after OK");
  EXPECT_TRUE(probe.take().empty()) << "the probe was reached before Save";
  run("xdotool windowfocus --sync " + settings_wid);
  click(settings_wid, after->save);
  ASSERT_TRUE(test::eventually([&] { return wait_window("^Settings$", 1).empty(); }, 10s))
      << shot("Save did not close the Settings window");

  // The restarted run: a new sender with the new target, a new engine that needs its 12 s.
  std::vector<std::string> got;
  EXPECT_TRUE(test::eventually(
      [&] { return heard(probe, got, "/bpm") && heard(probe, got, "/beat"); }, 60s))
      << shot("the new target got no /bpm and /beat") << "; got " << got.size() << " messages\n"
      << test::read_file(app_log);

  const int status = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << test::read_file(app_log);
  const Config saved = load_config(paths);
  ASSERT_EQ(saved.targets.size(), 2u) << test::read_file(paths.config_file);
  EXPECT_EQ(saved.targets[0].as_object().get_string(OscTarget::NAME, ""), "Old");
  const json::Object& added = saved.targets[1].as_object();
  EXPECT_EQ(added.get_string(OscTarget::NAME, ""), "Probe");
  EXPECT_EQ(added.get_number(OscTarget::PORT), Number::whole(probe.port()));
  EXPECT_EQ(added.get_string(OscTarget::PROTOCOL, ""), "udp");
  EXPECT_EQ(added.get_string(OscTarget::IP, ""), "127.0.0.1");
  xvfb.stop(SIGTERM);
}

// The "✕" buttons of the target rows, top to bottom: the ACCENT blocks of the window (a red
// connection dot is at most 11 px wide).
std::vector<Box> find_delete_buttons(const Capture& c) {
  std::vector<Box> found = blocks(c, rgb(palette::ACCENT), 12);
  std::sort(found.begin(), found.end(), [](const Box& a, const Box& b) { return a.y0 < b.y0; });
  return found;
}

TEST(SettingsE2E, ADoubleClickOnARowsDeleteButtonDeletesThatRowOnly) {
  test::TempDir work;
  Process xvfb;
  const std::string display = test::start_xvfb(xvfb, work.path());
  ASSERT_FALSE(display.empty()) << test::read_file(work / "xvfb.log");
  auto click = [&](const std::string& wid, const Box& b, const std::string& how) {
    run("xdotool mousemove --window " + wid + " " + std::to_string(b.cx()) + " " +
        std::to_string(b.cy()) + " " + how);
  };

  const auto home = work / "home";
  const ConfigPaths paths = config_paths_for_home(home);
  run_startup_actions(paths);
  Config cfg;
  json::Array targets;
  for (const char* name : {"A", "B", "C"}) {
    json::Object t = OscTarget::defaults();
    t.set(OscTarget::NAME, std::string(name));
    targets.emplace_back(t);
  }
  cfg.targets = std::move(targets);
  save_config(cfg, paths);

  Process app;
  const auto app_log = work / "app.log";
  app.pid = test::spawn_logged(
      {test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane"},
      {"HOME=" + home.string(), "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display}, app_log);
  const std::string main_wid = wait_window("^KORVANE  v", 30);
  ASSERT_FALSE(main_wid.empty()) << test::read_file(app_log);
  std::optional<Box> gear;
  test::eventually([&] { return (gear = find_in(main_wid, find_gear)).has_value(); }, 10s);
  ASSERT_TRUE(gear) << "no \"⚙\" button found in the main window";
  run("xdotool windowfocus --sync " + main_wid);
  click(main_wid, *gear, "click 1");
  const std::string settings_wid = wait_window("^Settings$", 20);
  ASSERT_FALSE(settings_wid.empty()) << "\"⚙\" opened no Settings window";

  // Found twice in the same place, once the window has laid itself out.
  std::vector<Box> deletes;
  test::eventually(
      [&] {
        const std::vector<Box> before = deletes;
        const auto c = capture(settings_wid);
        deletes = c ? find_delete_buttons(*c) : std::vector<Box>{};
        return deletes.size() == 3 && before.size() == 3 && before[0].y0 == deletes[0].y0;
      },
      10s);
  ASSERT_EQ(deletes.size(), 3u);
  run("xdotool windowfocus --sync " + settings_wid);
  // The operator's double-click: two clicks 80 ms apart, well within the interval.
  click(settings_wid, deletes[0], "click --repeat 2 --delay 80 1");
  std::this_thread::sleep_for(500ms);
  std::optional<SettingsControls> sc;
  ASSERT_TRUE(test::eventually(
      [&] { return (sc = find_in(settings_wid, find_settings_controls)).has_value(); }, 10s));
  run("xdotool windowfocus --sync " + settings_wid);
  click(settings_wid, sc->save, "click 1");
  ASSERT_TRUE(test::eventually([&] { return wait_window("^Settings$", 1).empty(); }, 10s))
      << "Save did not close the Settings window";

  const int status = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << test::read_file(app_log);
  const Config saved = load_config(paths);
  std::vector<std::string> names;
  for (const json::Value& t : saved.targets) {
    names.push_back(t.as_object().get_string(OscTarget::NAME, ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
  xvfb.stop(SIGTERM);
}

}  // namespace
}  // namespace korvane
