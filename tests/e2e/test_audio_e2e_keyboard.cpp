// The real program on a real X server (Xvfb), driven by xdotool as an operator's mouse and
// keyboard: after START is clicked, a stray Space must not stop the run (nor start it again).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::run;

TEST(KeyboardE2E, SpaceAfterClickingStartDoesNotStopTheRun) {
  test::TempDir work;
  // The virtual input plays a quiet tone for the whole test.
  {
    const int rate = std::stoi(test::env_or("KORVANE_TEST_RATE", "44100"));
    std::ofstream out(test::env_or("KORVANE_TEST_WAVFILE", ""), std::ios::binary | std::ios::trunc);
    for (long i = 0; i < 30L * rate; ++i) {
      const float s = static_cast<float>(0.2 * std::sin(2 * M_PI * 440.0 * i / rate));
      out.write(reinterpret_cast<const char*>(&s), sizeof s);
    }
  }

  Process xvfb;
  const std::string display = test::start_xvfb(xvfb, work.path());
  ASSERT_FALSE(display.empty()) << test::read_file(work / "xvfb.log");

  const auto home = work / "home";
  const ConfigPaths paths = config_paths_for_home(home);
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_device_name = test::env_or("KORVANE_TEST_DEVICE", "wavfile");
  save_config(cfg, paths);

  Process app;
  app.pid = test::spawn_logged(
      {test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane"},
      {"HOME=" + home.string(), "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display}, work / "app.log");
  const std::string wid =
      run("timeout 20 xdotool search --sync --onlyvisible --name '^KORVANE  v' | head -n 1");
  ASSERT_FALSE(wid.empty()) << test::read_file(work / "app.log");
  std::this_thread::sleep_for(500ms);
  std::filesystem::remove(paths.config_file);  // START writes it: the sign that START ran
  // START sits at the right end of the top bar: 12 px from the edge, 8 px below the top.
  const int width =
      std::stoi(run("xdotool getwindowgeometry --shell " + wid + " | sed -n 's/^WIDTH=//p'"));
  run("xdotool windowfocus --sync " + wid);
  run("xdotool mousemove --window " + wid + " " + std::to_string(width - 12 - 20) + " 18 click 1");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(paths.config_file); }, 5s))
      << "the click did not START; " << test::read_file(work / "app.log");
  std::filesystem::remove(paths.config_file);

  // Space twice: with the focus left on START, the first would STOP and the second START again
  // (which writes the settings file).
  for (int i = 0; i < 2; ++i) {
    run("xdotool key --window " + wid + " space");
    std::this_thread::sleep_for(400ms);
  }
  run("xdotool key space");
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(std::filesystem::exists(paths.config_file)) << "Space pressed START/STOP";

  // Still running and healthy: the exit writes the settings.
  const int status = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(paths.config_file));
  xvfb.stop(SIGTERM);
}

}  // namespace
}  // namespace korvane
