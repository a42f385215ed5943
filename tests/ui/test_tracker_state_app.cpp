// The tracker's state and confidence through the controller: a running window (silent loopback
// capture, no audio hardware) sends them to a UDP receiver on 127.0.0.1 as START, LOCK, TAP, the
// tap hold's end, the auto-lock and STOP change the state, and after every tempo update.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "support/silent_loopback.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"

namespace korvane {
namespace {

using test::osc_string;
using test::state_packet;

// The confidence message by hand, with a float32 big-endian.
std::string conf_packet(const char (&be_float)[5]) {
  return osc_string("/korvane/conf") + osc_string(",f") + std::string(be_float, 4);
}

json::Object quiet_target(int port) {
  json::Object t = OscTarget::defaults();
  t.set(OscTarget::PORT, Number::whole(port));
  t.set(OscTarget::SEND_BPM, false);
  t.set(OscTarget::SEND_BEAT, false);
  t.set(OscTarget::SEND_RESYNC, false);
  return t;
}

TEST(AppTrackerState, ReceiverGetsTheStateOnEachChangeAndTheConfidenceAfterEachTempo) {
  test::TempDir dir;
  const ConfigPaths paths = config_paths_for_home(dir.path());
  run_startup_actions(paths);
  test::UdpReceiver desk, plain;
  Config cfg;
  json::Object reporting = quiet_target(desk.port());
  reporting.set(OscTarget::STATE_PATH, "/korvane/state");
  reporting.set(OscTarget::CONF_PATH, "/korvane/conf");
  cfg.targets = json::Array{reporting, quiet_target(plain.port())};
  cfg.audio_loopback = true;
  cfg.audio_device_name = "Speakers";
  cfg.audio_device_index = Number::whole(-1);
  save_config(cfg, paths);

  test::FakeClock clock(100.0);
  AppEnvironment env;
  env.paths = paths;
  env.clock = clock.clock();
  env.loopback = std::make_shared<test::SilentLoopback>();
  QPointer<KORVANEApp> app = new KORVANEApp(std::move(env));

  std::vector<std::string> got;
  // Waits for the datagrams of `want`, then lets the poll loop run a few passes to show nothing
  // else follows; the count is checked below.
  const auto expect_next = [&](std::vector<std::string> want) {
    const std::size_t total = got.size() + want.size();
    (void)QTest::qWaitFor(
        [&] {
          for (std::string& p : desk.take_packets()) got.push_back(std::move(p));
          return got.size() >= total;
        },
        5000);
    QTest::qWait(3 * RunController::POLL_MS);
    for (std::string& p : desk.take_packets()) got.push_back(std::move(p));
    ASSERT_EQ(got.size(), total);
    EXPECT_EQ(
        std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(want.size()), got.end()),
        want);
  };

  app->controller().start();
  ASSERT_TRUE(app->running());
  expect_next({state_packet("free")});

  app->controller().ui_queue()->put(BpmEvent{128.0, 0.75});
  expect_next({conf_packet("\x3F\x40\x00\x00")});

  app->_btn_lock->click();
  expect_next({state_packet("locked")});
  // The confidence goes out while the lock holds the tempo.
  app->controller().ui_queue()->put(BpmEvent{90.0, 0.5});
  expect_next({conf_packet("\x3F\x00\x00\x00")});

  // Taps while locked leave the state; unlocked, the tap hold (4 s) holds the tempo.
  app->_btn_tap->click();
  clock.advance(0.5);
  app->_btn_tap->click();
  expect_next({});
  app->_btn_lock->click();
  expect_next({state_packet("held")});
  clock.advance(3.9);
  expect_next({});
  clock.advance(0.2);  // the poll loop finds the hold's end
  expect_next({state_packet("free")});

  app->controller().monitor()->auto_locked.store(true);
  expect_next({state_packet("locked")});
  app->controller().monitor()->auto_locked.store(false);
  expect_next({state_packet("free")});

  app->controller().stop();
  expect_next({state_packet("stopped")});
  // Stopped, the tempo control still takes taps; nothing more is said until the next START.
  app->_btn_tap->click();
  clock.advance(0.5);
  app->_btn_tap->click();
  expect_next({});
  app->controller().start();
  expect_next({state_packet("held")});
  app->controller().stop();
  expect_next({state_packet("stopped")});

  EXPECT_EQ(state_packet("locked"),
            std::string("/korvane/state\0\0,s\0\0locked\0\0", 28));  // the helper itself
  EXPECT_TRUE(plain.take_packets().empty());
  app->_on_close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 2000));
}

}  // namespace
}  // namespace korvane
