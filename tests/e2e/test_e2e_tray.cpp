// Tray mode of the real program on a real X server (Xvfb) with a window manager (jwm), driven
// by xdotool as an operator's mouse and keyboard. With jwm's tray: minimising withdraws the
// window and a tray icon appears; a click on the icon brings the window back; the next minimise
// makes a new icon; "Quit" from the icon's menu saves the settings, deletes the icon file and
// ends the program. Without a tray (jwm with no tray area for icons, so minimising still works):
// minimising leaves an ordinary minimised window and no icon file is ever written.
//
// The windows are found in `xwininfo -root -tree`: the tray is the one child of jwm's panel (the
// only window of jwm's that is 28 px high here), and each tray icon is an X window of the
// program's, named "KORVANE", that the tray has taken in as its child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::run;

// Generous: the CI machine has two cores and the tests run side by side.
constexpr auto WAIT = 20s;

// Polls `done` every 100 ms (each look starts X clients) until it holds or `timeout` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = WAIT) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// One X window of `xwininfo -root -tree`.
struct XWindow {
  std::string id;
  std::string name;  // empty: no name
  int depth = 0;     // 1: a child of the root window
  int height = 0;
  std::string parent;  // empty: the root window
};

std::vector<XWindow> window_tree() {
  // Indent, id, name in quotes or "(has no name)", class, then the size and position.
  static const std::regex LINE(
      R"re(^( +)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)):.*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s)re");
  std::vector<XWindow> out;
  std::vector<std::string> ancestors;  // by depth
  std::istringstream in(run("xwininfo -root -tree"));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, LINE)) continue;
    XWindow w;
    w.id = m[2];
    w.name = m[3];
    // The root's children are indented by five blanks, each level below by three more.
    w.depth = 1 + (static_cast<int>(m[1].length()) - 5) / 3;
    w.height = std::stoi(m[5]);
    ancestors.resize(static_cast<std::size_t>(w.depth));
    w.parent = w.depth > 1 ? ancestors[static_cast<std::size_t>(w.depth - 2)] : "";
    ancestors.back() = w.id;
    out.push_back(w);
  }
  return out;
}

bool viewable(const std::string& id) {
  return run("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos;
}

constexpr int PANEL_HEIGHT = 28;

// jwm's tray: the child of its panel, once on screen (jwm owns the tray before it maps it).
std::string tray_window() {
  const std::vector<XWindow> tree = window_tree();
  for (const XWindow& panel : tree) {
    if (panel.depth != 1 || !panel.name.empty() || panel.height != PANEL_HEIGHT) continue;
    for (const XWindow& w : tree) {
      if (w.parent == panel.id && w.name.empty() && viewable(w.id)) return w.id;
    }
  }
  return "";
}

// The program's icons in the tray.
std::vector<std::string> tray_icons(const std::string& tray) {
  std::vector<std::string> out;
  for (const XWindow& w : window_tree()) {
    if (w.parent == tray && w.name == "KORVANE") out.push_back(w.id);
  }
  return out;
}

// The program's open popup menu: its one top-level window named "KORVANE" on screen.
std::string open_menu() {
  for (const XWindow& w : window_tree()) {
    if (w.depth == 1 && w.name == "KORVANE" && viewable(w.id)) return w.id;
  }
  return "";
}

// What the window manager says of the window: "Normal", "Iconic", or "" once withdrawn.
std::string wm_state(const std::string& wid) {
  return run("xprop -id " + wid + " WM_STATE 2>/dev/null | sed -n 's/.*window state: //p'");
}

std::string visible_main_window() {
  return run("xdotool search --onlyvisible --name '^KORVANE  v' 2>/dev/null | head -n 1");
}

void click_centre(const std::string& wid, int button) {
  const std::string geometry = run("xdotool getwindowgeometry --shell " + wid);
  auto field = [&](const std::string& key) {
    const auto at = geometry.find(key + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
  };
  const int x = field("X") + field("WIDTH") / 2;
  const int y = field("Y") + field("HEIGHT") / 2;
  run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
      std::to_string(button));
}

std::vector<fs::path> icon_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".ico") out.push_back(e.path());
  }
  return out;
}

// Xvfb and jwm, with or without a tray for icons, and the program on them with a home and a
// temporary folder of its own.
struct Desktop {
  test::TempDir work;
  Process xvfb, wm, app;
  fs::path home = work / "home";
  fs::path tmp = work / "tmp";
  ConfigPaths paths = config_paths_for_home(home);
  std::string main_wid;

  explicit Desktop(bool with_tray) {
    const std::string display = test::start_xvfb(xvfb, work.path(), "1280x800x24");
    EXPECT_FALSE(display.empty()) << test::read_file(work / "xvfb.log");

    // A panel along the bottom edge: the task list, and the tray (jwm's "Dock") when asked.
    test::write_file(work / "jwmrc",
                     "<?xml version=\"1.0\"?>\n<JWM>\n  <Tray x=\"0\" y=\"-1\" height=\"" +
                         std::to_string(PANEL_HEIGHT) +
                         "\" autohide=\"off\"><TaskList maxwidth=\"200\"/>" +
                         (with_tray ? "<Dock/>" : "") +
                         "</Tray>\n  <Desktops width=\"1\" height=\"1\"/>\n"
                         "  <FocusModel>click</FocusModel>\n</JWM>\n");
    wm.pid = test::spawn_logged({"jwm", "-f", (work / "jwmrc").string()}, {}, work / "wm.log");
    if (with_tray) {
      // Tray mode is decided at start-up: the tray must be there before the program.
      EXPECT_TRUE(wait_for([] { return !tray_window().empty(); }))
          << test::read_file(work / "wm.log");
    } else {
      EXPECT_TRUE(wait_for(
          [] { return !run("xprop -root _NET_SUPPORTING_WM_CHECK | grep window").empty(); }));
    }

    run_startup_actions(paths);
    save_config(Config{}, paths);
    fs::create_directories(tmp);
    app.pid = test::spawn_logged({test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane"},
                                 {"HOME=" + home.string(), "TMPDIR=" + tmp.string(),
                                  "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display},
                                 work / "app.log");
    EXPECT_TRUE(wait_for([&] {
      main_wid = visible_main_window();
      return !main_wid.empty();
    })) << log();
    // The window is mapped before Qt has heard back from the window manager; a minimise sent
    // in between would be lost.
    EXPECT_TRUE(wait_for([&] { return wm_state(main_wid) == "Normal"; }));
    std::this_thread::sleep_for(500ms);
  }
  ~Desktop() {
    app.stop(SIGTERM);
    wm.stop(SIGTERM);
    xvfb.stop(SIGTERM);
  }
  std::string log() const { return test::read_file(work / "app.log"); }
};

TEST(TrayE2E, MinimiseWithdrawsIntoTheTrayAClickRestoresAndQuitFromTheMenuSavesAndExits) {
  Desktop d(true);
  ASSERT_FALSE(d.main_wid.empty());
  const std::string tray = tray_window();
  ASSERT_FALSE(tray.empty());
  const std::vector<fs::path> icon_file = icon_files(d.tmp);
  ASSERT_EQ(icon_file.size(), 1u) << d.log();
  EXPECT_TRUE(tray_icons(tray).empty());

  // Minimise: no window on screen, none in the task list (withdrawn), an icon in the tray.
  run("xdotool windowminimize " + d.main_wid);
  std::vector<std::string> icons;
  ASSERT_TRUE(wait_for([&] {
    icons = tray_icons(tray);
    return icons.size() == 1 && visible_main_window().empty() && wm_state(d.main_wid).empty();
  })) << "icons "
      << icons.size() << ", state '" << wm_state(d.main_wid) << "'; " << d.log();
  const std::string first_icon = icons[0];

  // A click on the icon: the window is back in its normal state and the icon is gone.
  ASSERT_TRUE(wait_for([&] { return viewable(first_icon); }));
  click_centre(first_icon, 1);
  ASSERT_TRUE(wait_for([&] {
    return visible_main_window() == d.main_wid && wm_state(d.main_wid) == "Normal" &&
           tray_icons(tray).empty();
  })) << d.log();

  // Minimised again: a new icon.
  std::this_thread::sleep_for(500ms);
  run("xdotool windowminimize " + d.main_wid);
  ASSERT_TRUE(wait_for([&] {
    icons = tray_icons(tray);
    return icons.size() == 1 && visible_main_window().empty();
  })) << d.log();
  EXPECT_NE(icons[0], first_icon);

  // "Quit", the last item, from the icon's menu by keyboard.
  fs::remove(d.paths.config_file);
  ASSERT_TRUE(wait_for([&] { return viewable(icons[0]); }));
  click_centre(icons[0], 3);
  ASSERT_TRUE(wait_for([] { return !open_menu().empty(); })) << d.log();
  std::this_thread::sleep_for(300ms);
  run("xdotool key Up Return");
  const std::optional<int> status = d.app.wait_exit(WAIT);
  ASSERT_TRUE(status.has_value()) << "the program did not end; " << d.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(fs::exists(d.paths.config_file));
  EXPECT_FALSE(fs::exists(icon_file[0]));
}

TEST(TrayE2E, WithoutATrayMinimisingLeavesAMinimisedWindow) {
  Desktop d(false);
  ASSERT_FALSE(d.main_wid.empty());
  EXPECT_TRUE(icon_files(d.tmp).empty());
  run("xdotool windowminimize " + d.main_wid);
  ASSERT_TRUE(wait_for([&] { return wm_state(d.main_wid) == "Iconic"; })) << d.log();
  // A withdrawal would follow at once; the window stays minimised.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(wm_state(d.main_wid), "Iconic");
  for (const XWindow& w : window_tree()) {
    if (w.name == "KORVANE") {
      EXPECT_FALSE(viewable(w.id)) << "a window on screen: " << w.id;
    }
  }
  const int status = d.app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korvane
