// The settings window under the operator's keys and clicks: Enter in an entry means Save and
// opens no target editor; "✕" leaves the row in its place, greyed with "undo", so a double-click
// deletes one row only and the deletion can be taken back until Save.
#include <QCheckBox>
#include <QLineEdit>
#include <QStyleHints>

#include "test_settings_window_fixture.h"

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

QPoint centre_in(QWidget* window, const QWidget* w) {
  return w->mapTo(window, w->rect().center());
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

}  // namespace
}  // namespace korvane
