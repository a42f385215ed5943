// Two real launches of the program for one home on a real X server (Xvfb, jwm with a tray): the
// second shows the first one's window (out of the tray, or in front when it is up) and ends at
// once with status 0, writing nothing (the settings file stays as it was, no second icon file,
// no second window); after a kill -9 of the first, its lock and socket left behind, a launch runs
// the program again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"
#include "support/x_desktop.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;

struct Launch {
  Process proc;
  fs::path log;
};

// The program once more, with the desktop's home, temporary folder and display.
void launch(const Desktop& d, Launch& l, const std::string& name) {
  l.log = d.work / (name + ".log");
  l.proc.pid = spawn_logged({env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane"},
                            {"HOME=" + d.home.string(), "TMPDIR=" + d.tmp.string(),
                             "QT_QPA_PLATFORM=xcb", "DISPLAY=" + std::string(getenv("DISPLAY"))},
                            l.log);
}

// Every main window of the program on screen.
std::vector<std::string> main_windows() {
  std::vector<std::string> ids;
  std::istringstream lines(run("xdotool search --onlyvisible --name '^KORVANE  v' 2>/dev/null"));
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

TEST(SingleInstanceE2E, ASecondLaunchShowsTheFirstsWindowAndEndsWithoutTouchingAnything) {
  Config cfg;
  cfg.smoothing = Number::whole(7);  // a file that is not the default record
  Desktop d(true, cfg);
  ASSERT_FALSE(d.main_wid.empty());
  const std::string tray = tray_window();
  ASSERT_FALSE(tray.empty());
  const std::string settings = read_file(d.paths.config_file);
  const auto settings_time = fs::last_write_time(d.paths.config_file);

  struct Case {
    const char* state;
    bool to_tray;
  };
  for (const Case& c : {Case{"in the tray", true}, Case{"on screen", false}}) {
    SCOPED_TRACE(c.state);
    if (c.to_tray) {
      run("xdotool windowminimize " + d.main_wid);
      ASSERT_TRUE(wait_for([&] {
        return tray_icons(tray).size() == 1 && visible_main_window().empty();
      })) << d.log();
    }
    Launch second;
    launch(d, second, std::string("second-") + (c.to_tray ? "tray" : "screen"));
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<int> status = second.proc.wait_exit(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(status.has_value()) << "the second launch did not end; " << read_file(second.log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << *status << "; " << read_file(second.log);
    EXPECT_LT(took, 5s);
    std::printf("second launch (%s) ended after %.0f ms\n", c.state,
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_TRUE(wait_for([&] {
      return visible_main_window() == d.main_wid && wm_state(d.main_wid) == "Normal" &&
             tray_icons(tray).empty();
    })) << "the first window is not back; "
        << d.log();
    EXPECT_EQ(main_windows(), std::vector<std::string>{d.main_wid});
    EXPECT_EQ(icon_files(d.tmp).size(), 1u) << "the second launch made a window";
    EXPECT_EQ(read_file(d.paths.config_file), settings);
    EXPECT_EQ(fs::last_write_time(d.paths.config_file), settings_time);
    std::this_thread::sleep_for(500ms);
  }

  // Killed: nothing of it runs, its lock file stays. The next launch is the program again.
  ASSERT_EQ(d.app.stop(SIGKILL), SIGKILL);
  ASSERT_TRUE(wait_for([] { return main_windows().empty(); }));
  Launch after;
  launch(d, after, "after-kill");
  std::string wid;
  EXPECT_TRUE(wait_for([&] {
    wid = visible_main_window();
    return !wid.empty();
  })) << read_file(after.log);
  EXPECT_FALSE(after.proc.wait_exit(0ms).has_value()) << read_file(after.log);
  // And it is the one a further launch hands over to.
  Launch third;
  launch(d, third, "third");
  const std::optional<int> third_status = third.proc.wait_exit(10s);
  ASSERT_TRUE(third_status.has_value()) << read_file(third.log);
  EXPECT_TRUE(WIFEXITED(*third_status) && WEXITSTATUS(*third_status) == 0) << read_file(third.log);
  const int status = after.proc.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korvane
