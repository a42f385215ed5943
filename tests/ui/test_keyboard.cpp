// The operator's keyboard in the main window, on the offscreen platform: T taps, R resyncs, L
// locks, 1 to 9 switch to the preset buttons in their order, each as a click on its button; no
// key ever starts or stops a run (START/STOP is not in the Tab chain either); keys typed into a
// dialog stay there; and the button that Tab reaches wears a 1 px GREEN outline.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "support/test_support.h"
#include "test_settings_window_fixture.h"
#include "ui/korvane_app.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

namespace korvane {
namespace {

struct KeyFixture {
  test::TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());
  std::shared_ptr<test::SilentLoopback> loopback = std::make_shared<test::SilentLoopback>(
      std::vector<LoopbackEndpoint>{{test::SILENT_ENDPOINT, true}});
  test::UdpReceiver receiver;
  QPointer<KORVANEApp> app;

  KeyFixture() {
    run_startup_actions(paths);
    Config cfg;
    cfg.targets = test::targets_of({test::target_record("rx", "udp", receiver.port())});
    cfg.audio_loopback = true;
    cfg.audio_device_name = test::SILENT_ENDPOINT;
    save_config(cfg, paths);
    AppEnvironment env;
    env.paths = paths;
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    env.loopback = loopback;
    app = new KORVANEApp(std::move(env));
    app->show();
    app->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(app));
  }
  ~KeyFixture() {
    if (!app) return;
    app->_on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.isNull(); }, 3000));
  }

  // A key as the operator types it: to the widget that holds the keyboard focus.
  void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false) {
    QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : app.data();
    const QString text = k < 0x80 ? QString(QChar(k)).toLower() : QString();
    QKeyEvent press(QEvent::KeyPress, k, mods, text, repeat);
    QApplication::sendEvent(to, &press);
    QKeyEvent release(QEvent::KeyRelease, k, mods, text, repeat);
    QApplication::sendEvent(to, &release);
  }
};

TEST(Keyboard, TRLAndTheDigitsActAsTheirButtonsOnceEachHeldOrNot) {
  KeyFixture f;
  TempoControl& tempo = f.app->controller().tempo();
  f.key(Qt::Key_T);
  EXPECT_EQ(tempo.tap_times().size(), 1u);
  f.key(Qt::Key_T, Qt::ShiftModifier);
  EXPECT_EQ(tempo.tap_times().size(), 2u);
  f.key(Qt::Key_T, Qt::NoModifier, true);  // the repeat of a held key
  f.key(Qt::Key_T, Qt::ControlModifier);
  f.key(Qt::Key_T, Qt::AltModifier);
  EXPECT_EQ(tempo.tap_times().size(), 2u);

  f.key(Qt::Key_L);
  EXPECT_TRUE(tempo.bpm_locked());
  f.key(Qt::Key_L);
  EXPECT_FALSE(tempo.bpm_locked());

  // The digits follow the preset buttons' order; one past the last is nothing.
  const auto& buttons = f.app->_preset_btns;
  ASSERT_GE(buttons.size(), 2u);
  ASSERT_LT(buttons.size(), 9u);
  f.key(Qt::Key_2);
  EXPECT_EQ(f.app->config().preset, buttons[1].first);
  f.key(Qt::Key_1, Qt::KeypadModifier);
  EXPECT_EQ(f.app->config().preset, buttons[0].first);
  f.key(Qt::Key_1 + static_cast<int>(buttons.size()));
  EXPECT_EQ(f.app->config().preset, buttons[0].first);

  // R while stopped: RESYNC is disabled, nothing is sent. While running with a tempo: the beat
  // and the resync.
  f.app->controller().start();
  ASSERT_TRUE(f.app->running());
  f.app->controller().tempo()._on_bpm_update(120.0);
  QTest::qWait(50);
  f.receiver.take();
  f.key(Qt::Key_R);
  std::vector<std::string> got;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (std::string& a : f.receiver.take()) got.push_back(std::move(a));
        return got.size() >= 2;
      },
      2000));
  EXPECT_EQ(got[0], "/beat");
  EXPECT_EQ(got[1], "/resync");
  f.app->controller().stop();
  QTest::qWait(50);
  f.receiver.take();
  f.key(Qt::Key_R);
  QTest::qWait(100);
  EXPECT_EQ(f.receiver.take(), std::vector<std::string>{});
}

TEST(Keyboard, NoKeyStartsOrStopsARunAndTabNeverLandsOnStart) {
  KeyFixture f;
  f.app->controller().start();
  ASSERT_TRUE(f.app->running());
  for (int k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_S}) {
    f.key(k);
    EXPECT_TRUE(f.app->running()) << "key " << k;
  }
  // Round the whole Tab chain: START is not in it, so a Space can never reach it.
  std::vector<QWidget*> reached;
  for (int i = 0; i < 40; ++i) {
    f.key(Qt::Key_Tab);
    reached.push_back(QApplication::focusWidget());
  }
  EXPECT_EQ(std::count(reached.begin(), reached.end(), f.app->_btn_start), 0);
  EXPECT_GT(std::count(reached.begin(), reached.end(), f.app->_btn_tap), 0);
  EXPECT_TRUE(f.app->running());
}

TEST(Keyboard, KeysTypedInADialogStayThere) {
  KeyFixture f;
  f.app->_open_settings();
  SettingsWindow* s = f.app->settings_window();
  ASSERT_NE(s, nullptr);
  s->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(s));
  const std::string preset = f.app->config().preset;
  s->_mult_secs_e->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return s->_mult_secs_e->hasFocus(); }, 1000));
  for (int k : {Qt::Key_T, Qt::Key_L, Qt::Key_2}) f.key(k);
  EXPECT_TRUE(f.app->controller().tempo().tap_times().empty());
  EXPECT_FALSE(f.app->controller().tempo().bpm_locked());
  EXPECT_EQ(f.app->config().preset, preset);
  EXPECT_TRUE(s->_mult_secs_e->text().endsWith(QStringLiteral("tl2")));
}

// Whether each pixel of the button's 1 px edge is `colour`, in a picture of the window.
bool edge_is(const QImage& shot, const QWidget* window, const QWidget* b, const QColor& colour) {
  const QRect r(b->mapTo(window, QPoint(0, 0)), b->size());
  const QRgb want = colour.rgb();
  for (int x = r.left(); x <= r.right(); ++x) {
    if (shot.pixel(x, r.top()) != want || shot.pixel(x, r.bottom()) != want) return false;
  }
  for (int y = r.top(); y <= r.bottom(); ++y) {
    if (shot.pixel(r.left(), y) != want || shot.pixel(r.right(), y) != want) return false;
  }
  return true;
}

TEST(Keyboard, TheButtonTabReachesWearsAGreenOutlineAndTheWindowKeepsItsSize) {
  KeyFixture f;
  f.app->controller().start();  // STOP is red: no button shows GREEN edges of its own then
  ASSERT_TRUE(f.app->running());
  const QColor green(theme::GREEN);
  const QSize size = f.app->size();
  QImage shot = f.app->grab().toImage();
  for (QPushButton* b : f.app->findChildren<QPushButton*>()) {
    if (b->isVisible()) {
      EXPECT_FALSE(edge_is(shot, f.app, b, green)) << b->text().toStdString();
    }
  }
  // Two stops along the chain: the mark follows the focus.
  for (int i = 0; i < 2; ++i) {
    f.key(Qt::Key_Tab);
    auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ASSERT_NE(focused, nullptr);
    shot = f.app->grab().toImage();
    EXPECT_TRUE(edge_is(shot, f.app, focused, green)) << focused->text().toStdString();
    for (QPushButton* b : f.app->findChildren<QPushButton*>()) {
      if (b != focused && b->isVisible()) {
        EXPECT_FALSE(edge_is(shot, f.app, b, green)) << b->text().toStdString();
      }
    }
  }
  EXPECT_EQ(f.app->size(), size);
  // The focus leaves the buttons (a click on the window): no mark is left behind.
  f.app->setFocus(Qt::MouseFocusReason);
  shot = f.app->grab().toImage();
  for (QPushButton* b : f.app->findChildren<QPushButton*>()) {
    if (b->isVisible()) {
      EXPECT_FALSE(edge_is(shot, f.app, b, green)) << b->text().toStdString();
    }
  }
}

}  // namespace
}  // namespace korvane
