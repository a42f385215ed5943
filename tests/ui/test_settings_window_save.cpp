// Save, Cancel and the end of the settings window: a restart with the new settings seen by a
// UDP receiver on 127.0.0.1, a rebuild only while stopped, Cancel after row edits, a refused
// Save, a settings file that cannot be written, and the main window closing under the window
// and under a target editor opened from it.
#include <QCheckBox>

#include "test_settings_window_fixture.h"
#include "ui/form_style.h"
#include "ui/theme.h"

namespace korvane {
namespace {

using test::SettingsFixture;

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::ranges::find(v, s) != v.end();
}

TEST(SettingsWindowSave, WhileRunningARestartWithTheNewTargetAndPresetReachesAReceiver) {
  SettingsFixture f;
  test::UdpReceiver receiver;
  KORVANEApp& app = f.open();
  f.start_silent_run();
  const std::shared_ptr<RunToken> old_run =
      app.controller().run();  // kept, so its address is not reused

  SettingsWindow* w = f.press_settings();
  bool seen = false;
  test::answer_target_dialog(test::fill_and_ok("receiver", receiver.port()), &seen);
  QTest::mouseClick(w->_add_target_btn, Qt::LeftButton);
  ASSERT_TRUE(seen);
  ASSERT_EQ(w->_target_rows.size(), 2u);
  // A pending parameter edit of the current preset is taken by Save.
  w->_preset_param_e[0]->setText(QStringLiteral("70"));
  QTest::mouseClick(w->_save_btn, Qt::LeftButton);

  EXPECT_TRUE(app.running());
  ASSERT_TRUE(app.controller().engine());
  // A new run, and a new engine: the old one was made with 60 and Save retunes nothing. (The
  // old sender's and engine's memory may be reused, so their addresses prove nothing; only a
  // new sender knows the new target, which the receiver checks below.)
  EXPECT_NE(app.controller().run(), old_run);
  EXPECT_EQ(app.controller().engine()->min_bpm(), 70.0);
  ASSERT_EQ(app.config().targets.size(), 2u);
  EXPECT_EQ(target_label(app.config().targets[1]), "receiver");
  EXPECT_TRUE(has(test::dot_labels(app), "receiver"));
  EXPECT_EQ(load_config(f.paths).targets.size(), 2u);

  // The new sender sends to it: a tempo through the poll loop, then RESYNC's beat.
  app.controller().ui_queue()->put(BpmEvent{126.0});
  app._poll_ui();
  app._btn_resync->click();
  std::vector<std::string> got;
  ASSERT_TRUE(test::eventually([&] {
    for (std::string& a : receiver.take()) got.push_back(std::move(a));
    return has(got, "/bpm") && has(got, "/beat");
  })) << "got "
      << got.size() << " messages";
}

TEST(SettingsWindowSave, WhileStoppedOnlyTheDotsAndThePresetBarAreRebuilt) {
  SettingsFixture f;
  KORVANEApp& app = f.open();
  SettingsWindow* w = f.press_settings();
  w->_add_target(test::target_record("stage", "tcp"));
  w->_preset_name_e->setText(QStringLiteral("Everything"));
  w->_save_btn->click();
  EXPECT_FALSE(app.running());
  EXPECT_FALSE(app.controller().engine());
  EXPECT_EQ(app.controller().sender(), nullptr);
  EXPECT_TRUE(has(test::dot_labels(app), "stage"));
  EXPECT_EQ(app._preset_btns.front().first, "Everything");
  EXPECT_EQ(app.config().preset, "Everything");
  EXPECT_EQ(f.file_text(), config_text(app.config()));
}

TEST(SettingsWindowCancel, EveryWayOfCancellingRestoresTheTargetsAndDotsAndWritesNoFile) {
  enum class How { kButton, kEscape, kCloseControl };
  for (How how : {How::kButton, How::kEscape, How::kCloseControl}) {
    SCOPED_TRACE(static_cast<int>(how));
    SettingsFixture f;
    Config cfg;
    cfg.targets = test::targets_of({test::target_record("one"), test::target_record("two")});
    KORVANEApp& app = f.open(cfg);
    const Config before = app.config();
    std::filesystem::remove(f.paths.config_file);

    SettingsWindow* w = f.press_settings();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    bool added = false;
    test::answer_target_dialog(test::fill_and_ok("three", 9100), &added);
    w->_add_target_btn->click();
    ASSERT_TRUE(added);
    bool edited = false;
    test::answer_target_dialog(test::fill_and_ok("renamed", 9200), &edited);
    w->_target_rows[1]->_edit_btn->click();
    ASSERT_TRUE(edited);
    w->_target_rows[0]->_delete_btn->click();
    ASSERT_EQ(test::row_names(*w), (std::vector<std::string>{"renamed", "three"}));
    w->_autostart_cb->setChecked(true);
    w->_link_cb->setChecked(true);
    w->_tap_secs_e->setText(QStringLiteral("9"));

    QPointer<SettingsWindow> gone = w;
    switch (how) {
      case How::kButton:
        QTest::mouseClick(w->_cancel_btn, Qt::LeftButton);
        break;
      case How::kEscape:
        QTest::keyClick(w, Qt::Key_Escape);
        break;
      case How::kCloseControl:
        w->close();
        break;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
    EXPECT_EQ(config_text(app.config()), config_text(before));
    EXPECT_EQ(test::dot_labels(app), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(f.file_exists());
    EXPECT_FALSE(app.running());
  }
}

TEST(SettingsWindowSave, ABadNumberIsMarkedAndSaidAndChangesNothingUntilItIsCorrected) {
  SettingsFixture f;
  KORVANEApp& app = f.open(Config());
  const std::string before = config_text(app.config());
  const std::string file_before = f.file_text();
  SettingsWindow* w = f.press_settings();
  EXPECT_TRUE(w->_message_lbl->text().isEmpty());
  w->_autostart_cb->setChecked(true);
  w->_mult_secs_e->setText(QStringLiteral("2"));
  w->_tap_secs_e->setText(QStringLiteral("4s"));
  w->_conf_lock_e->setText(QStringLiteral("  "));
  w->_preset_name_e->setText(QStringLiteral("Renamed"));
  w->_add_target(test::target_record("extra"));

  w->_save_btn->click();
  ASSERT_FALSE(QPointer<SettingsWindow>(w).isNull());
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), w);
  EXPECT_TRUE(form_style::entry_marked_bad(w->_tap_secs_e));
  EXPECT_TRUE(form_style::entry_marked_bad(w->_conf_lock_e));
  EXPECT_FALSE(form_style::entry_marked_bad(w->_mult_secs_e));
  EXPECT_FALSE(form_style::entry_marked_bad(w->_lock_secs_e));
  EXPECT_FALSE(SettingsWindow::combo_marked_bad(w->_buf_cb));
  EXPECT_EQ(w->_message_lbl->text().toStdString(),
            settings_field_name(SettingsField::kTapSecs) + ", " +
                settings_field_name(SettingsField::kConfLock) + ": not a number");
  w->_message_lbl->ensurePolished();
  EXPECT_EQ(w->_message_lbl->palette().color(QPalette::WindowText).name(), theme::ACCENT);
  EXPECT_EQ(config_text(app.config()), before);
  EXPECT_EQ(f.file_text(), file_before);
  EXPECT_EQ(app._preset_btns.front().first, "Auto");

  // One corrected: the other stays marked, still nothing assigned.
  w->_conf_lock_e->setText(QStringLiteral("40"));
  w->_save_btn->click();
  EXPECT_TRUE(form_style::entry_marked_bad(w->_tap_secs_e));
  EXPECT_FALSE(form_style::entry_marked_bad(w->_conf_lock_e));
  EXPECT_EQ(w->_message_lbl->text().toStdString(),
            settings_field_name(SettingsField::kTapSecs) + ": not a number");
  EXPECT_EQ(config_text(app.config()), before);

  QPointer<SettingsWindow> gone = w;
  w->_tap_secs_e->setText(QStringLiteral(" 2.5 "));
  w->_save_btn->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
  const Config& c = app.config();
  EXPECT_TRUE(c.autostart);
  EXPECT_EQ(c.multiplier_override_secs.as_double(), 2.0);
  EXPECT_EQ(c.tap_override_secs.as_double(), 2.5);
  EXPECT_EQ(c.auto_lock_confidence.as_double(), 0.4);
  EXPECT_EQ(c.preset, "Renamed");
  EXPECT_EQ(c.targets.size(), 2u);
  EXPECT_EQ(f.file_text(), config_text(c));
}

TEST(SettingsWindowSave, OutOfRangeValuesAndABadPresetEntryAreRefusedLikeTextsThatAreNoNumbers) {
  SettingsFixture f;
  KORVANEApp& app = f.open(Config());
  const std::string before = config_text(app.config());
  const std::string file_before = f.file_text();
  SettingsWindow* w = f.press_settings();
  w->_lock_secs_e->setText(QStringLiteral("-5"));
  w->_conf_lock_e->setText(QStringLiteral("250"));
  w->_preset_param_e[1]->setText(QStringLiteral("200 BPM"));

  w->_save_btn->click();
  ASSERT_FALSE(QPointer<SettingsWindow>(w).isNull());
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(form_style::entry_marked_bad(w->_lock_secs_e));
  EXPECT_TRUE(form_style::entry_marked_bad(w->_conf_lock_e));
  EXPECT_TRUE(form_style::entry_marked_bad(w->_preset_param_e[1]));
  EXPECT_FALSE(form_style::entry_marked_bad(w->_preset_param_e[0]));
  EXPECT_FALSE(form_style::entry_marked_bad(w->_tap_secs_e));
  EXPECT_EQ(w->_message_lbl->text(),
            QString::fromUtf8("LOCK override secs: must be 0 or more; Auto-lock confidence %: must "
                              "be from 0 to 100; Preset max BPM: not a number"));
  EXPECT_EQ(config_text(app.config()), before);
  EXPECT_EQ(f.file_text(), file_before);

  // Only the preset entry left: its mark and its words alone.
  w->_lock_secs_e->setText(QStringLiteral("0"));
  w->_conf_lock_e->setText(QStringLiteral("100"));
  w->_save_btn->click();
  EXPECT_FALSE(form_style::entry_marked_bad(w->_conf_lock_e));
  EXPECT_TRUE(form_style::entry_marked_bad(w->_preset_param_e[1]));
  EXPECT_EQ(w->_message_lbl->text(), QStringLiteral("Preset max BPM: not a number"));
  EXPECT_EQ(config_text(app.config()), before);

  QPointer<SettingsWindow> gone = w;
  w->_preset_param_e[1]->setText(QStringLiteral("180"));
  w->_save_btn->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
  EXPECT_EQ(app.config().auto_lock_confidence.as_double(), 1.0);
  EXPECT_EQ(app.config().max_bpm.as_double(), 180.0);
}

TEST(SettingsWindowSave, ASettingsFileThatCannotBeWrittenIsSaidAndRestartsNothing) {
  SettingsFixture f;
  KORVANEApp& app = f.open();
  f.start_silent_run();
  const std::shared_ptr<RunToken> run = app.controller().run();
  SettingsWindow* w = f.press_settings();
  w->_tap_secs_e->setText(QStringLiteral("2"));
  w->_add_target(test::target_record("late"));
  // A file where the settings folder should be.
  std::filesystem::remove_all(f.paths.cfg_dir);
  test::write_file(f.paths.cfg_dir, "not a folder");

  w->_save_btn->click();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), w);
  EXPECT_TRUE(w->_message_lbl->text().startsWith(QStringLiteral("Cannot save settings: ")))
      << w->_message_lbl->text().toStdString();
  EXPECT_GT(w->_message_lbl->text().size(), QStringLiteral("Cannot save settings: ").size());
  // The live record holds the new values; the run and the dots are the old ones.
  EXPECT_EQ(app.config().tap_override_secs.as_double(), 2.0);
  EXPECT_EQ(app.config().targets.size(), 2u);
  EXPECT_EQ(app.controller().run(), run);
  EXPECT_FALSE(has(test::dot_labels(app), "late"));

  // The folder is back: the next Save completes and clears nothing it should not.
  std::filesystem::remove(f.paths.cfg_dir);
  std::filesystem::create_directories(f.paths.cfg_dir);
  QPointer<SettingsWindow> gone = w;
  w->_save_btn->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
  // A target and an override renew the sender only: the run goes on.
  EXPECT_EQ(app.controller().run(), run);
  EXPECT_TRUE(has(test::dot_labels(app), "late"));
  EXPECT_EQ(load_config(f.paths).tap_override_secs.as_double(), 2.0);
}

// The main window closes while the settings window is open: as it is, inside the target editor
// of "+ Add target", and inside a row's editor. No Save, no Cancel; the settings file holds the
// live record; both windows are gone.
TEST(SettingsWindowShutdown, TheMainWindowClosingEndsTheWindowAlsoFromInsideATargetEditor) {
  enum class Where { kWindow, kAddDialog, kEditDialog };
  for (Where where : {Where::kWindow, Where::kAddDialog, Where::kEditDialog}) {
    SCOPED_TRACE(static_cast<int>(where));
    SettingsFixture f;
    KORVANEApp& app = f.open();
    QPointer<SettingsWindow> w = f.press_settings();
    // Changed in the live record while the window is open (a Cancel would put back 4.0).
    app.config().tap_override_secs = Number::real(7.0);
    w->_tap_secs_e->setText(QStringLiteral("1"));  // an edit that must not be saved
    QPointer<KORVANEApp> main = &app;
    bool seen = true;
    // Neither Save nor Cancel ran: the live record is as it was at the close.
    auto close_main = [&] {
      main->close();
      EXPECT_EQ(main->config().tap_override_secs.as_double(), 7.0);
      EXPECT_FALSE(w->isVisible());
    };
    if (where == Where::kWindow) {
      close_main();
    } else {
      seen = false;
      test::answer_target_dialog(
          [&](TargetEditDialog*) {
            close_main();
            // Qt may run the deletions asked for inside this wait before the wait ends: the main
            // window goes while the editor's call is still on the stack.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(main.isNull());
          },
          &seen);
      if (where == Where::kAddDialog) {
        w->_add_target_btn->click();
      } else {
        w->_target_rows[0]->_edit_btn->click();
      }
      // The wait has ended; the window may still exist, but no longer for long.
    }
    EXPECT_TRUE(seen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull() && main.isNull(); }, 3000));
    const Config saved = load_config(f.paths);
    EXPECT_EQ(saved.tap_override_secs.as_double(), 7.0);
    EXPECT_EQ(saved.targets.size(), 1u);
    for (QWidget* top : QApplication::topLevelWidgets()) {
      EXPECT_EQ(qobject_cast<TargetEditDialog*>(top), nullptr);
    }
  }
}

}  // namespace
}  // namespace korvane
