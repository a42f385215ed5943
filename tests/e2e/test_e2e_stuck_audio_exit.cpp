// The real program on a real X server (Xvfb), running on an audio server that has stopped
// answering (its capture thread stuck inside the audio library), ended by SIGTERM: it writes the
// settings and is gone within 2 s, as a desktop logout expects.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// True once the process has a handler for `sig` (its SigCgt mask in /proc).
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1ULL;
    }
  }
  return false;
}

TEST(StuckAudioExit, SigtermEndsTheProgramWithin2sAndWritesTheSettings) {
  test::PrivateAudioServer server;  // the program inherits its environment
  server.play(std::vector<float>(static_cast<std::size_t>(server.rate_hz()) * 60, 0.25f));
  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_device_name = test::PrivateAudioServer::DEVICE;
  cfg.autostart = true;
  save_config(cfg, paths);

  test::TempDir x_dir;
  test::Process xvfb;
  const std::string display = test::start_xvfb(xvfb, x_dir.path());
  ASSERT_FALSE(display.empty()) << "Xvfb did not come up";
  test::Process program;
  program.pid = test::spawn_logged(
      {test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane"},
      {"HOME=" + home.path().string(), "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"},
      home / "korvane.log");
  ASSERT_TRUE(test::eventually([&] { return catches(program.pid, SIGTERM); }, 20s))
      << test::read_file(home / "korvane.log");
  // Running by then (START comes 0.3 s after the window); the server then hangs, the stream
  // stops, and the capture thread gets stuck closing it.
  std::this_thread::sleep_for(1500ms);
  std::filesystem::remove(paths.config_file);
  server.freeze_server(true);
  std::this_thread::sleep_for(2500ms);

  const double t0 = test::now_secs();
  ::kill(program.pid, SIGTERM);
  const std::optional<int> status = program.wait_exit(10s);
  const double took = test::now_secs() - t0;
  server.freeze_server(false);
  std::cout << "SIGTERM to exit: " << took << " s\n";
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
  ASSERT_TRUE(std::filesystem::exists(paths.config_file)) << "the settings were not written";
  EXPECT_TRUE(load_config(paths).autostart);
}

}  // namespace
}  // namespace korvane
