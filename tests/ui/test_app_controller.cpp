// The window and its run controller without audio hardware: start-up, the saved-input check,
// START failures, the "Audio error" path and shutdown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/config/config.h"
#include "support/silent_loopback.h"
#include "support/test_support.h"
#include "ui/korvane_app.h"

namespace korvane {
namespace {

using test::TempDir;

class ScriptedLoopback : public LoopbackCapture {
 public:
  std::vector<LoopbackEndpoint> endpoints;
  bool fail_listing = false;
  void thread_init() override {}
  void thread_uninit() override {}
  std::vector<LoopbackEndpoint> list_endpoints() override {
    if (fail_listing) throw LoopbackError("enumeration failed");
    return endpoints;
  }
  std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint&, int) override {
    throw LoopbackError("not in this test");
  }
};

struct Fixture {
  TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());
  std::shared_ptr<ScriptedLoopback> loopback = std::make_shared<ScriptedLoopback>();
  std::vector<AudioDeviceInfo> devices;
  bool fail_devices = false;

  Fixture() { run_startup_actions(paths); }

  void write_settings(const Config& cfg) { save_config(cfg, paths); }

  // Heap-allocated: closing the window deletes it, as in the program.
  QPointer<KORVANEApp> make_app(Clock clock = system_clock()) {
    AppEnvironment env;
    env.paths = paths;
    env.clock = std::move(clock);
    env.loopback = loopback;
    env.list_devices = [this] {
      if (fail_devices) throw std::runtime_error("PortAudio not initialized");
      return devices;
    };
    return new KORVANEApp(std::move(env));
  }
};

void close_app(QPointer<KORVANEApp>& app) {
  if (!app) return;
  app->_on_close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 2000));
}

TEST(AppStartup, FirstStartShowsReadyWithDefaultsAndNoRun) {
  Fixture f;
  auto app = f.make_app();
  EXPECT_EQ(app->windowTitle(), QStringLiteral("KORVANE  v1.0.1a build 20260619"));
  EXPECT_EQ(app->status_line(), QStringLiteral("Ready."));
  EXPECT_FALSE(app->running());
  EXPECT_EQ(app->_btn_start->text(), QStringLiteral("\u25b6  START"));
  EXPECT_FALSE(app->_btn_resync->isEnabled());
  EXPECT_EQ(app->_lbl_bpm->text(), QStringLiteral("--.-"));
  EXPECT_EQ(config_text(app->config()), config_text(Config{}));
  // Nothing is written before START or exit.
  EXPECT_FALSE(std::filesystem::exists(f.paths.config_file));
  close_app(app);
  EXPECT_EQ(test::read_file(f.paths.config_file), config_text(Config{}));
}

TEST(AppStartup, WindowHasAFixedSize) {
  Fixture f;
  auto app = f.make_app();
  app->show();
  QApplication::processEvents();
  EXPECT_EQ(app->minimumSize(), app->maximumSize());
  EXPECT_GT(app->width(), 300);
  close_app(app);
}

struct DeviceCheckCase {
  const char* what;
  bool loopback_saved;
  std::string saved_name;
  std::optional<int> saved_index;
  std::vector<LoopbackEndpoint> endpoints;
  bool fail_listing;
  std::vector<AudioDeviceInfo> devices;
  // Expected afterwards.
  bool loopback;
  std::string name;
  std::optional<int> index;
};

TEST(AppStartup, ValidateSavedDevice) {
  const std::vector<AudioDeviceInfo> devs = {
      {"Speakers", 0, 48000}, {"USB Mic", 1, 48000}, {"Line In", 2, 44100}, {"USB Mic", 1, 44100}};
  const std::vector<DeviceCheckCase> cases = {
      {"loopback endpoint present",
       true,
       "Speakers (USB)",
       -1,
       {{"Speakers (USB)", false}, {"Speakers (USB)", true}},
       false,
       {},
       true,
       "Speakers (USB)",
       -1},
      {"loopback endpoint gone",
       true,
       "Speakers (USB)",
       -1,
       {{"Speakers (USB)", false}},
       false,
       {},
       false,
       "",
       std::nullopt},
      {"loopback name differs in case",
       true,
       "speakers",
       -1,
       {{"Speakers", true}},
       false,
       {},
       false,
       "",
       std::nullopt},
      // Nobody answered: the choice stays (and the status line says so, below).
      {"loopback listing fails", true, "Speakers", -1, {}, true, {}, true, "Speakers", -1},
      {"input moved to a new position", false, "Line In", 0, {}, false, devs, false, "Line In", 2},
      {"first input of that name wins", false, "USB Mic", 3, {}, false, devs, false, "USB Mic", 1},
      {"output-only device is no input",
       false,
       "Speakers",
       0,
       {},
       false,
       devs,
       false,
       "Speakers",
       std::nullopt},
      {"saved input missing: default input",
       false,
       "Gone",
       2,
       {},
       false,
       devs,
       false,
       "Gone",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    Config cfg;
    cfg.audio_loopback = c.loopback_saved;
    cfg.audio_device_name = c.saved_name;
    if (c.saved_index) cfg.audio_device_index = Number::whole(*c.saved_index);
    f.write_settings(cfg);
    f.loopback->endpoints = c.endpoints;
    f.loopback->fail_listing = c.fail_listing;
    f.devices = c.devices;
    auto app = f.make_app();
    const Config& got = app->config();
    EXPECT_EQ(got.audio_loopback, c.loopback);
    EXPECT_EQ(got.audio_device_name, c.name);
    ASSERT_EQ(got.audio_device_index.has_value(), c.index.has_value());
    if (c.index) {
      EXPECT_EQ(got.audio_device_index->as_int(), *c.index);
    }
    // Only the live record changes; the file keeps the old values until the next save.
    EXPECT_EQ(test::read_file(f.paths.config_file), config_text(cfg));
    EXPECT_EQ(app->status_line().startsWith(QStringLiteral("Sound server not answering")),
              c.fail_listing)
        << app->status_line().toStdString();
    close_app(app);
  }
}

TEST(AppStartup, DeviceListingFailureClearsTheIndexAndKeepsTheName) {
  Fixture f;
  Config cfg;
  cfg.audio_device_name = "USB Mic";
  cfg.audio_device_index = Number::whole(3);
  f.write_settings(cfg);
  f.fail_devices = true;
  auto app = f.make_app();
  EXPECT_FALSE(app->config().audio_device_index.has_value());
  EXPECT_EQ(app->config().audio_device_name, "USB Mic");
  close_app(app);
}

TEST(AppStart, SettingsWriteFailureStartsTheRunAnywayAndSaysSo) {
  Fixture f;
  auto app = f.make_app();
  app->config().audio_device_index = Number::whole(9999);  // the run needs no audio here
  app->config().smoothing = Number::whole(6);
  // A file where the settings folder should be: no user, root included, can write there.
  std::filesystem::remove_all(f.paths.cfg_dir);
  test::write_file(f.paths.cfg_dir, "not a folder");
  app->controller().start();
  EXPECT_TRUE(app->running());
  EXPECT_TRUE(app->controller().engine());
  EXPECT_EQ(app->_btn_start->text(), QStringLiteral("\u25a0  STOP"));
  EXPECT_TRUE(app->status_line().startsWith(QStringLiteral("Cannot save settings: ")))
      << app->status_line().toStdString();
  EXPECT_TRUE(app->controller().status_timer_pending());  // for its 3 s, then "Listening…"
  app->controller().stop();
  // The disk is fixed: the exit save writes what START could not.
  std::filesystem::remove(f.paths.cfg_dir);
  std::filesystem::create_directories(f.paths.cfg_dir);
  close_app(app);
  EXPECT_EQ(load_config(f.paths).smoothing.as_int(), 6);
}

TEST(AppStart, AnUnusableSettingsFileIsKeptAndSaidOnceAtStartUp) {
  Fixture f;
  test::write_file(f.paths.config_file, "{\"smoothing\": 8,}");  // a typo in a hand edit
  auto app = f.make_app();
  EXPECT_EQ(app->config().smoothing.as_int(), Config{}.smoothing.as_int());
  EXPECT_TRUE(app->status_line().contains(QStringLiteral("korvane.json.bad")))
      << app->status_line().toStdString();
  EXPECT_TRUE(app->controller().status_timer_pending());
  close_app(app);
  EXPECT_EQ(test::read_file(f.paths.cfg_dir / "korvane.json.bad"), "{\"smoothing\": 8,}");
}

TEST(AppEvents, TcpStatusIsRecordedEvenWithoutAMatchingDot) {
  Fixture f;
  auto app = f.make_app();
  app->controller().ui_queue()->put(TcpStatusEvent{"desk", false});
  app->controller().ui_queue()->put(TcpStatusEvent{"desk", true});
  app->controller().ui_queue()->put(TcpStatusEvent{"vj", false});
  app->_poll_ui();
  EXPECT_EQ(app->controller().ui_queue()->size(), 0u);
  const std::map<std::string, bool> want = {{"desk", true}, {"vj", false}};
  EXPECT_EQ(app->controller().tcp_status(), want);
  close_app(app);
}

TEST(AppEvents, BpmPassesTheGateAndOnsetsFlashOnlyBeforeATempoExists) {
  Fixture f;
  test::FakeClock clock(50.0);
  auto app = f.make_app(clock.clock());
  app->controller().ui_queue()->put(OnsetEvent{clock.now()});
  app->_poll_ui();
  EXPECT_DOUBLE_EQ(app->controller().metronome().beat_flash_until(), 50.08);

  app->controller().ui_queue()->put(BpmEvent{128.0});
  app->_poll_ui();
  EXPECT_EQ(app->_lbl_bpm->text(), QStringLiteral("128.0"));
  EXPECT_EQ(app->controller().tempo().metro_period_ms(), 468);

  // With a period the onsets no longer flash the wheel; only ticks do.
  clock.advance(1.0);
  app->controller().ui_queue()->put(OnsetEvent{clock.now()});
  app->_poll_ui();
  EXPECT_DOUBLE_EQ(app->controller().metronome().beat_flash_until(), 50.08);

  // A held value changes nothing.
  app->_btn_lock->click();
  app->controller().ui_queue()->put(BpmEvent{90.0});
  app->_poll_ui();
  EXPECT_EQ(app->_lbl_bpm->text(), QStringLiteral("128.0"));
  close_app(app);
}

// Runs `check` on the modal box once it is open, then dismisses it.
void on_modal_box(std::function<void(QMessageBox*)> check, bool* seen) {
  auto* poll = new QTimer();
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, check, seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    *seen = true;
    check(box);
    box->accept();
    poll->stop();
    poll->deleteLater();
  });
  poll->start();
}

TEST(AppEvents, AudioErrorStopsTheRunAndShowsTheBox) {
  Fixture f;
  auto app = f.make_app();
  // A device index that PortAudio does not have: the capture thread reports the failure.
  app->config().audio_device_index = Number::whole(9999);
  app->controller().start();
  ASSERT_TRUE(app->running());
  bool seen = false;
  QString title, text;
  bool running_while_box_open = true;
  on_modal_box(
      [&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        running_while_box_open = app->running();
      },
      &seen);
  // The failure comes after PortAudio's start-up on the capture thread, which lists ALSA's
  // devices; the JACK plugin's ones ask a server that a loaded machine makes slow (over 5 s once).
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen; }, 30000));
  EXPECT_EQ(title, QStringLiteral("Audio error"));
  EXPECT_FALSE(text.isEmpty());
  EXPECT_FALSE(running_while_box_open);  // STOP comes before the box
  EXPECT_FALSE(app->controller().engine());
  EXPECT_EQ(app->_btn_start->text(), QStringLiteral("\u25b6  START"));
  EXPECT_EQ(app->status_line(), QStringLiteral("Stopped."));
  EXPECT_EQ(app->_lbl_bpm->text(), QStringLiteral("--.-"));
  EXPECT_EQ(app->_vu_db_label->text(), QStringLiteral("-\u221e  "));
  // The poll loop goes on after the box.
  app->controller().ui_queue()->put(TcpStatusEvent{"after", true});
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return app->controller().tcp_status().count("after") == 1; }, 1000));
  close_app(app);
}

TEST(AppEvents, AnErrorEndsTheDrainOfItsRunsEngineEventsButNotOfTheOthers) {
  Fixture f;
  auto app = f.make_app();
  app->config().audio_device_index = Number::whole(9999);  // the capture thread reports a failure
  app->controller().start();
  const std::shared_ptr<RunToken> run = app->controller().run();
  ASSERT_NE(run, nullptr);
  // The stream never opened, so nothing else feeds the run's ring. Wait for the error without
  // letting the poll loop run.
  for (int i = 0; i < 3000 && app->controller().ui_queue()->size() == 0;
       ++i) {  // up to 30 s on a busy machine
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(app->controller().ui_queue()->size(), 1u);
  const double flash_before = app->controller().metronome().beat_flash_until();
  bool seen = false;
  // While the box is open the pass has stopped the run; its analysis thread may still report.
  on_modal_box(
      [&](QMessageBox*) {
        run->engine_events.try_push(BpmEvent{128.0});
        run->engine_events.try_push(BeatPhaseEvent{1.0});
        run->engine_events.try_push(OnsetEvent{2.0});
        app->controller().ui_queue()->put(TcpStatusEvent{"desk", true});
      },
      &seen);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return seen && app->controller().tcp_status().count("desk") == 1; }, 5000));
  QTest::qWait(100);  // more passes
  EXPECT_EQ(app->controller().run(), nullptr);
  EXPECT_EQ(run->engine_events.size(), 3u);  // never drained
  EXPECT_EQ(app->_lbl_bpm->text().toStdString(), "--.-");
  EXPECT_EQ(app->controller().tempo().metro_period_ms(), 0);
  EXPECT_EQ(app->controller().metronome().beat_flash_until(), flash_before);
  close_app(app);
}

TEST(AppEvents, AnEndedRunsFailureDoesNotStopTheRunThatReplacedIt) {
  Fixture f;
  auto silent = std::make_shared<test::SilentLoopback>();
  silent->failing_opens = 4;  // every rate of the first run
  AppEnvironment env;
  env.paths = f.paths;
  env.loopback = silent;
  QPointer<KORVANEApp> app = new KORVANEApp(std::move(env));
  app->config().audio_loopback = true;
  app->config().audio_device_name = "Speakers";
  app->config().audio_device_index = Number::whole(-1);
  app->controller().start();
  // The first run's failure is queued; STOP and START follow before the poll loop sees it, as
  // a Save of the settings window does.
  for (int i = 0; i < 3000 && app->controller().ui_queue()->size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(app->controller().ui_queue()->size(), 1u);
  app->controller().stop();
  app->controller().start();
  bool box = false;
  on_modal_box([](QMessageBox*) {}, &box);
  QTest::qWait(300);
  EXPECT_TRUE(app->running());
  EXPECT_FALSE(box);
  EXPECT_EQ(app->controller().ui_queue()->size(), 0u);

  // Stopped, the ended run's failure is still said.
  silent->failing_opens = 4;
  app->controller().stop();
  app->controller().start();
  for (int i = 0; i < 3000 && app->controller().ui_queue()->size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app->controller().stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return box; }, 5000));
  EXPECT_FALSE(app->running());
  close_app(app);
}

TEST(AppShutdown, CloseWritesTheLiveRecordAndEndsARun) {
  Fixture f;
  auto app = f.make_app();
  app->config().smoothing = Number::whole(8);
  app->config().audio_device_index = Number::whole(9999);
  app->controller().start();
  close_app(app);
  EXPECT_TRUE(app.isNull());
  Config want;
  want.smoothing = Number::whole(8);
  want.audio_device_index = Number::whole(9999);
  EXPECT_EQ(test::read_file(f.paths.config_file), config_text(want));
}

TEST(AppWindow, AboutBoxIsModalAndCentredOverTheWindow) {
  Fixture f;
  auto app = f.make_app();
  app->move(100, 80);
  app->show();
  QApplication::processEvents();
  QRect box_geometry;
  QString title;
  bool modal = false;
  QTimer::singleShot(50, [&] {
    QWidget* w = QApplication::activeModalWidget();
    ASSERT_NE(w, nullptr);
    title = w->windowTitle();
    modal = w->isModal();
    box_geometry = w->frameGeometry();
    w->close();
  });
  app->_open_about();
  EXPECT_EQ(title, QStringLiteral("About KORVANE"));
  EXPECT_TRUE(modal);
  const QRect main = app->frameGeometry();
  EXPECT_NEAR(box_geometry.center().x(), main.center().x(), 1);
  EXPECT_NEAR(box_geometry.center().y(), main.center().y(), 1);
  close_app(app);
}

TEST(AppWindow, LevelMeterRedrawsFromTheMonitorDataAndItsReadoutFits) {
  Fixture f;
  auto app = f.make_app();
  app->show();
  QApplication::processEvents();
  const std::vector<double> two = {0.25, 0.1};
  app->controller().monitor()->current_levels.store(two);
  app->_poll_ui();
  EXPECT_EQ(app->_vu_db_label->text(), QStringLiteral("-12.0 dB"));
  EXPECT_EQ(app->_vu_canvas->height(), 30);  // two channels
  EXPECT_FALSE(app->_vu_canvas->items().empty());
  // Every reading the meter shows, down to the floor and far above full scale, fits the label
  // in the font it is drawn in, sign included.
  const QFontMetrics fm(app->_vu_db_label->font());
  for (double level :
       {0.25, 0.001, 1.0116e-5, 9.9e-6, 2.37e-6, 1.1e-6, 0.0, 1.0, 3.0, 9.8e4, 1e6}) {
    app->controller().monitor()->current_levels.store(std::vector<double>{level});
    app->_poll_ui();
    const QString text = app->_vu_db_label->text();
    EXPECT_LE(fm.horizontalAdvance(text), app->_vu_db_label->contentsRect().width())
        << level << ": " << text.toStdString();
    EXPECT_TRUE(text.startsWith('-') || text.startsWith('+'))
        << level << ": " << text.toStdString();
  }
  close_app(app);
}

TEST(AppWindow, ButtonsDriveTheTempoControlAndTheMetronome) {
  Fixture f;
  test::FakeClock clock(100.0);
  auto app = f.make_app(clock.clock());
  app->_btn_mul2->click();
  EXPECT_EQ(app->controller().tempo().bpm_factor(), 2.0);
  EXPECT_TRUE(app->_btn_div2->styleSheet().contains(QStringLiteral("#e94560")));
  app->_btn_div2->click();
  EXPECT_EQ(app->controller().tempo().bpm_factor(), 1.0);
  app->_btn_lock->click();
  EXPECT_TRUE(app->controller().tempo().bpm_locked());
  EXPECT_EQ(app->_btn_lock->text(), QStringLiteral("\U0001F512 LOCK"));
  app->_btn_lock->click();
  EXPECT_FALSE(app->controller().tempo().bpm_locked());
  // Before the first START there is no sender: a tap is shown but goes nowhere.
  app->_btn_tap->click();
  EXPECT_EQ(app->status_line(), QStringLiteral("TAP \u2014 keep tapping\u2026"));
  clock.advance(0.5);
  app->_btn_tap->click();
  EXPECT_EQ(app->_lbl_bpm->text(), QStringLiteral("120.0"));
  EXPECT_EQ(app->controller().tempo().metro_period_ms(), 500);
  EXPECT_EQ(app->controller().sender(), nullptr);
  EXPECT_EQ(app->controller().tempo().last_sent_bpm(), -1.0);
  // STOP clears the tap hold and the display but keeps the multiplier.
  app->_btn_mul2->click();
  app->controller().stop();
  EXPECT_EQ(app->_lbl_bpm->text(), QStringLiteral("--.-"));
  EXPECT_EQ(app->controller().tempo().metro_period_ms(), 0);
  EXPECT_TRUE(app->controller().tempo().tap_times().empty());
  EXPECT_EQ(app->controller().tempo().bpm_factor(), 2.0);
  // A left click on the beat wheel switches its look.
  const bool wheel = app->controller().metronome().beat_wheel_mode();
  app->show();
  QTest::mouseClick(app->_beat_canvas, Qt::LeftButton);
  EXPECT_NE(app->controller().metronome().beat_wheel_mode(), wheel);
  close_app(app);
}

}  // namespace
}  // namespace korvane
