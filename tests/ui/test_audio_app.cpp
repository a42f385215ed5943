// START and STOP on the virtual audio input: PortAudio's real device back-end feeds the
// controller's level data; STOP ends the capture within its bound and resets the displays.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/engine/audio_devices.h"
#include "core/config/config.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"

namespace korvane {
namespace {

std::string test_device() {
  const std::string d = test::env_or("KORVANE_TEST_DEVICE", "");
  if (d.empty()) ADD_FAILURE() << "KORVANE_TEST_DEVICE is not set: run through ctest";
  return d;
}

// The virtual device plays this file from its start for every new stream.
void play_sine(double seconds, double amplitude) {
  const std::string path = test::env_or("KORVANE_TEST_WAVFILE", "");
  ASSERT_FALSE(path.empty()) << "KORVANE_TEST_WAVFILE is not set: run through ctest";
  const int rate = std::stoi(test::env_or("KORVANE_TEST_RATE", "44100"));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const long n = static_cast<long>(seconds * rate);
  for (long i = 0; i < n; ++i) {
    const float s = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 440.0 * i / rate));
    out.write(reinterpret_cast<const char*>(&s), sizeof s);
  }
}

struct AudioFixture {
  test::TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());

  QPointer<KORVANEApp> make_app(const Config& cfg, Clock clock = system_clock()) {
    run_startup_actions(paths);
    save_config(cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    env.clock = std::move(clock);
    return new KORVANEApp(std::move(env));
  }
};

// A TCP listener on 127.0.0.1 that the test opens and closes at will, on a fixed port.
class Listener {
 public:
  Listener() {
    open_on(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close_all(); }
  int port() const { return port_; }
  void reopen() { open_on(port_); }
  void close_all() {
    for (int c : accepted_) ::close(c);
    accepted_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Accepts one pending connection within `ms`; true when there was one.
  bool accept_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    accepted_.push_back(c);
    return true;
  }

  // True when accepted connection i reads end-of-stream within `ms`.
  bool closed_by_peer(std::size_t i, int ms) {
    pollfd p{accepted_.at(i), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c;
    return ::recv(accepted_[i], &c, 1, 0) == 0;
  }

 private:
  void open_on(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    ::listen(fd_, 8);
  }
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

void close_app(QPointer<KORVANEApp>& app) {
  if (!app) return;
  app->_on_close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
}

TEST(AudioApp, StartCapturesTheChosenInputAndStopResetsEverything) {
  play_sine(10.0, 0.5);
  AudioFixture f;
  Config cfg;
  cfg.audio_device_name = test_device();
  auto app = f.make_app(cfg);
  ASSERT_TRUE(app->config().audio_device_index.has_value()) << "device not found by name";

  app->controller().toggle();
  ASSERT_TRUE(app->running());
  EXPECT_EQ(app->status_line(), QStringLiteral("Listening\u2026"));
  EXPECT_EQ(app->_btn_start->text(), QStringLiteral("\u25a0  STOP"));
  EXPECT_TRUE(app->_btn_resync->isEnabled());
  // START writes the settings, with the index the start-up check found.
  EXPECT_EQ(test::read_file(f.paths.config_file), config_text(app->config()));

  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !app->controller().monitor()->current_levels.load().empty(); }, 3000));
  QTest::qWait(300);
  const std::vector<double> levels = app->controller().monitor()->current_levels.load();
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0], 0.5 / std::sqrt(2.0), 0.01);

  QElapsedTimer t;
  t.start();
  app->controller().toggle();
  EXPECT_LT(t.elapsed(), 500);
  EXPECT_FALSE(app->running());
  EXPECT_FALSE(app->controller().engine());
  EXPECT_TRUE(app->controller().monitor()->current_levels.load().empty());
  EXPECT_EQ(app->status_line(), QStringLiteral("Stopped."));
  EXPECT_EQ(app->_btn_start->text(), QStringLiteral("\u25b6  START"));
  EXPECT_FALSE(app->_btn_resync->isEnabled());
  EXPECT_EQ(app->_vu_db_label->text(), QStringLiteral("-\u221e  "));
  // Nothing of the ended run arrives any more.
  QTest::qWait(200);
  EXPECT_TRUE(app->controller().monitor()->current_levels.load().empty());
  close_app(app);
}

TEST(AudioApp, AutostartStartsOnce300msAfterStartUp) {
  play_sine(5.0, 0.25);
  AudioFixture f;
  Config cfg;
  cfg.audio_device_name = test_device();
  cfg.autostart = true;
  QElapsedTimer t;
  t.start();
  auto app = f.make_app(cfg);
  std::filesystem::remove(f.paths.config_file);
  EXPECT_FALSE(app->running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->running(); }, 2000));
  EXPECT_GE(t.elapsed(), 280);  // not before its 300 ms (coarse timers may be 5 % early)
  EXPECT_TRUE(std::filesystem::exists(f.paths.config_file));  // START wrote it
  close_app(app);
}

TEST(AudioApp, AutostartDoesNothingWhenTheOperatorStartedFirst) {
  play_sine(5.0, 0.25);
  AudioFixture f;
  Config cfg;
  cfg.audio_device_name = test_device();
  cfg.autostart = true;
  auto app = f.make_app(cfg);
  app->controller().start();
  const BPMEngine* first = app->controller().engine();
  QTest::qWait(600);
  EXPECT_TRUE(app->running());
  EXPECT_EQ(app->controller().engine(), first);
  close_app(app);
}

TEST(AudioApp, SenderLivesFromStartToTheNextStartAndKeepsRetrying) {
  play_sine(5.0, 0.25);
  Listener listener;
  listener.close_all();  // the target is down at START
  test::FakeClock clock;
  AudioFixture f;
  Config cfg;
  cfg.audio_device_name = test_device();
  json::Object target = OscTarget::defaults();
  target.set("name", std::string("desk"));
  target.set("port", Number::whole(listener.port()));
  target.set("protocol", std::string("tcp"));
  cfg.targets = json::Array{json::Value(target)};
  auto app = f.make_app(cfg, clock.clock());
  auto status_is = [&](bool connected) {
    return QTest::qWaitFor(
        [&] {
          auto it = app->controller().tcp_status().find("desk");
          return it != app->controller().tcp_status().end() && it->second == connected;
        },
        3000);
  };

  app->controller().start();
  ASSERT_NE(app->controller().sender(), nullptr);
  ASSERT_TRUE(status_is(false));  // the attempt at START, reported through the poll loop

  listener.reopen();
  clock.advance(OscSender::TCP_RETRY_SECS);
  ASSERT_TRUE(status_is(true));  // the poll loop's tick retried
  ASSERT_TRUE(listener.accept_within(1000));

  OscSender* first = app->controller().sender();
  app->controller().stop();
  EXPECT_EQ(app->controller().sender(), first);  // STOP keeps the sender
  listener.close_all();
  app->controller().sender()->send_beat();  // finds the peer gone
  ASSERT_TRUE(status_is(false));
  listener.reopen();
  clock.advance(OscSender::TCP_RETRY_SECS);
  ASSERT_TRUE(status_is(true));  // still retried while stopped
  ASSERT_TRUE(listener.accept_within(1000));

  app->controller().start();
  // Replaced: the old sender's connection ends and the new run's sender connects.
  EXPECT_TRUE(listener.closed_by_peer(0, 1000));
  EXPECT_TRUE(listener.accept_within(1000));
  close_app(app);
}

}  // namespace
}  // namespace korvane
