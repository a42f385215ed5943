// The audio server dying under a running program: "Audio error" and STOP, START again once the
// server is back, and a close right after the server died writes the settings and ends cleanly.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <cmath>

#include "core/engine/audio_devices.h"
#include "core/config/config.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"

namespace korvane {
namespace {

std::vector<float> tone(int rate_hz, double seconds) {
  std::vector<float> s(static_cast<std::size_t>(rate_hz * seconds));
  for (std::size_t n = 0; n < s.size(); ++n) {
    s[n] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * n / rate_hz));
  }
  return s;
}

TEST(AudioServerLossApp, ErrorBoxThenStartAgainThenCloseRightAfterALossWritesTheSettings) {
  test::PrivateAudioServer server;
  server.play(tone(server.rate_hz(), 60.0));
  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_device_name = test::PrivateAudioServer::DEVICE;
  cfg.smoothing = Number::whole(7);
  save_config(cfg, paths);
  AppEnvironment env;
  env.paths = paths;
  QPointer<KORVANEApp> app = new KORVANEApp(std::move(env));
  ASSERT_TRUE(app->config().audio_device_index.has_value());
  auto levels_arrive = [&] {
    return QTest::qWaitFor(
        [&] { return !app->controller().monitor()->current_levels.load().empty(); }, 3000);
  };

  QString box_title, box_text;
  bool running_while_box_open = true;
  auto* poll = new QTimer(app);
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    box_title = box->windowTitle();
    box_text = box->text();
    running_while_box_open = app->running();
    box->accept();
  });
  poll->start();

  app->controller().start();
  ASSERT_TRUE(levels_arrive());
  server.kill_server();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !box_title.isEmpty(); },
                              static_cast<int>(BPMEngine::STALL_SECS * 1000) + 2000))
      << "the silent stream went unreported";
  EXPECT_EQ(box_title, QStringLiteral("Audio error"));
  EXPECT_TRUE(box_text.contains(QStringLiteral("stopped delivering sound")))
      << box_text.toStdString();
  EXPECT_FALSE(running_while_box_open);
  EXPECT_FALSE(app->running());
  EXPECT_EQ(app->status_line(), QStringLiteral("Stopped."));

  // The device is back: START works as before.
  server.start();
  box_title.clear();
  app->controller().start();
  ASSERT_TRUE(levels_arrive()) << "no capture after the server came back";
  QTest::qWait(static_cast<int>(BPMEngine::STALL_SECS * 1000) + 300);
  EXPECT_TRUE(app->running());
  EXPECT_TRUE(box_title.isEmpty()) << box_text.toStdString();

  // The server dies again and the operator closes at once: the settings are written and the
  // audio library's shutdown, still behind, does not take the process down.
  std::filesystem::remove(paths.config_file);
  server.kill_server();
  app->_on_close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  ASSERT_TRUE(std::filesystem::exists(paths.config_file));
  const Config saved = load_config(paths);
  EXPECT_EQ(saved.smoothing.as_int(), 7);
  EXPECT_EQ(saved.audio_device_name, test::PrivateAudioServer::DEVICE);
  EXPECT_TRUE(QTest::qWaitFor([] { return PortAudioSession::kept_initialised(); }, 3000));
}

}  // namespace
}  // namespace korvane
