// The start-up check of a saved loopback input against a real, private sound server: an output
// that is really gone switches to device input as before, but a server that is not up yet (a
// login race) keeps the choice, says so, and the first START once it is up records from it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/loopback_pulse.h"
#include "core/config/config.h"
#include "support/pulse_server.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"

namespace korvane {
namespace {

using test::PrivatePulseServer;
constexpr const char* OUTPUT = "KORVANE test sink";

// The window on a saved loopback choice of `name`, checked against the server this process's
// environment points at.
struct App {
  test::TempDir home;
  ConfigPaths paths = config_paths_for_home(home.path());
  QPointer<KORVANEApp> app;

  explicit App(const std::string& name) {
    run_startup_actions(paths);
    Config cfg;
    cfg.audio_loopback = true;
    cfg.audio_device_name = name;
    cfg.audio_device_index = Number::whole(-1);
    save_config(cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    env.loopback = std::make_shared<PulseLoopbackCapture>();
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    app = new KORVANEApp(std::move(env));
  }
  ~App() {
    if (!app) return;
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  }
  // What the exit save left in the file.
  Config closed() {
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
    return load_config(paths);
  }
};

TEST(SavedLoopbackCheck, AnOutputTheServerNoLongerHasSwitchesToDeviceInputOneItHasStays) {
  PrivatePulseServer server(OUTPUT);
  const struct {
    const char* saved;
    bool kept;
  } cases[] = {{OUTPUT, true}, {"Gone output", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    App a(c.saved);
    EXPECT_EQ(a.app->status_line(), QStringLiteral("Ready."));
    const Config after = a.closed();
    EXPECT_EQ(after.audio_loopback, c.kept);
    EXPECT_EQ(after.audio_device_name, c.kept ? c.saved : "");
    EXPECT_EQ(after.audio_device_index.has_value(), c.kept);
  }
}

TEST(SavedLoopbackCheck, AServerNotUpYetKeepsTheChoiceSaysSoAndTheFirstStartOnceUpRecordsIt) {
  std::optional<PrivatePulseServer> server;
  server.emplace(OUTPUT);
  server->kill_server();  // the environment now points at a server that is not there

  {
    App a(OUTPUT);
    EXPECT_EQ(a.app->status_line().toStdString(),
              "Sound server not answering \u2014 keeping loopback \u201c" + std::string(OUTPUT) +
                  "\u201d");
    EXPECT_TRUE(a.app->controller().status_timer_pending());
    EXPECT_TRUE(a.app->config().audio_loopback);
    const Config after = a.closed();
    EXPECT_TRUE(after.audio_loopback);
    EXPECT_EQ(after.audio_device_name, OUTPUT);
    ASSERT_TRUE(after.audio_device_index.has_value());
    EXPECT_EQ(after.audio_device_index->as_int(), -1);
  }

  // The server comes up after the program: the kept choice records at the next START.
  server.reset();
  server.emplace(OUTPUT);
  App a(OUTPUT);
  QString error;
  QObject::connect(a.app, &KORVANEApp::audio_error_shown, [&](const QString& m) { error = m; });
  auto* closer = new QTimer(a.app);
  QObject::connect(closer, &QTimer::timeout, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  });
  closer->start(10);
  a.app->controller().start();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return !a.app->controller().monitor()->current_levels.load().empty() || !error.isEmpty();
      },
      10000));
  EXPECT_TRUE(error.isEmpty()) << error.toStdString();
  EXPECT_TRUE(a.app->running());
  a.app->controller().stop();
}

}  // namespace
}  // namespace korvane
