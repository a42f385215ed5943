// A lighting desk as the receiver: QLC+ (headless, its web API on) with a Cue List whose "Next"
// listens to /beat. A Cue List steps only on a value that rises above its threshold and falls
// back, so int32 1 on every beat leaves it where it started, and a pulse steps it once per beat.
// QLC+ takes OSC on the machine's interface address, so the test runs in a private network
// namespace whose only interface is loopback (scripts/link-netns): everything stays on
// 127.0.0.1. Skipped where QLC+ is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/beat/metronome.h"
#include "core/config/config.h"
#include "core/osc/osc_sender.h"
#include "support/link_netns.h"
#include "support/real_timers.h"
#include "support/sender_output.h"
#include "support/test_support.h"

namespace korvane {
namespace {

constexpr int WEB_PORT = 9977;
constexpr int OSC_PORT = 7700;  // QLC+'s OSC input, line 0 (the loopback interface here)
constexpr int STEPS = 40;
constexpr int BEATS = 30;
constexpr int PERIOD_MS = 250;

bool have_qlcplus() {
  return std::system("command -v qlcplus > /dev/null 2>&1") == 0;
}

// A workspace with OSC input on line 0 and a Cue List (widget 1) over a chaser of STEPS steps,
// whose "Next" is /beat (the OSC plugin's channel for an address is a hash of it: 4182).
std::string workspace() {
  std::string steps;
  for (int i = 0; i < STEPS; ++i) {
    steps += "<Step Number=\"" + std::to_string(i) +
             "\" FadeIn=\"0\" Hold=\"4294967294\" FadeOut=\"0\">" + (i % 2 ? "2" : "0") +
             "</Step>\n";
  }
  const std::string look =
      "<Appearance><FrameStyle>None</FrameStyle><ForegroundColor>Default</ForegroundColor>"
      "<BackgroundColor>Default</BackgroundColor><BackgroundImage>None</BackgroundImage>"
      "<Font>Default</Font></Appearance>";
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE Workspace>
<Workspace xmlns="http://www.qlcplus.org/Workspace" CurrentWindow="VirtualConsole">
 <Creator><Name>Q Light Controller Plus</Name><Version>4.12.6</Version><Author>test</Author></Creator>
 <Engine>
  <InputOutputMap>
   <Universe Name="Universe 1" ID="0"><Input Plugin="OSC" Line="0"/></Universe>
  </InputOutputMap>
  <Fixture><Manufacturer>Generic</Manufacturer><Model>Generic</Model><Mode>1 Channel</Mode><ID>0</ID><Name>Dimmer</Name><Universe>0</Universe><Address>0</Address><Channels>1</Channels></Fixture>
  <Function ID="0" Type="Scene" Name="S0"><Speed FadeIn="0" FadeOut="0" Duration="0"/><FixtureVal ID="0">0,255</FixtureVal></Function>
  <Function ID="2" Type="Scene" Name="S2"><Speed FadeIn="0" FadeOut="0" Duration="0"/><FixtureVal ID="0">0,100</FixtureVal></Function>
  <Function ID="1" Type="Chaser" Name="Chase">
   <Speed FadeIn="0" FadeOut="0" Duration="4294967294"/>
   <Direction>Forward</Direction><RunOrder>Loop</RunOrder>
   <SpeedModes FadeIn="Default" FadeOut="Default" Duration="Common"/>
)" + steps +
         R"(  </Function>
 </Engine>
 <VirtualConsole>
  <Frame Caption="">
   )" + look +
         R"(
   <CueList Caption="Cues" ID="1">
    <WindowState Visible="False" X="100" Y="10" Width="300" Height="220"/>
    )" + look +
         R"(
    <Chaser>1</Chaser>
    <NextPrevBehavior>0</NextPrevBehavior>
    <Next><Input Universe="0" Channel="4182"/></Next>
   </CueList>
  </Frame>
 </VirtualConsole>
</Workspace>
)";
}

// The smallest client of QLC+'s web socket: one request, one answer, text frames only.
class WebSocket {
 public:
  ~WebSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(int port) {
    if (fd_ >= 0) ::close(fd_);
    buf_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    const std::string hello =
        "GET /qlcplusWS HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!write_all(hello)) return false;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!read_more()) return false;
    }
    const std::size_t end = buf_.find("\r\n\r\n") + 4;
    const bool upgraded = buf_.compare(0, 12, "HTTP/1.1 101") == 0;
    buf_.erase(0, end);
    return upgraded;
  }
  // The answer to `text`: the first frame that starts as `text` does, up to its last '|'. QLC+
  // also pushes frames of its own when a widget changes; those are passed over.
  std::optional<std::string> request(const std::string& text) {
    if (!send_frame(text)) return std::nullopt;
    const std::string prefix = text.substr(0, text.rfind('|') + 1);
    for (;;) {
      std::optional<std::string> frame = read_frame();
      if (!frame || frame->compare(0, prefix.size(), prefix) == 0) return frame;
    }
  }

 private:
  bool send_frame(const std::string& text) {
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | text.size());  // short texts only
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    return write_all(frame);
  }
  std::optional<std::string> read_frame() {
    while (buf_.size() < 2) {
      if (!read_more()) return std::nullopt;
    }
    std::size_t len = static_cast<std::uint8_t>(buf_[1]) & 0x7F, at = 2;
    if (len == 126) {
      while (buf_.size() < 4) {
        if (!read_more()) return std::nullopt;
      }
      len = (std::size_t{static_cast<std::uint8_t>(buf_[2])} << 8) |
            static_cast<std::uint8_t>(buf_[3]);
      at = 4;
    }
    while (buf_.size() < at + len) {
      if (!read_more()) return std::nullopt;
    }
    std::string payload = buf_.substr(at, len);
    buf_.erase(0, at + len);
    return payload;
  }
  bool write_all(const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
      const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_more() {
    char b[4096];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// QLC+ running the workspace, and a thread that asks for the Cue List's step every 20 ms and
// keeps each step it shows (-1 while stopped), in order.
class Desk {
 public:
  explicit Desk(const test::TempDir& dir) {
    const auto file = dir / "desk.qxw";
    test::write_file(file, workspace());
    pid_ = test::spawn_logged({"qlcplus", "-platform", "offscreen", "-o", file.string(), "-p", "-w",
                               "-wp", std::to_string(WEB_PORT)},
                              {}, dir / "qlcplus.log");
    log_ = dir / "qlcplus.log";
  }
  ~Desk() {
    stop_polling();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!test::eventually([&] { return test::wait_exit(pid_, /*block=*/false) >= 0; },
                            std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        test::wait_exit(pid_);
      }
    }
  }
  // Connects to the web API, within 20 s of the start, and starts polling.
  bool open() {
    const bool up =
        test::eventually([&] { return ws_.connect(WEB_PORT); }, std::chrono::seconds(20));
    if (!up) return false;
    poller_ = std::thread([this] {
      while (!stop_) {
        const std::optional<std::string> status = ws_.request("QLC+API|getWidgetStatus|1");
        if (!status) break;
        const int step = step_of(*status);
        {
          std::lock_guard lock(mutex_);
          if (steps_.empty() || steps_.back() != step) steps_.push_back(step);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    return true;
  }
  std::vector<int> stop_polling() {
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    std::lock_guard lock(mutex_);
    return steps_;
  }
  std::string log() const { return test::read_file(log_); }

 private:
  // "QLC+API|getWidgetStatus|PLAY|5|" is step 5; anything else (STOP) is -1.
  static int step_of(const std::string& status) {
    const std::string PLAY = "QLC+API|getWidgetStatus|PLAY|";
    if (status.compare(0, PLAY.size(), PLAY) != 0) return -1;
    return std::atoi(status.c_str() + PLAY.size());
  }
  int pid_ = -1;
  std::filesystem::path log_;
  WebSocket ws_;
  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> steps_;
};

using test::SenderOutput;
using NoView = test::NoMetronomeView;

std::string steps_text(const std::vector<int>& steps) {
  std::string s;
  for (int step : steps) s += (s.empty() ? "" : " ") + std::to_string(step);
  return s;
}

// BEATS beats at 240 BPM from the sender to the desk's /beat; the steps the Cue List showed.
std::vector<int> steps_over_beats(const std::string& beat_value, std::string& log) {
  test::TempDir dir;
  Desk desk(dir);
  if (!desk.open()) {
    ADD_FAILURE() << "QLC+'s web API never answered: " << desk.log();
    return {};
  }
  json::Object t = OscTarget::defaults();
  t.set(OscTarget::PORT, json::Number::whole(OSC_PORT));
  t.set(OscTarget::SEND_BPM, false);
  t.set(OscTarget::SEND_RESYNC, false);
  t.set(OscTarget::BEAT_VALUE, beat_value);
  OscSender sender(json::Array{t}, nullptr, nullptr);
  test::RealTimers timers;
  SenderOutput output(sender);
  NoView view;
  Metronome metro(timers, output, view,
                  {system_clock(), [] { return true; }, [] { return PERIOD_MS; }});
  metro._phase_correct(steady_seconds() + 0.1);
  timers.run_until(steady_seconds() + 0.1 + (BEATS - 0.5) * PERIOD_MS / 1000.0);
  metro.cancel_tick();
  timers.run_until(steady_seconds() + 0.3);  // the last pulse's fall, and the desk's last step
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  log = desk.log();
  return desk.stop_polling();
}

TEST(OscQlcplus, ACueListStepsOncePerBeatOnAPulseAndStaysOnOne) {
  if (!have_qlcplus()) GTEST_SKIP() << "QLC+ (qlcplus) is not installed";
  if (!test::in_link_netns()) return;

  std::vector<int> every_beat;
  for (int i = 0; i < BEATS; ++i) every_beat.push_back(i);
  struct Case {
    const char* beat_value;
    std::vector<int> want;  // the steps shown, in order, after the first beat
  };
  const Case cases[] = {{"pulse", every_beat}, {"one", {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beat_value);
    std::string log;
    std::vector<int> seen = steps_over_beats(c.beat_value, log);
    std::printf("figures: QLC+ cue list over %d beats with beat_value %s: steps %s\n", BEATS,
                c.beat_value, steps_text(seen).c_str());
    // Before the first beat it may show STOP.
    if (!seen.empty() && seen.front() == -1) seen.erase(seen.begin());
    EXPECT_EQ(seen, c.want) << log;
  }
}

}  // namespace
}  // namespace korvane
