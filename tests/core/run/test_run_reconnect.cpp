// A TCP receiver that is stopped and started again mid-run: once the sender has reconnected it,
// it has the tempo and the tracker's state at once, not at the next change or keep-alive. The run
// controller runs on simulated time (the retry and keep-alive periods pass in a moment); the
// receiver is a real socket on 127.0.0.1 and the reconnection a real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/beat/manual_timers.h"
#include "core/osc/osc_wire.h"
#include "core/run/run_controller.h"
#include "support/silent_loopback.h"
#include "support/test_sockets.h"
#include "support/test_support.h"

namespace korvane {
namespace {

constexpr double T0 = 1000.0;

struct NoView final : RunView, MetronomeView {
  void draw_beat_wheel(const std::vector<WheelItem>&) override {}
  void lay_out_bar(const std::vector<BarSegment>&) override {}
  void colour_bar(const BarColours&) override {}
};

// A TCP receiver on one port of 127.0.0.1 that can be stopped (listener and connection closed)
// and started again on the same port. Everything it reads is kept with the simulated time it
// came at; `accepted_at` is when it took its latest connection.
class Receiver {
 public:
  Receiver() { start(); }
  ~Receiver() { stop(); }
  std::uint16_t port() const { return port_; }

  void start() {
    listener_ = test::open_socket(SOCK_STREAM, /*non_blocking=*/true);
    test::set_int_option(listener_, SOL_SOCKET, SO_REUSEADDR, 1);
    const sockaddr_in a = test::loopback_address(port_);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    port_ = test::bound_port(listener_);
  }
  void stop() {
    test::close_socket(conn_);
    test::close_socket(listener_);
    conn_ = listener_ = test::NO_SOCKET;
  }
  // Takes a waiting connection and what has arrived, without waiting.
  void pump(double now) {
    if (listener_ != test::NO_SOCKET && test::socket_readable(listener_, 0)) {
      test::close_socket(conn_);
      conn_ = test::accept_socket(listener_);
      accepted_at = now;
      since_accept.clear();
    }
    while (conn_ != test::NO_SOCKET && test::socket_readable(conn_, 0)) {
      std::uint8_t buf[4096];
      const long n = test::receive_some(conn_, buf, sizeof buf);
      if (n <= 0) break;
      since_accept.insert(since_accept.end(), buf, buf + n);
      if (!first_bpm && contains(*osc::encode("/bpm", 120.0f))) first_bpm = now;
      if (!first_state && contains(*osc::encode("/korvane/state", std::string("free")))) {
        first_state = now;
      }
    }
  }
  bool contains(const std::vector<std::uint8_t>& packet) const {
    return std::search(since_accept.begin(), since_accept.end(), packet.begin(), packet.end()) !=
           since_accept.end();
  }
  // Forgets what it has seen, for the next connection.
  void reset_seen() {
    first_bpm.reset();
    first_state.reset();
    accepted_at.reset();
  }

  std::optional<double> accepted_at, first_bpm, first_state;
  std::vector<std::uint8_t> since_accept;

 private:
  std::uint16_t port_ = 0;
  test::SocketHandle listener_ = test::NO_SOCKET;
  test::SocketHandle conn_ = test::NO_SOCKET;
};

TEST(RunReconnect, ATcpReceiverStartedAgainMidRunHasTheTempoAndStateOnItsReconnect) {
  test::TempDir dir;
  const ConfigPaths paths = config_paths_for_home(dir.path());
  run_startup_actions(paths);
  Receiver rx;
  Config cfg;
  json::Object t = OscTarget::defaults();
  t.set(OscTarget::IP, "127.0.0.1");
  t.set(OscTarget::PORT, Number::whole(rx.port()));
  t.set(OscTarget::PROTOCOL, "tcp");
  t.set(OscTarget::STATE_PATH, "/korvane/state");
  cfg.targets = json::Array{t};
  save_config(cfg, paths);

  ManualTimers timers{T0};
  NoView view;
  RunEnvironment env;
  env.paths = paths;
  env.clock = timers.clock();
  env.loopback = std::make_shared<test::SilentLoopback>();
  env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
  env.engine.start = [](BPMEngine&) {};
  auto c = std::make_unique<RunController>(std::move(env), timers, view, view);
  c->begin();
  c->start();
  c->ui_queue()->put(BpmEvent{120.0});
  c->ui_queue()->put(BeatPhaseEvent{T0 + 0.25});  // the metronome beats from here on

  // The engine's reports, an unchanged 120 BPM every half second; a poll pass every 20 ms, a
  // moment of real time each so that the reconnect thread's attempt lands among them.
  double next_bpm = T0 + 0.5;
  const auto run_until = [&](double end, const std::function<bool()>& done) {
    while (timers.now() < end && !done()) {
      if (timers.now() >= next_bpm) {
        c->ui_queue()->put(BpmEvent{120.0});
        next_bpm += 0.5;
      }
      timers.advance(0.020);
      c->poll(timers.now());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      rx.pump(timers.now());
    }
  };

  run_until(T0 + 2.0, [] { return false; });
  ASSERT_TRUE(rx.first_bpm) << "no /bpm at the start";
  ASSERT_TRUE(rx.first_state);

  // Stopped: the beats' writes fail and the target is retried a retry period later.
  rx.stop();
  rx.reset_seen();
  run_until(T0 + 4.0, [] { return false; });
  ASSERT_FALSE(c->tcp_status().at("127.0.0.1"));
  rx.start();
  const double restarted = timers.now();
  run_until(restarted + OscSender::TCP_RETRY_SECS + 15.0,
            [&] { return rx.first_bpm && rx.first_state; });

  const auto since = [](const std::optional<double>& t, std::optional<double> from) {
    char text[32] = "none";
    if (t && from) std::snprintf(text, sizeof text, "%.3f s", *t - *from);
    return std::string(text);
  };
  std::printf(
      "simulated: restart to reconnect %s, restart to first /bpm %s, reconnect to "
      "first /bpm %s, reconnect to state %s\n",
      since(rx.accepted_at, restarted).c_str(), since(rx.first_bpm, restarted).c_str(),
      since(rx.first_bpm, rx.accepted_at).c_str(), since(rx.first_state, rx.accepted_at).c_str());
  ASSERT_TRUE(rx.accepted_at) << "never reconnected";
  ASSERT_TRUE(rx.first_bpm) << "no /bpm after the reconnect";
  ASSERT_TRUE(rx.first_state) << "no state after the reconnect";
  const double bpm_after_accept = *rx.first_bpm - *rx.accepted_at;
  const double state_after_accept = *rx.first_state - *rx.accepted_at;
  // A poll pass or two after the connection (here 20 ms), never the keep-alive's 10 s; the
  // margin is for a reconnect thread that a loaded machine wakes late while the passes go on.
  EXPECT_LT(bpm_after_accept, 0.5);
  EXPECT_LT(state_after_accept, 0.5);
  EXPECT_TRUE(c->tcp_status().at("127.0.0.1"));
  c->stop();
  c.reset();  // before the timer service
}

}  // namespace
}  // namespace korvane
