/*
 * Runs shell commands, starts and ends child processes, and decodes OSC datagrams for the
 * end-to-end tests. Starting the X server sets DISPLAY in this process, so commands run afterwards
 * through popen reach that server. A process is reaped exactly once: whichever call collects its
 * status also resets the pid to -1. Receiving stamps a packet with the steady clock before
 * decoding it, so arrivals compare directly with now_secs().
 */
#include "support/e2e_support.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/test_support.h"

namespace korvane::test {

using namespace std::chrono_literals;

std::string run_raw(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string run(const std::string& cmd) {
  std::string out = run_raw(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // The status is polled before the deadline is checked, so even a zero timeout looks once.
  while (pid > 0) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

int Process::stop(int sig) {
  // kill() with pid -1 would signal every process this user may signal, so an ended or never
  // started process must stop here.
  if (pid <= 0) return -1;
  ::kill(pid, sig);
  if (const auto status = wait_exit(15s)) return *status;
  ::kill(pid, SIGKILL);
  int status = -1;
  ::waitpid(pid, &status, 0);
  pid = -1;
  return status;
}

std::string start_xvfb(Process& xvfb, const std::filesystem::path& dir, const std::string& screen) {
  const auto display_file = dir / "display";
  // With exec, Xvfb replaces the shell and keeps its pid, so a later stop() signals the server
  // itself.
  xvfb.pid = spawn_logged({"sh", "-c",
                           "exec Xvfb -displayfd 3 -screen 0 " + screen +
                               " -nolisten tcp -noreset 3>'" + display_file.string() + "'"},
                          {}, dir / "xvfb.log");
  // The server writes the number once it listens; an empty file means it is still starting.
  std::string number;
  eventually(
      [&] {
        if (!std::filesystem::exists(display_file)) return false;
        number = read_file(display_file);
        // For a file of blanks only, npos + 1 wraps to 0 and the whole string is erased, so
        // polling goes on.
        number.erase(number.find_last_not_of(" \n") + 1);
        return !number.empty();
      },
      10s);
  if (number.empty()) return {};
  const std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  return display;
}

double now_secs() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool decode_osc(const char* buf, std::size_t n, OscMessage& m) {
  const std::size_t alen = strnlen(buf, n);
  if (alen == n) return false;
  m.address.assign(buf, alen);
  // The address ends in at least one zero and is padded to a multiple of 4: "/bpm" (4) and "/beat"
  // (5) both put the type tag at 8.
  std::size_t pos = (alen + 4) & ~std::size_t{3};
  if (pos + 8 > n || buf[pos] != ',') return false;
  m.type = buf[pos + 1];
  pos += 4;
  uint32_t raw;
  std::memcpy(&raw, buf + pos, 4);
  raw = ntohl(raw);
  if (m.type == 'f') {
    float f;
    std::memcpy(&f, &raw, 4);
    m.value = f;
  } else if (m.type == 'i') {
    m.value = static_cast<int32_t>(raw);
  } else {
    return false;
  }
  return true;
}

std::optional<OscMessage> UdpOscReceiver::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed for each packet, so skipped datagrams do not extend the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<std::string> packet = udp_.receive_packet(left);
    if (!packet) return std::nullopt;
    OscMessage m;
    m.arrival = now_secs();
    if (decode_osc(packet->data(), packet->size(), m)) return m;
  }
}

}  // namespace korvane::test
