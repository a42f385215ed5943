// The real program on a small screen: Xvfb at 1024 × 600 with a window manager (jwm) whose panel
// takes the bottom 28 px, and twenty targets with 16-character names. The window, frame included,
// is no larger than the free area the window manager announces, and START is on screen at the
// top of the window (the rows below it scroll).
#include <gtest/gtest.h>
#include <signal.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::run;

constexpr auto WAIT = 20s;  // generous: the tests run side by side on a small machine

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = WAIT) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Four numbers after the "=" of an xprop answer ("_NET_WORKAREA(CARDINAL) = 0, 0, 1024, 572").
bool four_numbers(const std::string& xprop, int (&v)[4]) {
  const auto eq = xprop.find('=');
  return eq != std::string::npos &&
         std::sscanf(xprop.c_str() + eq + 1, " %d, %d, %d, %d", &v[0], &v[1], &v[2], &v[3]) == 4;
}

// The window with its frame, once the window manager has framed it.
std::optional<QRect> framed_geometry(const std::string& wid) {
  int extents[4];  // left, right, top, bottom
  if (!four_numbers(run("xprop -id " + wid + " _NET_FRAME_EXTENTS 2>/dev/null"), extents)) {
    return std::nullopt;
  }
  const std::string g = run("xdotool getwindowgeometry --shell " + wid + " 2>/dev/null");
  auto field = [&](const std::string& key) {
    const auto at = g.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(g.substr(at + key.size() + 1));
  };
  if (field("WIDTH") <= 0) return std::nullopt;
  return QRect(field("X") - extents[0], field("Y") - extents[2],
               field("WIDTH") + extents[0] + extents[1], field("HEIGHT") + extents[2] + extents[3]);
}

TEST(SmallScreenE2E, TheWindowWithTwentyTargetsFitsA1024x600ScreenWithStartInView) {
  test::TempDir work;
  Process xvfb, wm, app;
  const std::string display = test::start_xvfb(xvfb, work.path(), "1024x600x24");
  ASSERT_FALSE(display.empty()) << test::read_file(work / "xvfb.log");
  test::write_file(work / "jwmrc",
                   "<?xml version=\"1.0\"?>\n<JWM>\n  <Tray x=\"0\" y=\"-1\" height=\"28\" "
                   "autohide=\"off\"><TaskList maxwidth=\"200\"/></Tray>\n"
                   "  <Desktops width=\"1\" height=\"1\"/>\n</JWM>\n");
  wm.pid = test::spawn_logged({"jwm", "-f", (work / "jwmrc").string()}, {}, work / "wm.log");
  int free_area[4] = {};
  ASSERT_TRUE(wait_for([&] {
    return four_numbers(run("xprop -root _NET_WORKAREA 2>/dev/null"), free_area) &&
           free_area[3] < 600;  // the panel is up
  })) << test::read_file(work / "wm.log");
  const QRect free(free_area[0], free_area[1], free_area[2], free_area[3]);

  const fs::path home = work / "home";
  const ConfigPaths paths = config_paths_for_home(home);
  run_startup_actions(paths);
  Config cfg;
  cfg.targets.clear();
  for (int i = 1; i <= 20; ++i) {
    json::Object t = OscTarget::defaults();
    char name[32];
    std::snprintf(name, sizeof name, "Lighting rig %03d", i);  // 16 characters
    t.set(OscTarget::NAME, std::string(name));
    t.set(OscTarget::PORT, Number::whole(9000 + i));
    cfg.targets.push_back(json::Value(std::move(t)));
  }
  save_config(cfg, paths);
  fs::create_directories(work / "tmp");
  app.pid = test::spawn_logged({test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane"},
                               {"HOME=" + home.string(), "TMPDIR=" + (work / "tmp").string(),
                                "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display},
                               work / "app.log");
  std::string wid;
  ASSERT_TRUE(wait_for([&] {
    wid = run("xdotool search --onlyvisible --name '^KORVANE  v' 2>/dev/null | head -n 1");
    return !wid.empty();
  })) << test::read_file(work / "app.log");

  // Framed and fitted to what is left of the screen: no larger than the free area, its top on
  // screen. (Where it goes is the window manager's choice: jwm may place it partly over its panel.)
  std::optional<QRect> frame;
  EXPECT_TRUE(wait_for([&] {
    frame = framed_geometry(wid);
    return frame && frame->width() <= free.width() && frame->height() <= free.height() &&
           frame->top() >= free.top() && frame->left() >= free.left();
  })) << (frame ? std::to_string(frame->width()) + "x" + std::to_string(frame->height()) + "+" +
                      std::to_string(frame->x()) + "+" + std::to_string(frame->y())
                : std::string("no frame"))
      << "; " << test::read_file(work / "app.log");
  ASSERT_TRUE(frame.has_value());

  // START, a solid GREEN button, is on screen in the top bar (the window's first 60 rows), once
  // the window has painted (a loaded machine may show it framed but still blank).
  const fs::path shot = work / "screen.png";
  const QRect top_bar = QRect(frame->x(), frame->y(), frame->width(), 60).intersected(free);
  int green = 0;
  wait_for([&] {
    run("import -window root " + shot.string());
    const QImage screen(QString::fromStdString(shot.string()));
    green = 0;
    if (screen.isNull()) return false;
    for (int y = top_bar.top(); y <= top_bar.bottom(); ++y) {
      for (int x = top_bar.left(); x <= top_bar.right(); ++x) {
        if (screen.pixelColor(x, y) == QColor("#00d4aa")) ++green;
      }
    }
    return green >= 60 * 15;
  });
  EXPECT_GE(green, 60 * 15) << "START is not in view; screenshot " << shot;
  app.stop(SIGTERM);
  wm.stop(SIGTERM);
  xvfb.stop(SIGTERM);
}

}  // namespace
}  // namespace korvane
