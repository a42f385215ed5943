// Interoperability: liblo's own receiver, oscdump, decodes what OscSender sends over UDP and
// over SLIP-framed TCP. oscdump listens on the wildcard address; we send to 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/osc/osc_sender.h"

extern char** environ;

namespace korvane {
namespace {

using Clk = std::chrono::steady_clock;

// A port that was free a moment ago on 127.0.0.1 (oscdump must bind it itself).
std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool tcp_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// oscdump as a child process with its output on a pipe. Only this pid is ever signalled.
class OscDump {
 public:
  static std::unique_ptr<OscDump> start(const std::string& url) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> args = {"oscdump", "-L", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "oscdump", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    return std::unique_ptr<OscDump>(new OscDump(pid, fds[0]));
  }

  ~OscDump() {
    if (running()) {  // a reaped id may belong to someone else by now
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  bool running() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) != 0) reaped_ = true;
    return !reaped_;
  }

  // The next message line without its leading time stamp, or nothing after `timeout_secs`.
  std::optional<std::string> next_message(double timeout_secs = 2.0) {
    const auto deadline = Clk::now() + std::chrono::duration<double>(timeout_secs);
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        const auto space = line.find(' ');
        return space == std::string::npos ? line : line.substr(space + 1);
      }
      const auto left = std::chrono::duration<double, std::milli>(deadline - Clk::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
      char chunk[1024];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  OscDump(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_;
  int out_;
  bool reaped_ = false;
  std::string buf_;
};

// Started on a free port; a port taken in between makes oscdump exit, so try another.
std::unique_ptr<OscDump> start_oscdump(bool tcp, std::uint16_t* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = free_port(tcp ? SOCK_STREAM : SOCK_DGRAM);
    auto dump =
        OscDump::start(std::string(tcp ? "osc.tcp://:" : "osc.udp://:") + std::to_string(*port));
    if (!dump) return nullptr;
    if (!tcp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (dump->running()) return dump;
      continue;
    }
    // A TCP receiver is ready once it accepts; what accepts must be this oscdump, not another
    // program that took the port while oscdump (slow to start on a busy machine) failed on it.
    const auto t0 = Clk::now();
    while (dump->running() && Clk::now() - t0 < std::chrono::seconds(5)) {
      if (tcp_accepts(*port)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (dump->running()) return dump;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return nullptr;
}

json::Array one_target(bool tcp, std::uint16_t port) {
  json::Object r = OscTarget::defaults();
  r.set(OscTarget::IP, "127.0.0.1");
  r.set(OscTarget::PORT, json::Number::whole(port));
  r.set(OscTarget::PROTOCOL, tcp ? "tcp" : "udp");
  return json::Array{json::Value(std::move(r))};
}

TEST(OscSenderOscdump, DecodesUdpMessages) {
  std::uint16_t port = 0;
  auto dump = start_oscdump(false, &port);
  ASSERT_TRUE(dump) << "oscdump (liblo-tools) could not be started";
  OscSender sender(one_target(false, port), nullptr, nullptr);

  // oscdump says nothing when it is ready; beat until the first one comes through.
  std::optional<std::string> line;
  const auto t0 = Clk::now();
  while (!line && Clk::now() - t0 < std::chrono::seconds(5)) {
    sender.send_beat();
    line = dump->next_message(0.05);
  }
  ASSERT_EQ(line, "/beat i 1");
  sender.send_bpm(128.0);
  sender.send_resync();
  do {
    line = dump->next_message();
  } while (line == "/beat i 1");
  EXPECT_EQ(line, "/bpm f 128.000000");
  EXPECT_EQ(dump->next_message(), "/resync i 1");
}

TEST(OscSenderOscdump, DecodesSlipFramedTcpMessages) {
  std::uint16_t port = 0;
  auto dump = start_oscdump(true, &port);  // accepting connections by now
  ASSERT_TRUE(dump) << "oscdump (liblo-tools) could not be started";
  std::vector<bool> statuses;
  OscSender sender(one_target(true, port), nullptr,
                   [&](const std::string&, bool connected) { statuses.push_back(connected); });
  ASSERT_EQ(statuses, std::vector<bool>{true});

  sender.send_bpm(128.0);
  sender.send_beat();
  sender.send_resync();
  sender.send_bpm(128.75);  // its float holds an END byte, escaped on the stream
  EXPECT_EQ(dump->next_message(), "/bpm f 128.000000");
  EXPECT_EQ(dump->next_message(), "/beat i 1");
  EXPECT_EQ(dump->next_message(), "/resync i 1");
  EXPECT_EQ(dump->next_message(), "/bpm f 128.750000");
  EXPECT_EQ(statuses.size(), 1u);
}

}  // namespace
}  // namespace korvane
