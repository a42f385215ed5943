// The settings window under the operator's keys and clicks: Enter in an entry means Save and
// opens no target editor; "✕" leaves the row in its place, greyed with "undo", so a double-click
// deletes one row only and the deletion can be taken back until Save; many targets scroll in a
// list of a few rows and the window stays within the screen, also a short one.
#include <QCheckBox>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStyleHints>
#include <cstdlib>
#include <fstream>

#include "test_settings_window_fixture.h"
#include "ui/bounded_scroll_area.h"

namespace korvane {
namespace {

using test::SettingsFixture;

Config with_targets(std::initializer_list<const char*> names) {
  Config cfg;
  json::Array targets;
  int port = 9000;
  for (const char* n : names) targets.emplace_back(test::target_record(n, "udp", port++));
  cfg.targets = std::move(targets);
  return cfg;
}

// A click of the left button at `pos` of the window, delivered as the window system delivers
// it: to whatever widget is under that point at that moment.
void click_window_at(QWidget* window, QPoint pos) {
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, pos);
}

// The centre of `w` in window coordinates, scrolled into view first (an 800 px wide screen
// shows only part of the window's width).
QPoint centre_in(SettingsWindow* window, QWidget* w) {
  window->_targets_scroll->ensureWidgetVisible(w);  // inner first: it moves `w` in the body
  window->_body_scroll->ensureWidgetVisible(w);
  QTest::qWait(20);
  return w->mapTo(window, w->rect().center());
}

// Whether all of `w` is on show in the window, not hidden by a scroll area that clips it.
bool fully_shown(const SettingsWindow* window, const QWidget* w) {
  const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
  if (!window->rect().contains(r)) return false;
  for (const QWidget* p = w->parentWidget(); p != nullptr && p != window; p = p->parentWidget()) {
    if (!QRect(p->mapTo(window, QPoint(0, 0)), p->size()).contains(r)) return false;
  }
  return true;
}

TEST(SettingsWindowKeys, EnterInAnyEntryMeansSaveAndOpensNoTargetEditor) {
  SettingsFixture probe_fixture;
  probe_fixture.open(with_targets({"one", "two"}));
  const int entries = static_cast<int>(
      probe_fixture.press_settings()->findChildren<QLineEdit*>(Qt::FindChildrenRecursively).size());
  ASSERT_GE(entries, 5);  // the override entries, the preset name and its parameters

  for (int i = 0; i < entries; ++i) {
    SCOPED_TRACE(i);
    SettingsFixture f;
    KORVANEApp& app = f.open(with_targets({"one", "two"}));
    SettingsWindow* w = f.press_settings();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    w->_tap_secs_e->setText(QStringLiteral("7"));
    QLineEdit* entry = w->findChildren<QLineEdit*>()[i];
    entry->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return entry->hasFocus(); }, 2000));

    bool editor = false;
    // Should an editor open, it is cancelled from inside its wait so that the test goes on.
    test::answer_target_dialog([](TargetEditDialog* d) { d->_cancel(); }, &editor);
    QPointer<SettingsWindow> gone = w;
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_FALSE(editor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000)) << "Enter did not save";
    EXPECT_EQ(app.config().tap_override_secs.as_double(), 7.0);
    EXPECT_EQ(load_config(f.paths).tap_override_secs.as_double(), 7.0);
    EXPECT_EQ(app.config().targets.size(), 2u);
  }
}

TEST(SettingsWindowRows, ADoubleClickOnDeleteDeletesOneRowWhichStaysInPlaceUntilSave) {
  SettingsFixture f;
  KORVANEApp& app = f.open(with_targets({"one", "two", "three"}));
  SettingsWindow* w = f.press_settings();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  TargetListRow* first = w->_target_rows[0];
  const QPoint pos = centre_in(w, first->_delete_btn);
  const QRect second_row = w->_target_rows[1]->geometry();

  // Two clicks on one spot, as quick as a double-click, with the event loop running between
  // them as it does between the window system's events.
  click_window_at(w, pos);
  QTest::qWait(60);
  click_window_at(w, pos);
  QTest::qWait(60);
  EXPECT_EQ(test::row_names(*w), (std::vector<std::string>{"two", "three"}));
  ASSERT_EQ(w->_target_rows.size(), 3u);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(first->deleted());
  EXPECT_EQ(w->_target_rows[1]->geometry(), second_row);  // nothing moved up
  EXPECT_EQ(w->childAt(pos), first->_delete_btn);
  EXPECT_EQ(first->_delete_btn->text(), QStringLiteral("undo"));
  EXPECT_FALSE(first->_edit_btn->isEnabled());
  EXPECT_FALSE(first->_enable_box->isEnabled());

  // Save leaves the deleted row out.
  QTest::mouseClick(w->_save_btn, Qt::LeftButton);
  ASSERT_EQ(app.config().targets.size(), 2u);
  EXPECT_EQ(target_label(app.config().targets[0]), "two");
  EXPECT_EQ(target_label(app.config().targets[1]), "three");
  EXPECT_EQ(test::dot_labels(app), (std::vector<std::string>{"three", "two"}));  // by label
}

TEST(SettingsWindowRows, UndoTakesADeletionBackBeforeSave) {
  SettingsFixture f;
  KORVANEApp& app = f.open(with_targets({"one", "two"}));
  SettingsWindow* w = f.press_settings();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  TargetListRow* second = w->_target_rows[1];
  second->_enable_box->setChecked(false);
  const QPoint pos = centre_in(w, second->_delete_btn);
  click_window_at(w, pos);
  EXPECT_EQ(test::row_names(*w), (std::vector<std::string>{"one"}));
  // A later click, past the double-click interval, on the same spot: "undo".
  QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100);
  click_window_at(w, pos);
  EXPECT_FALSE(second->deleted());
  EXPECT_EQ(second->_delete_btn->text(), QStringLiteral("\u2715"));
  EXPECT_TRUE(second->_edit_btn->isEnabled());
  EXPECT_TRUE(second->_enable_box->isEnabled());
  EXPECT_EQ(test::row_names(*w), (std::vector<std::string>{"one", "two"}));

  QTest::mouseClick(w->_save_btn, Qt::LeftButton);
  ASSERT_EQ(app.config().targets.size(), 2u);
  EXPECT_FALSE(app.config().targets[1].as_object().get_bool(OscTarget::ENABLED, true));
}

Config numbered_targets(std::size_t n) {
  Config cfg;
  json::Array targets;
  for (std::size_t i = 1; i <= n; ++i) {
    targets.emplace_back(test::target_record("target " + std::to_string(i)));
  }
  cfg.targets = std::move(targets);
  return cfg;
}

TEST(SettingsWindowSize, FortyTargetsScrollInAFewRowsAndTheWindowStaysWithinTheScreen) {
  auto config_of = numbered_targets;
  int eight_rows_h = 0;
  {
    SettingsFixture f;
    f.open(config_of(8));
    SettingsWindow* w = f.press_settings();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    eight_rows_h = w->height();
    EXPECT_FALSE(w->_targets_scroll->verticalScrollBar()->isVisible());
  }

  SettingsFixture f;
  KORVANEApp& app = f.open(config_of(40));
  SettingsWindow* w = f.press_settings();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QTest::qWait(50);
  const QRect avail = w->screen()->availableGeometry();
  EXPECT_LE(w->frameGeometry().width(), avail.width());
  EXPECT_LE(w->frameGeometry().height(), avail.height());
  EXPECT_TRUE(avail.contains(w->frameGeometry()));
  EXPECT_EQ(w->minimumSize(), w->maximumSize());  // still of fixed size
  // The list stopped growing at eight rows and scrolls.
  EXPECT_EQ(w->height(), eight_rows_h);
  EXPECT_TRUE(w->_targets_scroll->verticalScrollBar()->isVisible());
  const int pitch = w->_target_rows[0]->height() + 2;
  EXPECT_EQ(w->_targets_scroll->viewport()->height() / pitch, 8);
  // Save and Cancel are in view whatever the list holds.
  EXPECT_TRUE(fully_shown(w, w->_save_btn));
  EXPECT_TRUE(fully_shown(w, w->_cancel_btn));

  // The last row is reached by scrolling, and a click there deletes it.
  TargetListRow* last = w->_target_rows.back();
  EXPECT_FALSE(fully_shown(w, last->_delete_btn));
  click_window_at(w, centre_in(w, last->_delete_btn));
  EXPECT_TRUE(fully_shown(w, last->_delete_btn));
  EXPECT_TRUE(last->deleted());
  click_window_at(w, centre_in(w, w->_save_btn));
  ASSERT_EQ(app.config().targets.size(), 39u);
  EXPECT_EQ(target_label(app.config().targets[38]), "target 39");
}

// Offscreen, the one screen is as this process was started; a shorter one needs a process of
// its own. The test runs itself again in one whose screen is 1024 px wide and as high as this
// variable says.
constexpr const char* SHORT_SCREEN_ENV = "KORVANE_TEST_SHORT_SCREEN";

TEST(SettingsWindowSize, OnAShortScreenTheListShowsFewerRowsAndSaveStaysInView) {
  if (!qEnvironmentVariableIsSet(SHORT_SCREEN_ENV)) {
    // 500: room for the sections and four rows; 400: not even for the sections, which scroll.
    for (int height : {500, 400}) {
      SCOPED_TRACE(height);
      test::TempDir dir;
      const std::string conf = (dir.path() / "screen.json").string();
      std::ofstream(conf) << R"({"screens": [{"name": "short", "x": 0, "y": 0, "width": 1024, )"
                          << R"("height": )" << height
                          << R"(, "logicalDpi": 96, "logicalBaseDpi": 96}]})";
      const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      const std::string cmd = std::string(SHORT_SCREEN_ENV) + "=" + std::to_string(height) +
                              " QT_QPA_PLATFORM='offscreen:configfile=" + conf + "' '" + self +
                              "' --gtest_filter=SettingsWindowSize.OnAShortScreen* --gtest_brief=1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return;
  }
  const int height = qEnvironmentVariableIntValue(SHORT_SCREEN_ENV);
  SettingsFixture f;
  KORVANEApp& app = f.open(numbered_targets(40));
  SettingsWindow* w = f.press_settings();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QTest::qWait(50);
  const QRect avail = w->screen()->availableGeometry();
  ASSERT_EQ(avail.size(), QSize(1024, height));
  EXPECT_TRUE(avail.contains(w->frameGeometry()));
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  const int pitch = w->_target_rows[0]->height() + 2;
  const int rows = w->_targets_scroll->viewport()->height() / pitch;
  EXPECT_GE(rows, 2);
  EXPECT_LT(rows, 8);
  // Save and Cancel stay in view; the sections scroll only when the screen is too short for
  // them.
  EXPECT_TRUE(fully_shown(w, w->_save_btn));
  EXPECT_TRUE(fully_shown(w, w->_cancel_btn));
  EXPECT_EQ(w->_body_scroll->verticalScrollBar()->isVisible(), height < 450);
  TargetListRow* last = w->_target_rows.back();
  click_window_at(w, centre_in(w, last->_delete_btn));
  EXPECT_TRUE(last->deleted());
  click_window_at(w, centre_in(w, w->_save_btn));
  EXPECT_EQ(app.config().targets.size(), 39u);
}

}  // namespace
}  // namespace korvane
