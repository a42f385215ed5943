// The program's log, with the real program on the virtual input: a run with a UDP and a TCP
// target whose receiver goes away mid-run writes its events one line each on standard error
// (start-up, START, the device, the tempo, the tracker state, the TCP target up and down, the
// save, STOP), the tempo at most once a second, nothing per beat, and none of the audio
// libraries' probing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_info.h"
#include "core/config/config.h"
#include "core/config/target_record.h"
#include "support/beat_material.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// KORVANE_E2E_LOG_SECS lengthens the run (the line count of a long run, printed for the record).
const double RUN_SECS = std::stod(test::env_or("KORVANE_E2E_LOG_SECS", "24"));
const double RECEIVER_GONE_SECS = RUN_SECS * 0.5;

// A TCP receiver on 127.0.0.1 that takes one connection and later goes away.
class TcpReceiver {
 public:
  TcpReceiver() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no TCP listener");
    }
    port_ = ntohs(a.sin_port);
  }
  ~TcpReceiver() { close(); }
  int port() const { return port_; }
  // Accepts what is waiting and reads what came, for up to `ms`.
  void serve(int ms) {
    const double end = test::now_secs() + ms / 1000.0;
    while (test::now_secs() < end && fd_ >= 0) {
      if (client_ < 0) {
        timeval tv{0, 20000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_ >= 0) ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        continue;
      }
      char buf[4096];
      if (::recv(client_, buf, sizeof buf, 0) == 0) {
        ::close(client_);
        client_ = -1;
      }
    }
  }
  void close() {
    if (client_ >= 0) ::close(client_);
    if (fd_ >= 0) ::close(fd_);
    client_ = fd_ = -1;
  }

 private:
  int fd_;
  int client_ = -1;
  int port_ = 0;
};

// A line's stamp (local time) as seconds since the epoch.
double stamp_secs(const std::string& line) {
  std::tm t{};
  int ms = 0;
  std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
              &t.tm_min, &t.tm_sec, &ms);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  return static_cast<double>(std::mktime(&t)) + ms / 1000.0;
}

double wall_secs() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

TEST(AudioEndToEndLog, ARunLogsItsEventsOneLineEachAndNoProbing) {
  const std::string wav = test::env_or("KORVANE_TEST_WAVFILE", "");
  const std::string device = test::env_or("KORVANE_TEST_DEVICE", "");
  ASSERT_FALSE(wav.empty() || device.empty()) << "run through ctest (virtual audio device)";
  ASSERT_EQ(test::env_or("KORVANE_TEST_RATE", "44100"), std::to_string(test::MATERIAL_RATE));
  const test::BeatMaterial music = test::steady(120.0, test::Voice::kKick, RUN_SECS + 10.0, 7);
  test::write_file(wav, std::string(reinterpret_cast<const char*>(music.samples.data()),
                                    music.samples.size() * sizeof(float)));

  test::UdpOscReceiver udp;
  TcpReceiver tcp;
  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_device_name = device;
  cfg.autostart = true;
  json::Object udp_target = OscTarget::defaults();
  udp_target.set("port", Number::whole(udp.port()));
  json::Object tcp_target = OscTarget::defaults();
  tcp_target.set("name", "desk");
  tcp_target.set("port", Number::whole(tcp.port()));
  tcp_target.set("protocol", "tcp");
  const std::string tcp_label = target_label(tcp_target);
  cfg.targets = json::Array{json::Value(udp_target), json::Value(tcp_target)};
  save_config(cfg, paths);

  const std::string prog = test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane";
  const auto log_path = home / "stderr.log";
  test::Process app;
  app.pid = test::spawn_logged({prog}, {"HOME=" + home.path().string()}, log_path);

  std::vector<double> beat_times;  // wall clock, to set beside the lines' stamps
  const double t0 = test::now_secs();
  while (test::now_secs() - t0 < RUN_SECS) {
    if (test::now_secs() - t0 < RECEIVER_GONE_SECS) {
      tcp.serve(50);
    } else {
      tcp.close();
    }
    while (auto m = udp.receive(1ms)) {
      if (m->address == "/beat") beat_times.push_back(wall_secs());
    }
  }
  const int status = app.stop(SIGTERM);
  const std::string text = test::read_file(log_path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

  const std::regex line_re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} korvane: (.*))");
  std::vector<std::string> lines, events;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Every line is one of the log's: no library's probing, no stray output.
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "not a log line: " << line << "\n" << text;
    lines.push_back(line);
    events.push_back(m[1]);
  }
  std::printf("%zu lines on standard error in a %.0f s run (%zu beats sent)\n", lines.size(),
              RUN_SECS, beat_times.size());

  // The first line of each kind, by its beginning; -1 when there is none.
  auto first = [&](const std::string& start) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].rfind(start, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  const std::string settings_file = paths.config_file.string();
  const std::string expected_starts[] = {
      std::string("KORVANE ") + build_info::VERSION + " starting; settings file " + settings_file,
      "settings: read " + settings_file,
      "START",
      "settings saved to " + settings_file,
      "device opened: " + device + " (ALSA), 44100 Hz, block ",
      "tracker state: ",
      "tempo sent: ",
      "TCP target " + tcp_label + " up",
      "TCP target " + tcp_label + " down",
      "STOP",
  };
  for (const std::string& start : expected_starts) {
    EXPECT_GE(first(start), 0) << "no line beginning \"" << start << "\":\n" << text;
  }
  EXPECT_LT(first("START"), first("device opened: "));
  EXPECT_LT(first("TCP target " + tcp_label + " up"), first("TCP target " + tcp_label + " down"));
  EXPECT_LT(first("device opened: "), first("STOP"));
  EXPECT_NE(events[first("device opened: ")].find(" ms"), std::string::npos);

  // The tempo: the detected one, and a line a second at most.
  std::vector<double> tempo_times;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].rfind("tempo sent: ", 0) != 0) continue;
    tempo_times.push_back(stamp_secs(lines[i]));
    if (tempo_times.size() > 1) {
      EXPECT_GE(tempo_times.back() - tempo_times[tempo_times.size() - 2], 0.999) << lines[i];
    }
  }
  ASSERT_FALSE(tempo_times.empty());
  EXPECT_NEAR(std::stod(events[first("tempo sent: ")].substr(12)), 120.0, 2.0) << text;
  // Nothing per beat: while the beats went out, far fewer lines than beats.
  ASSERT_GE(beat_times.size(), 10u) << text;
  std::size_t lines_meanwhile = 0;
  for (const std::string& line : lines) {
    const double t = stamp_secs(line);
    lines_meanwhile += t >= beat_times.front() && t <= beat_times.back();
  }
  EXPECT_LT(lines_meanwhile * 2, beat_times.size()) << text;
}

}  // namespace
}  // namespace korvane
