// Tray mode on the offscreen platform, with the tray's presence given by the test: minimising
// withdraws the window into a new tray icon, whose menu is recomputed from the run state each
// time it opens and whose actions run after the menu has closed; "Open KORVANE" (or a click on
// the icon) brings the window back; "Quit" ends the program; the tooltip follows the state and
// the tempo. Without a tray, minimising is only minimising.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "support/test_support.h"
#include "test_settings_window_fixture.h"
#include "ui/korvane_app.h"

namespace korvane {
namespace {

const QString OPENING_TITLE = QStringLiteral("KORVANE v") + QString::fromUtf8(VERSION);

struct TrayFixture {
  test::TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());
  std::shared_ptr<test::SilentLoopback> loopback =
      std::make_shared<test::SilentLoopback>(std::vector<LoopbackEndpoint>{});
  QPointer<KORVANEApp> app;

  explicit TrayFixture(bool tray, const json::Array& targets = {}) {
    run_startup_actions(paths);
    Config cfg;
    cfg.targets = targets;
    save_config(cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    env.loopback = loopback;
    env.tray_available = [tray] { return tray; };
    app = new KORVANEApp(std::move(env));
    app->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app));
  }
  ~TrayFixture() {
    if (!app) return;
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  }

  // A run on the silent loopback endpoint that stays up until stopped.
  void start_silent_run() {
    // Set once: the capture thread of a run that STOP left to end may still be listing them.
    if (loopback->endpoints.size() != 1 || loopback->endpoints[0].name != test::SILENT_ENDPOINT) {
      loopback->endpoints = {{test::SILENT_ENDPOINT, true}};
    }
    app->config().audio_loopback = true;
    app->config().audio_device_name = test::SILENT_ENDPOINT;
    app->config().audio_device_index = Number::whole(-1);
    app->controller().start();
    ASSERT_TRUE(app->running());
  }

  // The operator's minimise, as the window system reports it.
  QSystemTrayIcon* minimise() {
    app->showMinimized();
    QApplication::processEvents();
    return app->tray_icon();
  }
};

struct Item {
  std::string text;  // "-" for a separator
  bool enabled;
  bool operator==(const Item&) const = default;
};

void PrintTo(const Item& i, std::ostream* os) {
  *os << '"' << i.text << '"' << (i.enabled ? "" : " (disabled)");
}

// The menu as the operator sees it when it opens.
std::vector<Item> open_menu(QMenu* menu) {
  emit menu->aboutToShow();
  std::vector<Item> out;
  for (const QAction* a : menu->actions()) {
    out.push_back({a->isSeparator() ? "-" : a->text().toStdString(), a->isEnabled()});
  }
  return out;
}

QAction* action(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  ADD_FAILURE() << "no menu item " << text.toStdString();
  return nullptr;
}

TEST(TrayMode, MinimisingWithdrawsTheWindowIntoATrayIcon) {
  TrayFixture f(true);
  QSystemTrayIcon* tray = f.minimise();
  ASSERT_NE(tray, nullptr);
  EXPECT_FALSE(f.app->isVisible());
  EXPECT_TRUE(tray->isVisible());
  EXPECT_EQ(tray->objectName(), QStringLiteral("KORVANE"));
  EXPECT_EQ(tray->toolTip(), OPENING_TITLE);
  const QImage image = KORVANEApp::_make_tray_image();
  EXPECT_EQ(image.size(), QSize(64, 64));
  EXPECT_TRUE(tray->icon().availableSizes().contains(QSize(64, 64)));
  QMenu* menu = tray->contextMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(menu->defaultAction(), nullptr);
  EXPECT_EQ(menu->defaultAction()->text(), QStringLiteral("Open KORVANE"));

  // A second minimise report while in the tray makes no second icon.
  f.app->setWindowState(Qt::WindowNoState);
  f.app->setWindowState(Qt::WindowMinimized);
  EXPECT_EQ(f.app->tray_icon(), tray);
}

TEST(TrayMode, TheMenuIsComputedFromTheRunStateEachTimeItOpens) {
  TrayFixture f(true);
  QMenu* menu = f.minimise()->contextMenu();
  const std::vector<Item> stopped = {{"Open KORVANE", true}, {"-", true}, {"Start", true},
                                     {"Resync", false},      {"-", true}, {"Quit", true}};
  EXPECT_EQ(open_menu(menu), stopped);

  // The menu was built while stopped; started since, it says so when it opens again.
  f.start_silent_run();
  std::vector<Item> running = stopped;
  running[2].text = "Stop";
  running[3].enabled = true;
  EXPECT_EQ(open_menu(menu), running);
  f.app->controller().stop();
  EXPECT_EQ(open_menu(menu), stopped);
}

TEST(TrayMode, MenuActionsRunAfterTheMenuHasClosed) {
  test::UdpReceiver receiver;
  TrayFixture f(true, test::targets_of({test::target_record("rx", "udp", receiver.port())}));
  QMenu* menu = f.minimise()->contextMenu();

  // "Start" while stopped; the toggle happens at the event loop's next turn.
  f.loopback->endpoints = {{test::SILENT_ENDPOINT, true}};
  f.app->config().audio_loopback = true;
  f.app->config().audio_device_name = test::SILENT_ENDPOINT;
  open_menu(menu);
  action(menu, QStringLiteral("Start"))->trigger();
  EXPECT_FALSE(f.app->running());
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.app->running(); }, 2000));
  EXPECT_FALSE(f.app->isVisible());  // detection goes on in the tray

  // "Resync" once a tempo exists: a beat, then the resync, to the target.
  f.app->controller().tempo()._on_bpm_update(120.0);
  ASSERT_GT(f.app->controller().tempo().metro_period_ms(), 0);
  QTest::qWait(50);
  receiver.take();
  open_menu(menu);
  action(menu, QStringLiteral("Resync"))->trigger();
  EXPECT_EQ(receiver.take(), std::vector<std::string>{});
  std::vector<std::string> got;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (std::string& a : receiver.take()) got.push_back(std::move(a));
        return got.size() >= 2;
      },
      2000));
  EXPECT_EQ(got[0], "/beat");
  EXPECT_EQ(got[1], "/resync");

  // "Stop" while running.
  open_menu(menu);
  action(menu, QStringLiteral("Stop"))->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.app->running(); }, 2000));
}

TEST(TrayMode, OpenKorvaneOrAClickOnTheIconRestoresAndTheNextMinimiseMakesANewIcon) {
  struct Case {
    const char* how;
    std::function<void(QSystemTrayIcon*)> act;
    bool restores;
  };
  const Case cases[] = {
      {"Open KORVANE",
       [](QSystemTrayIcon* t) {
         action(t->contextMenu(), QStringLiteral("Open KORVANE"))->trigger();
       },
       true},
      {"click", [](QSystemTrayIcon* t) { emit t->activated(QSystemTrayIcon::Trigger); }, true},
      {"double click", [](QSystemTrayIcon* t) { emit t->activated(QSystemTrayIcon::DoubleClick); },
       true},
      {"context click", [](QSystemTrayIcon* t) { emit t->activated(QSystemTrayIcon::Context); },
       false},
      {"middle click", [](QSystemTrayIcon* t) { emit t->activated(QSystemTrayIcon::MiddleClick); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TrayFixture f(true);
    const QPointer<QSystemTrayIcon> first = f.minimise();
    ASSERT_NE(first, nullptr);
    const QPointer<QMenu> first_menu = first->contextMenu();
    c.act(first);
    QTest::qWait(50);
    if (!c.restores) {
      EXPECT_FALSE(f.app->isVisible());
      EXPECT_EQ(f.app->tray_icon(), first.data());
      EXPECT_TRUE(first->isVisible());
      continue;
    }
    EXPECT_TRUE(f.app->isVisible());
    EXPECT_FALSE(f.app->isMinimized());
    EXPECT_EQ(f.app->tray_icon(), nullptr);
    EXPECT_TRUE(first.isNull());  // stopped for good, with its menu
    EXPECT_TRUE(first_menu.isNull());

    // Another minimise: a new icon with the opening title.
    QSystemTrayIcon* second = f.minimise();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(f.app->isVisible());
    EXPECT_EQ(second->toolTip(), OPENING_TITLE);
  }
}

TEST(TrayMode, TheTooltipFollowsStartStopAndTheDetectedTempoTimesTheMultiplier) {
  TrayFixture f(true);
  QSystemTrayIcon* tray = f.minimise();
  ASSERT_NE(tray, nullptr);
  f.start_silent_run();
  EXPECT_EQ(tray->toolTip(), QStringLiteral("KORVANE  \u2014  Listening\u2026"));
  f.app->controller().tempo()._bpm_mul2();
  f.app->controller().ui_queue()->put(BpmEvent{64.0});
  f.app->_poll_ui();
  EXPECT_EQ(tray->toolTip(), QStringLiteral("KORVANE  \u2014  128.0 BPM"));
  f.app->controller().stop();
  EXPECT_EQ(tray->toolTip(), QStringLiteral("KORVANE  \u2014  Ready"));
}

TEST(TrayMode, QuitStopsTheIconAndTheRunSavesTheSettingsAndDeletesTheIconFile) {
  TrayFixture f(true);
  const QPointer<QSystemTrayIcon> tray = f.minimise();
  ASSERT_NE(tray, nullptr);
  f.start_silent_run();
  const std::optional<std::filesystem::path> ico = f.app->ico_tmp_path();
  ASSERT_TRUE(ico.has_value());
  ASSERT_TRUE(std::filesystem::exists(*ico));
  std::filesystem::remove(f.paths.config_file);
  action(tray->contextMenu(), QStringLiteral("Quit"))->trigger();
  EXPECT_TRUE(tray->isVisible());  // handed over, not run inside the menu's signal
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.app.isNull(); }, 3000));
  EXPECT_TRUE(tray.isNull());
  EXPECT_TRUE(std::filesystem::exists(f.paths.config_file));
  EXPECT_FALSE(std::filesystem::exists(*ico));
}

TEST(TrayMode, WithoutATrayMinimisingOnlyMinimises) {
  TrayFixture f(false);
  EXPECT_FALSE(f.app->has_tray());
  EXPECT_EQ(f.minimise(), nullptr);
  EXPECT_TRUE(f.app->isVisible());
  EXPECT_TRUE(f.app->isMinimized());
}

TEST(TrayMode, ATrayIsAskedForAtEveryMinimiseSoOneThatComesUpLaterIsUsed) {
  test::TempDir dir;
  const ConfigPaths paths = config_paths_for_home(dir.path());
  run_startup_actions(paths);
  AppEnvironment env;
  env.paths = paths;
  env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
  auto tray = std::make_shared<bool>(false);
  env.tray_available = [tray] { return *tray; };
  QPointer<KORVANEApp> app = new KORVANEApp(std::move(env));
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app));
  EXPECT_FALSE(app->has_tray());
  EXPECT_TRUE(app->ico_tmp_path().has_value());  // the icon does not wait for a tray

  app->showMinimized();
  QApplication::processEvents();
  EXPECT_EQ(app->tray_icon(), nullptr);
  EXPECT_TRUE(app->isMinimized());

  // The tray comes up; the next minimise goes there.
  app->showNormal();
  QApplication::processEvents();
  *tray = true;
  EXPECT_TRUE(app->has_tray());
  app->showMinimized();
  QApplication::processEvents();
  ASSERT_NE(app->tray_icon(), nullptr);
  EXPECT_FALSE(app->isVisible());

  // And once it has gone again, minimising is only minimising.
  emit app->tray_icon()->activated(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->isVisible(); }, 2000));
  *tray = false;
  app->showMinimized();
  QApplication::processEvents();
  EXPECT_EQ(app->tray_icon(), nullptr);
  EXPECT_TRUE(app->isVisible());
  app->_on_close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
}

}  // namespace
}  // namespace korvane
