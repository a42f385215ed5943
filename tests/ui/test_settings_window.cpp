// The settings window on the offscreen platform: opening it once, the device box, the texts it
// restores and what Save makes of them, the rows' connection dots and the preset editor's
// widgets.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QListWidget>
#include <QSignalSpy>

#include "test_settings_window_fixture.h"
#include "ui/theme.h"

namespace korvane {
namespace {

using test::SettingsFixture;

// Follows one window through press, raise and Escape, comparing pointers: the second press must
// hand back the same object, and only a press after Escape may build a new one.
TEST(SettingsWindowOpen, GearOpensOneModalWindowWithoutWaitingAndRaisesItWhenPressedAgain) {
  SettingsFixture f;
  KORVANEApp& app = f.open();
  SettingsWindow* w = f.press_settings();
  // The press returned with the window up: it does not wait in an event loop of its own.
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->windowModality(), Qt::WindowModal);
  EXPECT_EQ(QApplication::activeModalWidget(), w);
  EXPECT_EQ(w->parentWidget(), &app);
  EXPECT_TRUE(w->isWindow());
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Settings"));
  EXPECT_EQ(w->palette().color(QPalette::Window).name(), theme::DARK_BG);
  EXPECT_EQ(w->minimumSize(), w->maximumSize());  // fixed size
  // A click leaves the keyboard focus where it was; Tab reaches every button. Enter means Save:
  // no other button, the rows' ones included, is a default one, also while it has the focus.
  for (QPushButton* b : w->findChildren<QPushButton*>()) {
    EXPECT_EQ(b->focusPolicy(), Qt::TabFocus) << b->text().toStdString();
    EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
    // One comparison checks both directions: Save must be the default button, and each other
    // button must not be.
    EXPECT_EQ(b->isDefault(), b == w->_save_btn) << b->text().toStdString();
  }
  // The window has to be active first, otherwise giving the focus to the other window below would
  // change nothing and the raise would prove little.
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));

  // Another window took the focus; "⚙" again brings back the same window.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_EQ(f.press_settings(), w);
  EXPECT_TRUE(QTest::qWaitForWindowActive(w));
  int windows = 0;
  // The returned pointer alone would not show a second settings window left beside the first, so
  // the top-level widgets of the whole application are counted.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (qobject_cast<SettingsWindow*>(top)) ++windows;
  }
  EXPECT_EQ(windows, 1);

  // Escape cancels; the next press opens a new window.
  QPointer<SettingsWindow> gone = w;
  QTest::keyClick(w, Qt::Key_Escape);
  // Closing destroys the window instead of hiding it, possibly only after the event loop has run,
  // so the QPointer is polled until it turns null. From here on w dangles and must not be used.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 2000));
  SettingsWindow* again = f.press_settings();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isVisible());
}

// Heights are compared in relation to each other, never to a fixed pixel count, so the test does
// not depend on the font or style of the platform.
TEST(SettingsWindowOpen, TheWindowGrowsByOneRowPerTargetAndKeepsADeletedOne) {
  SettingsFixture f;
  Config cfg;
  cfg.targets = test::targets_of({test::target_record("a"), test::target_record("b")});
  f.open(cfg);
  SettingsWindow* w = f.press_settings();
  // Runs the event loop so that pending layout work is done before the height becomes the
  // baseline.
  QTest::qWait(20);
  const int two_rows = w->height();
  const int row_h = w->_target_rows[0]->height();
  w->_add_target(test::target_record("c"));
  // The new row changes the window's height only once events are processed. Waiting for a change
  // ends early when it comes, and the next check then demands the exact amount.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->height() != two_rows; }, 1000));
  EXPECT_EQ(w->height(), two_rows + row_h + 2);  // the row and its 1 px above and below
  EXPECT_EQ(test::row_names(*w), (std::vector<std::string>{"a", "b", "c"}));
  // The row's own delete button: the row stays, greyed, until Save.
  const int three_rows = w->height();
  // After the click row_names leaves "a" out although its row is still on screen, so names stand
  // for what would be kept and the height for what is shown.
  QTest::mouseClick(w->_target_rows[0]->_delete_btn, Qt::LeftButton);
  EXPECT_EQ(test::row_names(*w), (std::vector<std::string>{"b", "c"}));
  // A wrong shrink would arrive late, through the event loop. Comparing the height at once would
  // pass even then, so it gets 50 ms to show up.
  QTest::qWait(50);
  EXPECT_EQ(w->height(), three_rows);
}

// One row of the table below: what the two device lists return, what the configuration holds, what
// the box must show and what Save must store. The rows are positional brace lists, so a field
// moved or inserted here shifts the values after it, and some would still convert without an
// error.
struct DeviceCase {
  const char* what;
  std::vector<AudioDeviceInfo> devices;
  bool devices_throw = false;  // and the loopback layer's list too
  std::vector<LoopbackEndpoint> endpoints;
  // The saved input, set after start-up (whose own check would otherwise correct it).
  std::optional<int> saved_index;
  // Name and index are tried together: a name that is set decides, found or missing, and the index
  // counts only when the name is empty. With neither, the first entry is taken.
  std::string saved_name;
  bool saved_loopback = false;
  std::vector<std::string> box;  // the device box's texts
  int selected;                  // -1: nothing
  // What Save stores.
  std::optional<int> index_after;
  std::string name_after;
  bool loopback_after = false;
};

// The number in brackets is the position in the complete device list, not the row in the box. In
// the list of three, "Speakers" has 0 as its second value and is left out, so "USB Mic" is "[2]"
// but sits at row 1. Endpoints whose flag is false, such as "Mic array", are not listed either.
TEST(SettingsWindowDevices, TheBoxListsInputsThenLoopbackEndpointsAndSelectsTheSavedOne) {
  const std::vector<AudioDeviceInfo> three = {
      {"Line In", 2, 48000}, {"Speakers", 0, 48000}, {"USB Mic", 1, 44100}};
  // clang-format off
  const std::vector<DeviceCase> cases = {
      {"a saved device that is gone: shown as missing, and Save keeps it",
       three, false, {}, 5, "Gone Mic", false,
       {"(missing) Gone Mic", "[0] Line In", "[2] USB Mic"}, 0, 5, "Gone Mic", false},
      {"a saved loopback endpoint that is gone: likewise",
       {{"Speakers", 2, 48000}}, false, {{"Mic array", false}}, -1, "Monitor", true,
       {"(missing) Monitor", "[0] Speakers"}, 0, -1, "Monitor", true},
      {"a record that names no input: the first entry, which Save stores",
       three, false, {}, std::nullopt, "", false,
       {"[0] Line In", "[2] USB Mic"}, 0, 0, "Line In", false},
      {"no saved index: found by name",
       three, false, {}, std::nullopt, "USB Mic", false,
       {"[0] Line In", "[2] USB Mic"}, 1, 2, "USB Mic", false},
      {"the saved name wins over another device at the saved index",
       three, false, {}, 0, "USB Mic", false,
       {"[0] Line In", "[2] USB Mic"}, 1, 2, "USB Mic", false},
      {"a device unplugged, another now at its index: shown as missing, and Save keeps it",
       three, false, {}, 2, "Focusrite", false,
       {"(missing) Focusrite", "[0] Line In", "[2] USB Mic"}, 0, 2, "Focusrite", false},
      {"a saved index without a name: found by index",
       three, false, {}, 2, "", false,
       {"[0] Line In", "[2] USB Mic"}, 1, 2, "USB Mic", false},
      {"a loopback endpoint among loopback entries only",
       {{"Speakers", 2, 48000}}, false, {{"Speakers", true}, {"Mic array", false}},
       -1, "Speakers", true,
       {"[0] Speakers", "[L] \u27f2 Speakers"}, 1, -1, "Speakers", true},
      {"a list that cannot be read: the stored device shown as missing and kept",
       {}, true, {}, 3, "Desk Mic", false,
       {"(missing) Desk Mic"}, 0, 3, "Desk Mic", false},
  };
  // clang-format on
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own fixture, so nothing that Save stored in one case is the starting
    // point of the next.
    SettingsFixture f;
    // Capturing c by reference is fine because the table outlives the fixture that holds this
    // function.
    f.list_devices = [&c] {
      if (c.devices_throw) throw std::runtime_error("PortAudio not initialized");
      return c.devices;
    };
    f.loopback->endpoints = c.endpoints;
    f.loopback->fail_listing = c.devices_throw;  // neither list can be read
    KORVANEApp& app = f.open();
    if (c.saved_index) {
      app.config().audio_device_index = Number::whole(*c.saved_index);
    } else {
      // No index is a state of its own, different from index 0, which would name the first device.
      app.config().audio_device_index.reset();
    }
    app.config().audio_device_name = c.saved_name;
    app.config().audio_loopback = c.saved_loopback;

    SettingsWindow* w = f.press_settings();
    std::vector<std::string> box;
    for (int i = 0; i < w->_device_cb->count(); ++i) {
      box.push_back(w->_device_cb->itemText(i).toStdString());
    }
    EXPECT_EQ(box, c.box);
    // The window keeps one record for each box entry, the "(missing)" one included, so that both
    // have the same length and a row number fits both.
    EXPECT_EQ(w->_devices.size(), c.box.size());
    EXPECT_EQ(w->_device_cb->currentIndex(), c.selected);

    // Nothing is picked by hand: Save must store the entry that was preselected, which for a
    // missing device means the old record unchanged.
    w->_save_btn->click();
    const Config& saved = app.config();
    // Even the cases that start without an index end with one. The assert also protects the
    // dereference on the next line.
    ASSERT_TRUE(saved.audio_device_index.has_value());
    EXPECT_EQ(saved.audio_device_index->exact_int(), c.index_after);
    EXPECT_EQ(saved.audio_device_name, c.name_after);
    EXPECT_EQ(saved.audio_loopback, c.loopback_after);
    // Read back from the file, since the checks above see only the configuration in memory.
    EXPECT_EQ(load_config(f.paths).audio_device_name, c.name_after);
  }
}

std::vector<std::string> box_texts(const QComboBox* cb) {
  std::vector<std::string> out;
  for (int i = 0; i < cb->count(); ++i) out.push_back(cb->itemText(i).toStdString());
  return out;
}

// Runs one window through four device lists. The pick is followed by name rather than by row or
// index, and when it cannot be found the saved device is shown again.
TEST(SettingsWindowDevices, RelistingShowsADeviceThatCameBackAndKeepsTheOperatorsPick) {
  SettingsFixture f;
  std::vector<AudioDeviceInfo> devices = {{"Line In", 2, 48000}, {"USB Mic", 1, 44100}};
  // Captured by reference, so assigning to devices later changes what the next press of the relist
  // button finds.
  f.list_devices = [&devices] { return devices; };
  KORVANEApp& app = f.open();
  app.config().audio_device_index = Number::whole(4);
  app.config().audio_device_name = "Desk Mic";
  SettingsWindow* w = f.press_settings();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_EQ(w->_relist_devices_btn->text(), QStringLiteral("\u21bb"));
  EXPECT_EQ(box_texts(w->_device_cb),
            (std::vector<std::string>{"(missing) Desk Mic", "[0] Line In", "[1] USB Mic"}));

  // Plugged in again, at another position: listed as it is, and selected.
  devices = {
      {"Line In", 2, 48000}, {"Speakers", 0, 48000}, {"Desk Mic", 1, 48000}, {"USB Mic", 1, 44100}};
  // "Desk Mic" is now third in the device list, hence "[2]", but second in the box because
  // "Speakers" is skipped. The "(missing)" entry goes away as the real one takes its place.
  QTest::mouseClick(w->_relist_devices_btn, Qt::LeftButton);
  EXPECT_EQ(box_texts(w->_device_cb),
            (std::vector<std::string>{"[0] Line In", "[2] Desk Mic", "[3] USB Mic"}));
  EXPECT_EQ(w->_device_cb->currentIndex(), 1);

  // The operator's pick survives a new list that moved it; when it is gone, the saved device
  // (missing again) is shown instead.
  w->_device_cb->setCurrentIndex(2);
  // The pick was "[3] USB Mic" at row 2. In this list the same device is at index 0, and keeping
  // the row or the index would select something else or nothing.
  devices = {{"USB Mic", 1, 44100}, {"Line In", 2, 48000}};
  QTest::mouseClick(w->_relist_devices_btn, Qt::LeftButton);
  EXPECT_EQ(w->_device_cb->currentText(), QStringLiteral("[0] USB Mic"));
  // Now both the pick and the saved "Desk Mic" are absent. The configuration still names "Desk
  // Mic", as nothing has been saved yet, so that one is shown and not the first listed input.
  devices = {{"Line In", 2, 48000}};
  QTest::mouseClick(w->_relist_devices_btn, Qt::LeftButton);
  EXPECT_EQ(box_texts(w->_device_cb),
            (std::vector<std::string>{"(missing) Desk Mic", "[0] Line In"}));
  EXPECT_EQ(w->_device_cb->currentIndex(), 0);

  // Picking a listed entry and Save stores it.
  w->_device_cb->setCurrentIndex(1);
  QTest::mouseClick(w->_save_btn, Qt::LeftButton);
  EXPECT_EQ(app.config().audio_device_name, "Line In");
  // Row 1 of the box is "[0] Line In": the device index 0 is stored, not the row number.
  EXPECT_EQ(app.config().audio_device_index, Number::whole(0));
}

TEST(SettingsWindowTexts, RestoredTextsAndWhatSaveMakesOfTypedOnes) {
  SettingsFixture f;
  Config cfg;
  // Chosen to fall on a half percent: 0.125 is 12.5 % and shows as 12, while 0.375 further down is
  // 37.5 % and shows as 38. Halves therefore go to the even neighbour; always rounding up would
  // give 13 and always down 37.
  cfg.auto_lock_confidence = Number::real(0.125);
  cfg.buffer_size = Number::whole(1024);
  cfg.smoothing = Number::whole(8);
  KORVANEApp& app = f.open(cfg);
  app.config().autostart = true;  // set after start-up, which would start a run
  SettingsWindow* w = f.press_settings();
  EXPECT_EQ(w->_buf_cb->currentText(), QStringLiteral("1024"));
  EXPECT_EQ(w->_smooth_cb->currentText(), QStringLiteral("8"));
  EXPECT_EQ(w->_buf_cb->count(), 5);  // a listed value adds no item
  EXPECT_TRUE(w->_autostart_cb->isChecked());
  EXPECT_EQ(w->_mult_secs_e->text(), QStringLiteral("0.0"));
  EXPECT_EQ(w->_tap_secs_e->text(), QStringLiteral("4.0"));
  EXPECT_EQ(w->_lock_secs_e->text(), QStringLiteral("0.0"));
  EXPECT_EQ(w->_conf_lock_e->text(), QStringLiteral("12"));
  w->_cancel_btn->click();

  app.config().auto_lock_confidence = Number::real(0.375);
  w = f.press_settings();
  EXPECT_EQ(w->_conf_lock_e->text(), QStringLiteral("38"));

  // Empty texts stand for their defaults; the confidence is typed in percent.
  w->_buf_cb->setCurrentText(QStringLiteral("256"));
  w->_smooth_cb->setCurrentText(QStringLiteral("2"));
  w->_autostart_cb->setChecked(false);
  // Empty is not an error here: this field falls back to 0.0 and the tap field below to 4.0, the
  // same texts the window showed for an untouched configuration.
  w->_mult_secs_e->setText(QString());
  w->_tap_secs_e->setText(QString());
  // The blanks around the number are typed on purpose; they must be ignored and not turn the text
  // into an invalid one.
  w->_lock_secs_e->setText(QStringLiteral(" 1.5 "));
  w->_conf_lock_e->setText(QStringLiteral("53"));
  w->_save_btn->click();
  const Config& c = app.config();
  EXPECT_EQ(c.buffer_size, Number::whole(256));
  EXPECT_EQ(c.smoothing, Number::whole(2));
  EXPECT_FALSE(c.autostart);
  EXPECT_EQ(c.multiplier_override_secs.as_double(), 0.0);
  EXPECT_EQ(c.tap_override_secs.as_double(), 4.0);
  EXPECT_EQ(c.lock_override_secs.as_double(), 1.5);
  // An exact comparison of doubles: 53 divided by 100 rounds to the same double as the literal
  // 0.53.
  EXPECT_EQ(c.auto_lock_confidence.as_double(), 0.53);
  // The complete file text is compared, so a field that was changed in memory but not written
  // would show up too.
  EXPECT_EQ(f.file_text(), config_text(c));
}

// The setting has three states: not set, true and false. Saving an untouched box must leave it not
// set, so the key does not appear in the file.
TEST(SettingsWindowTexts, TheLinkBoxSitsInItsOwnSectionAndReachesTheFileOnlyOnceTicked) {
  SettingsFixture f;
  KORVANEApp& app = f.open();
  SettingsWindow* w = f.press_settings();
  QStringList titles;
  for (const QGroupBox* g : w->findChildren<QGroupBox*>()) titles << g->title();
  // A missing " Sync " box cannot pass: indexOf would give -1, while the right side is at least 0.
  EXPECT_EQ(titles.indexOf(QStringLiteral(" Sync ")),
            titles.indexOf(QStringLiteral(" Audio Input ")) + 1);
  EXPECT_EQ(w->_link_cb->text(), QStringLiteral("Ableton Link"));
  EXPECT_FALSE(w->_link_cb->isChecked());
  w->_save_btn->click();
  EXPECT_EQ(app.config().link_enabled, std::nullopt);
  EXPECT_EQ(f.file_text().find("link_enabled"), std::string::npos);

  w = f.press_settings();
  w->_link_cb->setChecked(true);
  w->_save_btn->click();
  EXPECT_EQ(app.config().link_enabled, true);
  EXPECT_NE(f.file_text().find("\"link_enabled\": true"), std::string::npos);

  w = f.press_settings();
  EXPECT_TRUE(w->_link_cb->isChecked());
  // Cancel drops the change: the box was unticked, yet the stored value stays true.
  w->_link_cb->setChecked(false);
  w->_cancel_btn->click();
  EXPECT_EQ(app.config().link_enabled, true);
  EXPECT_FALSE(app.running());  // nothing here enables Link: it would look beyond this machine
}

// As with the link box, an untouched box writes no key. Once the clock has been changed, unticking
// writes "standard" explicitly instead of removing the key again.
TEST(SettingsWindowTexts, ThePreciseClockBoxSitsInTheSyncSectionAndWritesTheClockOnlyOnceChanged) {
  SettingsFixture f;
  KORVANEApp& app = f.open();
  SettingsWindow* w = f.press_settings();
  EXPECT_EQ(w->_precise_cb->text(), QStringLiteral("Precise beat clock"));
  const auto* sync = qobject_cast<const QGroupBox*>(w->_precise_cb->parentWidget());
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->title(), QStringLiteral(" Sync "));
  EXPECT_FALSE(w->_precise_cb->isChecked());
  w->_save_btn->click();
  EXPECT_EQ(f.file_text().find("beat_clock"), std::string::npos);

  w = f.press_settings();
  w->_precise_cb->setChecked(true);
  w->_save_btn->click();
  EXPECT_TRUE(precise_beat_clock(app.config()));
  EXPECT_NE(f.file_text().find("\"beat_clock\": \"precise\""), std::string::npos);

  w = f.press_settings();
  EXPECT_TRUE(w->_precise_cb->isChecked());
  w->_precise_cb->setChecked(false);
  w->_save_btn->click();
  EXPECT_NE(f.file_text().find("\"beat_clock\": \"standard\""), std::string::npos);
}

// The box offers only a few sizes and 300 is not among them. Snapping to a listed one on opening
// would let a Save meant for something else change the buffer size.
TEST(SettingsWindowTexts, AFileValueThatIsNoListedChoiceIsShownAndSavedBackAsItIs) {
  SettingsFixture f;
  Config cfg;
  cfg.buffer_size = Number::whole(300);
  KORVANEApp& app = f.open(cfg);
  SettingsWindow* w = f.press_settings();
  EXPECT_EQ(w->_buf_cb->currentText(), QStringLiteral("300"));
  w->_save_btn->click();
  EXPECT_EQ(app.config().buffer_size, Number::whole(300));
}

QString dot(const TargetListRow* r) {
  return r->dot_fill();
}

// Reports carry only a label, and two rows share "vj" on different ports, so one report has to
// colour both.
TEST(SettingsWindowTcp, KnownStatesColourTheRowsAtOnceAndReportsReachEveryRowOfTheirLabel) {
  SettingsFixture f;
  Config cfg;
  cfg.targets = test::targets_of(
      {test::target_record("lights", "tcp"), test::target_record("vj", "tcp"),
       test::target_record("vj", "tcp", 9001), test::target_record("desk", "udp")});
  KORVANEApp& app = f.open(cfg);
  // Put in the queue before the window exists. The poll moves it into the controller's status
  // record, from which a window opened later takes its first colours.
  app.controller().ui_queue()->put(TcpStatusEvent{"lights", false});
  app._poll_ui();
  ASSERT_EQ(app.controller().tcp_status().at("lights"), false);

  SettingsWindow* w = f.press_settings();
  ASSERT_EQ(w->_target_rows.size(), 4u);
  const auto& rows = w->_target_rows;
  EXPECT_EQ(dot(rows[0]), theme::ACCENT);  // known failed before the window opened
  EXPECT_EQ(dot(rows[1]), theme::FG_DIM);  // nothing known yet
  EXPECT_EQ(dot(rows[2]), theme::FG_DIM);
  EXPECT_FALSE(rows[3]->has_dot());

  // Reports go through the poll loop while the window is open.
  app.controller().ui_queue()->put(TcpStatusEvent{"vj", true});
  // No row has this label; the report must be passed over without disturbing the others.
  app.controller().ui_queue()->put(TcpStatusEvent{"nobody", false});
  app._poll_ui();
  EXPECT_EQ(dot(rows[0]), theme::ACCENT);
  EXPECT_EQ(dot(rows[1]), theme::GREEN);
  EXPECT_EQ(dot(rows[2]), theme::GREEN);
  // A failed row must be able to recover, and the "vj" rows must keep their colour meanwhile.
  app.controller().ui_queue()->put(TcpStatusEvent{"lights", true});
  app._poll_ui();
  EXPECT_EQ(dot(rows[0]), theme::GREEN);
  EXPECT_EQ(dot(rows[1]), theme::GREEN);
}

// Reads the texts the list shows, as opposed to _current_preset_name, which gives the editor's own
// idea of the current preset. The tests compare both because the two could drift apart.
std::vector<std::string> list_lines(const SettingsWindow& w) {
  std::vector<std::string> out;
  for (int i = 0; i < w._preset_lb->count(); ++i) {
    out.push_back(w._preset_lb->item(i)->text().toStdString());
  }
  return out;
}

std::string highlighted(const SettingsWindow& w) {
  const QList<QListWidgetItem*> s = w._preset_lb->selectedItems();
  return s.size() == 1 ? s.first()->text().toStdString() : std::string("<none>");
}

// Leaving a preset stores the typed name and parameters into it, and this happens before the next
// one is loaded into the fields. All of it stays in the editor until Save hands it to the
// configuration.
TEST(SettingsWindowPresets, TheOperatorsSelectionSwitchesARefillDoesNotAndSaveTakesTheRename) {
  SettingsFixture f;
  KORVANEApp& app = f.open();
  SettingsWindow* w = f.press_settings();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  // Attached after the window is up, so it counts only what happens from here on; the zero further
  // down is the baseline.
  QSignalSpy selections(w->_preset_lb, &QListWidget::itemSelectionChanged);
  // An assert, because the click below takes item 6, the last of the seven, without a null check.
  ASSERT_EQ(list_lines(*w).size(), 7u);
  EXPECT_EQ(highlighted(*w), "Auto");
  EXPECT_EQ(w->_preset_name_e->text(), QStringLiteral("Auto"));
  EXPECT_EQ(w->_preset_param_e[0]->text(), QStringLiteral("60"));
  EXPECT_TRUE(w->_reset_btn->isEnabled());
  EXPECT_TRUE(w->_delete_btn->isEnabled());
  EXPECT_EQ(selections.count(), 0);

  // A name typed for "Auto", then a click on "Latin": the preset left is renamed in place.
  w->_preset_name_e->setText(QStringLiteral("  Warm-up  "));
  w->_preset_param_e[0]->setText(QStringLiteral("64"));
  QListWidget* lb = w->_preset_lb;
  // The click goes to the viewport because visualItemRect gives its coordinates, and the list
  // widget's own may be shifted by the frame.
  QTest::mouseClick(lb->viewport(), Qt::LeftButton, {}, lb->visualItemRect(lb->item(6)).center());
  EXPECT_EQ(w->_current_preset_name(), "Latin");
  EXPECT_EQ(list_lines(*w).front(), "Warm-up");
  EXPECT_EQ(highlighted(*w), "Latin");
  EXPECT_EQ(w->_preset_name_e->text(), QStringLiteral("Latin"));
  EXPECT_EQ(w->_preset_param_e[0]->text(), QStringLiteral("85"));

  // The keyboard selects too.
  lb->setFocus();
  // Up from "Latin" at row 6 leads to "Techno / D&B" at row 5.
  QTest::keyClick(lb, Qt::Key_Up);
  EXPECT_EQ(w->_current_preset_name(), "Techno / D&B");
  EXPECT_EQ(w->_preset_name_e->text(), QStringLiteral("Techno / D&B"));
  // At least the click and the key press are in this count. It is compared again after the add and
  // the delete, which change the highlighted line themselves and must not add to it.
  const int operator_changes = selections.count();
  EXPECT_GE(operator_changes, 2);

  // The editor's own refills (an add, a delete) report no selection back.
  w->_add_preset_btn->click();
  EXPECT_EQ(w->_current_preset_name(), "Techno / D&B (copy)");
  EXPECT_EQ(highlighted(*w), "Techno / D&B (copy)");
  EXPECT_FALSE(w->_reset_btn->isEnabled());  // not a factory name
  // The copy is removed and the selection goes to the last preset left, "Latin", not back to
  // "Techno / D&B" from which the copy was made.
  w->_delete_btn->click();
  EXPECT_EQ(w->_current_preset_name(), "Latin");  // the new last one
  EXPECT_EQ(highlighted(*w), "Latin");
  EXPECT_EQ(selections.count(), operator_changes);

  // Save: the renamed preset at its position in the record and the preset bar; the preset
  // current in the editor is the active one.
  w->_save_btn->click();
  const Config& c = app.config();
  ASSERT_EQ(c.presets.size(), 7u);
  // The position matters as well as the name: removing "Auto" and adding "Warm-up" would have put
  // it at the end.
  EXPECT_EQ(c.presets.members().front().first, "Warm-up");
  // The 64 typed into the first parameter field before the click on "Latin", so that field is
  // min_bpm and its edit was kept along with the rename.
  EXPECT_EQ(c.presets.find("Warm-up")->as_object().get_double("min_bpm", 0), 64.0);
  EXPECT_EQ(c.preset, "Latin");
  // Save also copies the active preset's values to the top level: 85 is what the first field
  // showed for "Latin".
  EXPECT_EQ(c.min_bpm.as_double(), 85.0);
  ASSERT_EQ(app._preset_btns.size(), 7u);
  EXPECT_EQ(app._preset_btns.front().first, "Warm-up");
  EXPECT_EQ(load_config(f.paths).presets.members().front().first, "Warm-up");
}

// The last preset cannot be deleted, so the list never runs empty this way. The button's state
// follows the number of presets and is updated on an add, not just when the window opens.
TEST(SettingsWindowPresets, OnePresetLeavesDeleteDisabled) {
  SettingsFixture f;
  Config cfg;
  json::Object only;
  only.set("Mine", DEFAULT_PRESET_PARAMS());
  cfg.presets = only;
  cfg.preset = "Mine";
  f.open(cfg);
  SettingsWindow* w = f.press_settings();
  EXPECT_EQ(list_lines(*w), (std::vector<std::string>{"Mine"}));
  EXPECT_FALSE(w->_delete_btn->isEnabled());
  // "Mine" is not a factory name, so there are no factory values to go back to.
  EXPECT_FALSE(w->_reset_btn->isEnabled());
  w->_add_preset_btn->click();
  EXPECT_TRUE(w->_delete_btn->isEnabled());
}

}  // namespace
}  // namespace korvane
