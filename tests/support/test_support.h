// Shared helpers for the tests: private temporary folders and a settable clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace korvane::test {

// A fresh folder under TMPDIR (the test run's own), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A clock that only moves when told to; safe to read from any thread.
class FakeClock {
 public:
  explicit FakeClock(double start = 1000.0) : now_(start) {}
  double now() const { return now_.load(); }
  void set(double t) { now_.store(t); }
  void advance(double dt) { now_.store(now_.load() + dt); }
  Clock clock() {
    return [this] { return now(); };
  }

 private:
  std::atomic<double> now_;
};

// Polls `done` every 5 ms until it holds (true) or `timeout` has passed (false).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A UDP receiver on 127.0.0.1 (a free port) that collects the OSC addresses it gets.
class UdpReceiver {
 public:
  UdpReceiver();
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  int port() const { return port_; }
  // The addresses of the datagrams waiting now.
  std::vector<std::string> take();
  // The datagrams waiting now, whole, as bytes.
  std::vector<std::string> take_packets();
  // The next datagram, whole, waiting at most `timeout` for it.
  std::optional<std::string> receive_packet(std::chrono::milliseconds timeout);

 private:
  std::intptr_t fd_ = -1;  // a Winsock SOCKET on Windows
  int port_ = 0;
};

// Environment variable or a fallback.
std::string env_or(const char* name, const std::string& fallback);
// Sets an environment variable of this process (removes it with nullptr); the programs it
// starts inherit it.
void set_env(const char* name, const char* value);

// The variable that names the user's cache folder to the program (XDG_CACHE_HOME; LOCALAPPDATA
// on Windows), and the folder of the FFT wisdom files in such a folder `cache_home` (absolute).
#ifdef _WIN32
inline constexpr const char* CACHE_HOME_VAR = "LOCALAPPDATA";
#else
inline constexpr const char* CACHE_HOME_VAR = "XDG_CACHE_HOME";
#endif
std::filesystem::path wisdom_dir_in(const std::filesystem::path& cache_home);

// Whether this program runs under Wine (on Windows: Wine's ntdll names its version).
bool under_wine();

// This test program's own file.
std::filesystem::path self_path();

// A program run to its end by run_program.
struct ProgramRun {
  int status = -1;  // its exit code; -1 when it could not start or was killed by a signal
  long pid = 0;     // the id it had while it ran
  std::string out;  // what it wrote to its standard output
};
// Runs `argv` (argv[0] looked up on PATH) to its end with this process's environment, where each
// "NAME=value" of `env` replaces or adds that variable; its standard error goes to `err_log`.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& err_log);

// OSC 1.0 by hand, independent of the library that encodes what is sent: a string and its NULs
// up to a multiple of four, and the tracker-state message with `text` at the default address.
inline std::string osc_string(std::string_view s) {
  std::string out(s);
  do out.push_back('\0');
  while (out.size() % 4 != 0);
  return out;
}
inline std::string state_packet(std::string_view text) {
  return osc_string("/korvane/state") + osc_string(",s") + osc_string(text);
}

}  // namespace korvane::test

#ifndef _WIN32
namespace korvane::test {

// Starts `argv` with this process's environment, where each "NAME=value" of `env` replaces or
// adds that variable; standard output and error go to `log`. Throws when it cannot start.
int spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& log);

}  // namespace korvane::test

// Linux only: a JACK server of the test's own (tests/support/private_audio_server.cpp).
namespace korvane::test {

// A virtual audio input of the test's own (scripts/test-audio-device in a private folder), so a
// test can kill its audio server without disturbing the other tests. Points this process's
// JACK and ALSA configuration at it: construct it before anything opens PortAudio.
class PrivateAudioServer {
 public:
  explicit PrivateAudioServer(int rate_hz = 44100);
  ~PrivateAudioServer();
  PrivateAudioServer(const PrivateAudioServer&) = delete;
  PrivateAudioServer& operator=(const PrivateAudioServer&) = delete;

  // Starts the server (again, after kill_server) and returns once it takes clients, the
  // device's and this process's; throws when it does not within a few seconds.
  void start();
  // Kills the server outright (SIGKILL), as a crash would.
  void kill_server();
  // Stops the server's process (SIGSTOP) or lets it go on (SIGCONT): a server that hangs.
  void freeze_server(bool frozen) const;
  // The device plays these samples from its start for each new stream, then silence.
  void play(const std::vector<float>& samples) const;
  static constexpr const char* DEVICE = "wavfile";
  int rate_hz() const { return rate_hz_; }
  // The raw float32 file the device plays.
  std::filesystem::path wav_file() const;

 private:
  void run_script(const std::string& command) const;
  TempDir dir_;
  int rate_hz_;
  bool killed_ = false;  // killed and not started again
};

// The virtual audio input of a test process whose environment asks for one
// (KORVANE_TEST_AUDIO_DEVICE=1, which tests/CMakeLists.txt sets for the files that stream through
// it): a server of its own, so such tests run alongside each other. Sets KORVANE_TEST_DEVICE,
// KORVANE_TEST_WAVFILE and KORVANE_TEST_RATE for the test and the programs it starts. Null when
// none is asked for or the tests are only being listed. When the server does not start it says
// why on standard error and returns false. Called by the tests' main().
bool start_process_audio_device(std::unique_ptr<PrivateAudioServer>& device);

}  // namespace korvane::test
#endif  // !_WIN32
