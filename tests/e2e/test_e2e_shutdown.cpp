// The real program, started with an empty home folder and ended by a signal: it must write the
// settings file exactly as a close of the window does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/config/config.h"
#include "support/test_support.h"

extern char** environ;

namespace korvane {
namespace {

std::string program_path() {
  return test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane";
}

// True once the process has a handler for `sig` (its SigCgt mask in /proc).
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1ULL;
    }
  }
  return false;
}

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the program with HOME set to `home`; returns its exit status after `sig`. `meanwhile`
// runs once the program is up, before the signal.
int run_and_signal(const std::filesystem::path& home, int sig,
                   const std::function<void()>& meanwhile = {}) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("HOME=", 0) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program_path();
  char* argv[] = {prog.data(), nullptr};

  // The program's output goes to a file beside the home folder, shown when something fails.
  const std::string log = (home.parent_path() / (home.filename().string() + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Child child;
  const int spawned = posix_spawn(&child.pid, prog.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << prog;
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!catches(child.pid, sig)) {
    int early = 0;
    if (::waitpid(child.pid, &early, WNOHANG) == child.pid) {
      child.pid = -1;
      ADD_FAILURE() << "the program ended before it could be signalled, status " << early
                    << "; its output:\n"
                    << test::read_file(log);
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program never installed its signal handler; its output:\n"
                    << test::read_file(log);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Let the event loop come up; the handler only wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (meanwhile) meanwhile();
  ::kill(child.pid, sig);
  int status = 0;
  const auto exit_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > exit_deadline) {
      ADD_FAILURE() << "the program did not end after signal " << sig;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child.pid = -1;
  return status;
}

TEST(Shutdown, SignalsCloseTheProgramAndWriteTheSettings) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    test::TempDir home;
    const int status = run_and_signal(home.path(), sig);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto file = home.path() / ".config" / "KORVANE" / "korvane.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(test::read_file(file), config_text(Config{}));
  }
}

TEST(Shutdown, AnOldSettingsFileIsMovedAtStartUpAndWrittenBackInTheNewPlace) {
  test::TempDir home;
  test::write_file(home / ".korvane.json",
                   "{\"smoothing\": 8, \"retired_option\": true, \"min_bpm\": 60}");
  const int status = run_and_signal(home.path(), SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(std::filesystem::exists(home / ".korvane.json"));
  Config want;
  want.smoothing = Number::whole(8);
  want.min_bpm = Number::whole(60);
  EXPECT_EQ(test::read_file(home.path() / ".config" / "KORVANE" / "korvane.json"),
            config_text(want));
}

TEST(Shutdown, AnAudioServerThatDiedMidRunNeitherCrashesTheExitNorLosesTheSettings) {
  test::PrivateAudioServer server;  // the program inherits its environment
  server.play(std::vector<float>(static_cast<std::size_t>(server.rate_hz()) * 30, 0.25f));
  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_device_name = test::PrivateAudioServer::DEVICE;
  cfg.autostart = true;
  cfg.smoothing = Number::whole(9);
  save_config(cfg, paths);
  const int status = run_and_signal(home.path(), SIGTERM, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // running by now
    server.kill_server();
    // The run ends with its "Audio error" box open when the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const Config saved = load_config(paths);
  EXPECT_EQ(saved.smoothing.as_int(), 9);
  EXPECT_TRUE(saved.autostart);
}

}  // namespace
}  // namespace korvane
