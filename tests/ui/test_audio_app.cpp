// START and STOP on the virtual audio input: PortAudio's real device back-end feeds the
// controller's level data; STOP ends the capture within its bound and resets the displays.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <cmath>
#include <fstream>

#include "core/audio_devices.h"
#include "core/config.h"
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

  QPointer<KORVANEApp> make_app(const Config& cfg) {
    run_startup_actions(paths);
    save_config(cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    return new KORVANEApp(std::move(env));
  }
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

  app->_toggle();
  ASSERT_TRUE(app->running());
  EXPECT_EQ(app->status_text(), QStringLiteral("Listening\u2026"));
  EXPECT_EQ(app->_btn_start->text(), QStringLiteral("\u25a0  STOP"));
  EXPECT_TRUE(app->_btn_resync->isEnabled());
  // START writes the settings, with the index the start-up check found.
  EXPECT_EQ(test::read_file(f.paths.config_file), config_text(app->config()));

  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->monitor()->current_levels.load().empty(); },
                              3000));
  QTest::qWait(300);
  const std::vector<double> levels = app->monitor()->current_levels.load();
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0], 0.5 / std::sqrt(2.0), 0.01);

  QElapsedTimer t;
  t.start();
  app->_toggle();
  EXPECT_LT(t.elapsed(), 500);
  EXPECT_FALSE(app->running());
  EXPECT_FALSE(app->has_engine());
  EXPECT_TRUE(app->monitor()->current_levels.load().empty());
  EXPECT_EQ(app->status_text(), QStringLiteral("Stopped."));
  EXPECT_EQ(app->_btn_start->text(), QStringLiteral("\u25b6  START"));
  EXPECT_FALSE(app->_btn_resync->isEnabled());
  EXPECT_EQ(app->_vu_db_label->text(), QStringLiteral("-\u221e  "));
  // Nothing of the ended run arrives any more.
  QTest::qWait(200);
  EXPECT_TRUE(app->monitor()->current_levels.load().empty());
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
  QTest::qWait(150);
  EXPECT_FALSE(app->running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->running(); }, 2000));
  EXPECT_GE(t.elapsed(), 290);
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
  app->_start();
  const BPMEngine* first = app->engine();
  QTest::qWait(600);
  EXPECT_TRUE(app->running());
  EXPECT_EQ(app->engine(), first);
  close_app(app);
}

}  // namespace
}  // namespace korvane
