// The whole road, with the real program: the virtual input plays a 120 BPM click track, the
// program starts by itself, and a UDP receiver on 127.0.0.1 gets the tempo and the beat ticks.
// Also measures how steady the beat messages are (printed for the record).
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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/settings/config.h"
#include "support/test_support.h"

extern char** environ;

namespace korvane {
namespace {

constexpr double BEAT_BPM = 120.0;
// KORVANE_E2E_LISTEN_SECS lengthens the run for a jitter measurement with more beats.
const double LISTEN_SECS = std::stod(test::env_or("KORVANE_E2E_LISTEN_SECS", "26"));
const double TRACK_SECS = LISTEN_SECS + 14.0;

// A kick-like click every beat: a decaying 60 Hz burst with a sharp attack, plus a quieter
// hi-hat-like noise burst half-way between, so the track is not trivially periodic.
void write_click_track(const std::string& path, int rate) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const long n = static_cast<long>(TRACK_SECS * rate);
  const double beat = 60.0 / BEAT_BPM;
  unsigned noise = 12345;
  for (long i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double in_beat = std::fmod(t, beat);
    double s = 0.0;
    if (in_beat < 0.12) s += 0.8 * std::exp(-in_beat * 40.0) * std::sin(2 * M_PI * 60.0 * in_beat);
    const double off = std::fmod(t + beat / 2, beat);
    noise = noise * 1103515245u + 12345u;
    const double white = ((noise >> 16) & 0x7fff) / 16384.0 - 1.0;
    if (off < 0.03) s += 0.1 * std::exp(-off * 150.0) * white;
    const float f = static_cast<float>(s);
    out.write(reinterpret_cast<const char*>(&f), sizeof f);
  }
}

struct Message {
  double arrival;  // seconds, steady clock
  std::string address;
  char type;
  double value;
};

// Minimal OSC 1.0 decoding: address, one argument of type f or i.
bool decode(const char* buf, std::size_t n, Message& m) {
  const std::size_t alen = strnlen(buf, n);
  if (alen == n) return false;
  m.address.assign(buf, alen);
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

double now_secs() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

TEST(AudioEndToEnd, ClickTrackAt120BpmReachesAUdpReceiver) {
  const std::string wav = test::env_or("KORVANE_TEST_WAVFILE", "");
  const std::string device = test::env_or("KORVANE_TEST_DEVICE", "");
  ASSERT_FALSE(wav.empty() || device.empty()) << "run through ctest (virtual audio device)";
  write_click_track(wav, std::stoi(test::env_or("KORVANE_TEST_RATE", "44100")));

  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_device_name = device;
  cfg.autostart = true;
  json::Object target = OscTarget::defaults();
  target.set("port", Number::whole(port));
  cfg.targets = json::Array{json::Value(target)};
  save_config(cfg, paths);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("HOME=", 0) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("HOME=" + home.path().string());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane";
  char* argv[] = {prog.data(), nullptr};
  const std::string log = (home / "program.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::vector<Message> got;
  const double t0 = now_secs();
  while (now_secs() - t0 < LISTEN_SECS) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[512];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    Message m;
    m.arrival = now_secs();
    if (n > 0 && decode(buf, static_cast<std::size_t>(n), m)) got.push_back(m);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(sock);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(log);

  std::vector<double> bpms, beats;
  for (const Message& m : got) {
    if (m.address == "/bpm" && m.type == 'f') bpms.push_back(m.value);
    if (m.address == "/beat" && m.type == 'i' && m.value == 1) beats.push_back(m.arrival);
  }
  ASSERT_FALSE(bpms.empty()) << "no /bpm arrived; program output:\n" << test::read_file(log);
  EXPECT_NEAR(bpms.back(), BEAT_BPM, 2.0);
  ASSERT_GE(beats.size(), 10u) << "too few /beat ticks";
  // Skip the first ticks while the metronome locks on.
  std::vector<double> intervals, deviations;
  for (std::size_t i = 4; i < beats.size(); ++i) intervals.push_back(beats[i] - beats[i - 1]);
  double sum = 0;
  for (double d : intervals) sum += d;
  const double mean = sum / static_cast<double>(intervals.size());
  EXPECT_NEAR(mean, 60.0 / BEAT_BPM, 0.01);
  const double period = 60.0 / bpms.back();
  for (double d : intervals) deviations.push_back(std::abs(d - period));
  std::sort(deviations.begin(), deviations.end());
  const double median = deviations[deviations.size() / 2];
  const double p99 = deviations[std::min(deviations.size() - 1,
                                         static_cast<std::size_t>(0.99 * deviations.size()))];
  std::printf(
      "beat messages: %zu intervals, mean %.4f s, |interval - period| median %.2f ms, "
      "p99 %.2f ms; last /bpm %.2f\n",
      intervals.size(), mean, median * 1000, p99 * 1000, bpms.back());
}

}  // namespace
}  // namespace korvane
