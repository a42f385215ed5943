// What the end-to-end tests share: shell commands, processes of their own ended by id, a private
// X server, and a UDP receiver of the program's OSC messages on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace korvane::test {

// The output of a shell command, as it came.
std::string run_raw(const std::string& cmd);
// The same with trailing blanks and newlines removed (xdotool, xprop answers).
std::string run(const std::string& cmd);

// A process of this test's own, ended by its id.
struct Process {
  pid_t pid = -1;
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(SIGKILL); }
  // Waits up to `timeout` for the process to end by itself; its wait status, or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends `sig`, waits up to 15 s, then kills; the wait status (-1: no process).
  int stop(int sig);
};

// Starts Xvfb as `xvfb` with its log in `dir`, sets DISPLAY for this process and returns it
// (":N"); empty when the server did not come up within 10 s.
std::string start_xvfb(Process& xvfb, const std::filesystem::path& dir,
                       const std::string& screen = "1280x1000x24");

// Seconds on the steady clock.
double now_secs();

// One OSC message with a single int or float argument, as the program sends them.
struct OscMessage {
  double arrival = 0.0;  // now_secs() when it was received
  std::string address;
  char type = 0;  // 'f' or 'i'
  double value = 0.0;
};

// Minimal OSC 1.0 decoding: address, one argument of type f or i; false for anything else.
bool decode_osc(const char* buf, std::size_t n, OscMessage& m);

// The program's OSC messages as they arrive at a UDP socket on a free port of 127.0.0.1.
class UdpOscReceiver {
 public:
  int port() const { return udp_.port(); }
  // The next message that decodes, waiting at most `timeout`; datagrams that do not decode are
  // skipped.
  std::optional<OscMessage> receive(std::chrono::milliseconds timeout);

 private:
  UdpReceiver udp_;
};

}  // namespace korvane::test
