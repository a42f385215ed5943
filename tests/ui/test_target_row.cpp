// The settings window's target rows and the target editor on the offscreen platform: what the
// editor shows for a record, what OK writes and what it refuses, the ways of closing it without
// a write, the rows' texts and connection dot through edits, the form style's borders and
// combo-box colours, and a dialog whose window goes away while it waits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "core/config/config.h"
#include "ui/form_style.h"
#include "ui/target_edit_dialog.h"
#include "ui/target_row.h"
#include "ui/theme.h"

namespace korvane {
namespace {

using Act = std::function<void(TargetEditDialog&)>;

// Runs `act` on the modal dialog as soon as its wait has begun. Unless `act` arranges a later
// close itself, a dialog that it leaves open is a failure, and is closed so the test goes on.
void when_dialog_opens(Act act, bool closes_later = false) {
  // A zero timer fires only when an event loop next turns, which here is the loop inside the
  // dialog's blocking run(). The call must therefore come before run() or the click that leads to
  // it. The act may capture the test's locals by reference, because the test is still blocked in
  // that scope while the act runs.
  QTimer::singleShot(0, [act = std::move(act), closes_later] {
    auto* d = qobject_cast<TargetEditDialog*>(QApplication::activeModalWidget());
    if (!d) {
      ADD_FAILURE() << "no target dialog is waiting";
      return;
    }
    // The act may destroy the dialog, for example by resetting the host window. The guarded
    // pointer then reads null, and the check below doesn't touch a deleted widget.
    const QPointer<TargetEditDialog> alive(d);
    act(*d);
    if (!closes_later && alive && alive->isVisible()) {
      ADD_FAILURE() << "the dialog is still open";
      alive->_cancel();
    }
  });
}

// A top-level window standing in for the settings window; rows and dialogs live in it.
struct Host {
  // The window owns the inner widget, and through it the rows, so window.reset() deletes the whole
  // tree at once. It is declared before inner because inner's initialiser needs it as parent.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QWidget* inner = new QWidget(window.get());
  Host() {
    window->resize(700, 200);
    window->show();
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and can't be
    // used in a constructor. A window that isn't exposed is reported, but the test body still
    // runs.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  // The returned row belongs to the inner widget and must not be deleted by the caller while the
  // window lives, except through deleteLater() or the window itself. There is no layout, so
  // several rows in one test lie on top of each other; tests read their child widgets instead of
  // positions.
  TargetListRow* row(json::Object record, TargetListRow::DeleteCallback on_delete = {}) {
    auto* r = new TargetListRow(inner, std::move(record), std::move(on_delete));
    r->show();
    return r;
  }
};

// Builds on the full set of defaults, so just these three fields differ from a new target. The
// address stays the default loopback one, which the row tests rely on in their expected texts.
json::Object target(const std::string& name, const std::string& protocol, int port = 9000) {
  json::Object t = OscTarget::defaults();
  t.set(OscTarget::NAME, name);
  t.set(OscTarget::PROTOCOL, protocol);
  t.set(OscTarget::PORT, Number::whole(port));
  return t;
}

// A record of the file with a key the program does not know, between two it does.
json::Object record_with_unknown_key() {
  // The name goes in first and is skipped when the defaults are copied, so it isn't listed twice.
  // The result runs name, x_colour, then the other defaults, which puts the foreign key in the
  // middle, where a rewrite that drops or moves it is noticed.
  std::vector<json::Object::Member> m;
  m.emplace_back(OscTarget::NAME, "Desk");
  m.emplace_back("x_colour", "teal");
  for (const auto& [k, v] : OscTarget::defaults()) {
    if (k != OscTarget::NAME) m.emplace_back(k, v);
  }
  return json::Object::from_members(std::move(m));
}

// Gives the keys in the object's own iteration order, so a test can check the order in which a
// record would be written as well as its values.
std::vector<std::string> keys(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

// Renders the whole widget afresh on each call, so it shows the current state without waiting for
// a repaint. The coordinates are image pixels, which match widget coordinates at a device pixel
// ratio of 1.
QRgb pixel(QWidget* w, int x, int y) {
  return w->grab().toImage().pixel(x, y);
}
// The value has full alpha, as the pixels of an opaque widget do, so the two can be compared
// directly.
QRgb rgb(const char* colour) {
  return QColor(colour).rgb();
}

// The entry's left border, half-way down.
QRgb border_of(QLineEdit* e) {
  return pixel(e, 0, e->height() / 2);
}

// ---------------------------------------------------------------------------------------------
// The editor

TEST(TargetEditDialog, ShowsTheDefaultsForANewRecordAndForMissingKeys) {
  Host host;
  // A new target holds every key with its default; a record without keys falls back to the
  // same texts.
  for (const json::Object& start : {OscTarget::defaults(), json::Object{}}) {
    SCOPED_TRACE(start.size());
    json::Object record = start;
    // Proves that the act ran. Without it, a run() that returned false at once would pass with
    // none of the checks inside the act made.
    bool seen = false;
    when_dialog_opens([&](TargetEditDialog& d) {
      seen = true;
      EXPECT_EQ(d.windowTitle(), QString::fromUtf8("Target \u2014 New Target"));
      // The dialog is created with the inner widget but has to attach itself to the top-level
      // window around it, since window modality blocks a window and not a child widget.
      EXPECT_EQ(d.parentWidget(), host.window.get());
      EXPECT_EQ(d.windowModality(), Qt::WindowModal);
      EXPECT_EQ(d._name_e->text(), "");
      EXPECT_EQ(d._proto_cb->currentText(), "udp");
      EXPECT_EQ(d._ip_e->text(), "127.0.0.1");
      EXPECT_EQ(d._port_e->text(), "8000");
      EXPECT_EQ(d._bpm_e->text(), "/bpm");
      EXPECT_EQ(d._beat_e->text(), "/beat");
      EXPECT_EQ(d._resync_e->text(), "/resync");
      EXPECT_TRUE(d._s_bpm->isChecked());
      EXPECT_TRUE(d._s_beat->isChecked());
      EXPECT_TRUE(d._s_resync->isChecked());
      EXPECT_FALSE(d._bpm_norm->isChecked());
      EXPECT_EQ(d._norm_min_e->text(), "20.0");
      EXPECT_EQ(d._norm_max_e->text(), "500.0");
      EXPECT_FALSE(d._norm_min_e->isEnabled());
      EXPECT_FALSE(d._norm_max_e->isEnabled());
      EXPECT_EQ(d._latency_e->text(), "0");
      EXPECT_FALSE(d._timetag->isChecked());
      EXPECT_TRUE(d._error_lbl->isHidden());
      // Ticking normalisation opens both bounds for editing, unticking closes them again.
      d._bpm_norm->click();
      EXPECT_TRUE(d._norm_min_e->isEnabled());
      EXPECT_TRUE(d._norm_max_e->isEnabled());
      d._bpm_norm->click();
      EXPECT_FALSE(d._norm_max_e->isEnabled());
      d._cancel_btn->click();
    });
    TargetEditDialog dialog(host.inner, record);
    EXPECT_FALSE(dialog.run());
    EXPECT_TRUE(seen);
    // For the empty record this also shows that the default texts stay in the form: opening and
    // cancelling must not fill in the missing keys.
    EXPECT_EQ(record, start);
  }
}

TEST(TargetEditDialog, TitleAndFormComeFromTheRecord) {
  Host host;
  json::Object record = target("  Stage Left ", "tcp", 9100);
  record.set(OscTarget::BPM_NORMALIZE, true);
  record.set(OscTarget::BPM_NORM_MIN, Number::whole(40));
  // In double arithmetic 0.1 + 0.2 is 0.30000000000000004. The entry has to show enough digits to
  // give the same number back, or an OK without a change would alter the stored bound. The whole
  // number 40 set above is shown as 40.0.
  record.set(OscTarget::BPM_NORM_MAX, Number::real(0.1 + 0.2));
  record.set(OscTarget::SEND_BEAT, false);
  when_dialog_opens([&](TargetEditDialog& d) {
    // The title is trimmed; the entry shows the name as stored.
    EXPECT_EQ(d.windowTitle(), QString::fromUtf8("Target \u2014 Stage Left"));
    EXPECT_EQ(d._name_e->text(), "  Stage Left ");
    EXPECT_EQ(d._proto_cb->currentText(), "tcp");
    EXPECT_EQ(d._port_e->text(), "9100");
    EXPECT_FALSE(d._s_beat->isChecked());
    EXPECT_TRUE(d._bpm_norm->isChecked());
    EXPECT_TRUE(d._norm_min_e->isEnabled());
    EXPECT_EQ(d._norm_min_e->text(), "40.0");
    EXPECT_EQ(d._norm_max_e->text(), "0.30000000000000004");
    d._cancel_btn->click();
  });
  TargetEditDialog dialog(host.inner, record);
  // The result is of no interest here; the checks are made in the act while the dialog waits.
  dialog.run();
}

TEST(TargetEditDialog, OkWritesEveryFieldOfTheForm) {
  // Input texts first, then what the record must hold. The port is expected as a whole number and
  // the bounds as real ones, even where the text has no decimal point, as with " 40 " giving 40.0.
  struct Case {
    const char* port;
    const char* resync;
    bool normalize;
    const char* lo;
    const char* hi;
    Number want_port;
    const char* want_resync;
    double want_lo, want_hi;
  };
  // The second case has its bounds reversed, 1e2 = 100 down to -5, and is accepted: only equal
  // bounds count as an empty range. In the third case "abc" and the empty text are stored as the
  // defaults 20 and 500.
  const Case cases[] = {
      // Empty texts stand for their defaults.
      {"", "", true, " 40 ", "300.5", Number::whole(8000), "/resync", 40.0, 300.5},
      {" 9001 ", " /go ", true, "1e2", "-5", Number::whole(9001), "/go", 100.0, -5.0},
      // Bounds that are not numbers are not checked while normalisation is off.
      {"7000", "/r", false, "abc", "", Number::whole(7000), "/r", 20.0, 500.0},
  };
  Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    json::Object record = record_with_unknown_key();
    // Set to the opposite of what a fresh row shows, so an OK that put the default back would be
    // caught.
    record.set(OscTarget::ENABLED, false);
    const std::vector<std::string> order = keys(record);
    when_dialog_opens([&](TargetEditDialog& d) {
      d._name_e->setText("  Stage Left  ");
      d._proto_cb->setCurrentText("tcp");
      d._ip_e->setText(" 10.0.0.5 ");
      d._port_e->setText(c.port);
      // An empty BPM or beat path is stored as empty, and the beat path's two blanks are trimmed
      // to the same. The resync path differs: left empty, it is stored as /resync.
      d._bpm_e->setText("");
      d._beat_e->setText("  ");
      d._resync_e->setText(c.resync);
      d._s_beat->setChecked(false);
      // click() toggles, so it is used only when the box isn't already in the wanted state. With
      // normalisation off the two bound entries are disabled, but setText() still fills them,
      // which is how the last case gets its unusable bound in.
      if (d._bpm_norm->isChecked() != c.normalize) d._bpm_norm->click();
      d._norm_min_e->setText(c.lo);
      d._norm_max_e->setText(c.hi);
      d._ok_btn->click();
    });
    TargetEditDialog dialog(host.inner, record);
    EXPECT_TRUE(dialog.run());
    EXPECT_TRUE(dialog.confirmed);

    // Starts from the same record as the one edited and changes only what the form was given.
    // Whatever isn't listed here, such as x_colour or the BPM and resync switches, must come
    // through the edit with its old value.
    json::Object want = record_with_unknown_key();
    want.set(OscTarget::NAME, "Stage Left");
    want.set(OscTarget::PROTOCOL, "tcp");
    want.set(OscTarget::IP, "10.0.0.5");
    want.set(OscTarget::PORT, c.want_port);
    want.set(OscTarget::BPM_PATH, "");
    want.set(OscTarget::BEAT_PATH, "");
    want.set(OscTarget::RESYNC_PATH, c.want_resync);
    want.set(OscTarget::SEND_BEAT, false);
    want.set(OscTarget::BPM_NORMALIZE, c.normalize);
    want.set(OscTarget::BPM_NORM_MIN, Number::real(c.want_lo));
    want.set(OscTarget::BPM_NORM_MAX, Number::real(c.want_hi));
    // The editor does not own `enabled`.
    want.set(OscTarget::ENABLED, false);
    EXPECT_EQ(record, want) << json::write(json::Value(record));
    // Setting an existing key must leave it in its place, so that an edit doesn't reshuffle the
    // stored record.
    EXPECT_EQ(keys(record), order);
  }
}

TEST(TargetEditDialog, RefusedTextsKeepTheDialogOpenAndTheRecordUntouched) {
  // The three flags say which entries must be marked, and the last text is a fragment the message
  // must contain. It need not be the whole message, since several fields can be refused at once.
  struct Case {
    const char* port;
    bool normalize;
    const char* lo;
    const char* hi;
    bool port_bad, lo_bad, hi_bad;
    const char* says;
  };
  // The port is plain decimal digits from 1 to 65535, so 0x50 and 8000.0 are refused. With
  // normalisation on, an empty bound is refused instead of replaced by its default. " 120.0"
  // equals 120 once trimmed and read as a number, so both bounds are marked. The last case has a
  // bad port and an empty range together: checking goes on after the first fault.
  const Case cases[] = {
      {"0", false, "", "", true, false, false, "Port must be a whole number from 1 to 65535"},
      {"65536", false, "", "", true, false, false, "Port"},
      {"80a", false, "", "", true, false, false, "Port"},
      {"0x50", false, "", "", true, false, false, "Port"},
      {"8000.0", false, "", "", true, false, false, "Port"},
      {"9000", true, "abc", "500", false, true, false, "min must be a number"},
      {"9000", true, "20", "inf", false, false, true, "max must be a number"},
      {"9000", true, "nan", "", false, true, true, "max must be a number"},
      {"9000", true, "120", " 120.0", false, true, true, "range is empty"},
      {"-1", true, "5", "5", true, true, true, "range is empty"},
  };
  Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " " + c.lo + " " + c.hi);
    json::Object record = target("Desk", "udp", 9000);
    const json::Object before = record;
    when_dialog_opens([&](TargetEditDialog& d) {
      d._name_e->setText("Changed");
      d._port_e->setText(c.port);
      // The record comes from the defaults, where normalisation is off, so a single click turns it
      // on.
      if (c.normalize) d._bpm_norm->click();
      d._norm_min_e->setText(c.lo);
      d._norm_max_e->setText(c.hi);
      d._ok_btn->click();
      EXPECT_TRUE(d.isVisible());
      EXPECT_FALSE(d.confirmed);
      // Checked while the dialog still waits: the new name is valid by itself, yet it must not be
      // written while another field is refused.
      EXPECT_EQ(record, before);
      EXPECT_EQ(form_style::entry_marked_bad(d._port_e), c.port_bad);
      EXPECT_EQ(form_style::entry_marked_bad(d._norm_min_e), c.lo_bad);
      EXPECT_EQ(form_style::entry_marked_bad(d._norm_max_e), c.hi_bad);
      EXPECT_FALSE(d._error_lbl->isHidden());
      EXPECT_TRUE(d._error_lbl->text().contains(c.says)) << d._error_lbl->text().toStdString();
      // Mended texts go through, and the marks and the message go with them.
      d._port_e->setText("9001");
      d._norm_min_e->setText("20");
      d._norm_max_e->setText("200");
      d._ok_btn->click();
      EXPECT_FALSE(d.isVisible());
      EXPECT_FALSE(form_style::entry_marked_bad(d._port_e));
      EXPECT_FALSE(form_style::entry_marked_bad(d._norm_min_e));
      EXPECT_FALSE(form_style::entry_marked_bad(d._norm_max_e));
      // isHidden() reports the label's own state. A test on isVisible() would prove nothing at
      // this point, because the closed dialog already makes its children invisible.
      EXPECT_TRUE(d._error_lbl->isHidden());
    });
    TargetEditDialog dialog(host.inner, record);
    EXPECT_TRUE(dialog.run());
    EXPECT_EQ(record.get_string(OscTarget::NAME, ""), "Changed");
    EXPECT_EQ(record.get_number(OscTarget::PORT), Number::whole(9001));
  }
}

TEST(TargetEditDialog, EveryOtherWayOutLeavesTheRecordAsItWas) {
  // Escape is sent to the name entry and not to the dialog, as when the operator is typing, so the
  // key has to travel from the child up to the dialog to cancel it.
  const std::pair<const char*, Act> closes[] = {
      {"Cancel", [](TargetEditDialog& d) { d._cancel_btn->click(); }},
      {"Escape", [](TargetEditDialog& d) { QTest::keyClick(d._name_e, Qt::Key_Escape); }},
      {"close control", [](TargetEditDialog& d) { d.close(); }},
  };
  Host host;
  for (const auto& [how, close] : closes) {
    SCOPED_TRACE(how);
    json::Object record = record_with_unknown_key();
    const json::Object before = record;
    // Timers keep running while the dialog waits, as the poll loop must.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    // The act returns with the dialog still open, hence the true at the end of the call, which
    // tells the helper not to count that as a failure. The structured binding is copied by name
    // because lambdas can't capture one directly before C++20.
    when_dialog_opens(
        [&, close = close](TargetEditDialog& d) {
          d._name_e->setText("Other");
          d._proto_cb->setCurrentText("tcp");
          d._port_e->setText("abc");
          d._resync_e->setText("");
          d._s_bpm->setChecked(false);
          d._bpm_norm->click();
          d._ok_btn->click();  // refused: the port is not a number
          ASSERT_TRUE(d.isVisible());
          // The delay gives the ticker time to run during the wait. The way out is captured by
          // copy because this callback runs after the act has returned, and the dialog is the
          // timer's context, so the callback is dropped if the dialog goes first.
          QTimer::singleShot(60, &d, [&d, close] { close(d); });
        },
        true);
    TargetEditDialog dialog(host.inner, record);
    // The check above leaves the dialog open; the wait ends with the delayed close.
    QTimer::singleShot(2000, &dialog, [&dialog] {
      // A stop for the case where the way out doesn't work: run() would otherwise block the test,
      // since the helper was told to leave the dialog alone. When the case ends sooner, destroying
      // the dialog, which is the timer's context, cancels this callback.
      if (dialog.isVisible()) {
        ADD_FAILURE() << "the dialog did not close";
        dialog._cancel();
      }
    });
    EXPECT_FALSE(dialog.run());
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(dialog.confirmed);
    EXPECT_EQ(record, before);
    // A close after 60 ms with a tick every 5 ms leaves room for about 12 ticks. Asking for 5
    // allows for a slow machine but still fails if the wait blocks the event loop.
    EXPECT_GE(ticks, 5);
  }
}

// A new record gets neither key from an OK that leaves them at their defaults; a record that has
// them shows them, and OK writes what the fields hold once the latency is a number.
TEST(TargetEditDialog, LatencyAndTimeTagAreShownRefusedAndWritten) {
  Host host;
  json::Object fresh = OscTarget::defaults();
  when_dialog_opens([](TargetEditDialog& d) { d._ok_btn->click(); });
  TargetEditDialog untouched(host.inner, fresh);
  EXPECT_TRUE(untouched.run());
  EXPECT_EQ(fresh, OscTarget::defaults());

  json::Object record = target("Desk", "udp");
  record.set(OscTarget::LATENCY_MS, Number::whole(30));
  record.set(OscTarget::TIMETAG, true);
  const json::Object before = record;
  when_dialog_opens([&](TargetEditDialog& d) {
    EXPECT_EQ(d._latency_e->text(), "30");
    EXPECT_TRUE(d._timetag->isChecked());
    // A number followed by a unit is refused, so the whole text has to be a number. The time tag
    // is changed in the same attempt to show that one bad field holds back the good ones too.
    d._latency_e->setText("30 ms");
    d._timetag->click();
    d._ok_btn->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(record, before);
    EXPECT_TRUE(form_style::entry_marked_bad(d._latency_e));
    EXPECT_FALSE(form_style::entry_marked_bad(d._port_e));
    EXPECT_EQ(d._error_lbl->text(), "Latency must be a number of milliseconds");
    // Negative and fractional latencies are valid, and the blanks around the text are trimmed: "
    // -12.5 " is stored as the real number -12.5.
    d._latency_e->setText(" -12.5 ");
    d._ok_btn->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_FALSE(form_style::entry_marked_bad(d._latency_e));
  });
  TargetEditDialog dialog(host.inner, record);
  EXPECT_TRUE(dialog.run());
  EXPECT_EQ(record.get_number(OscTarget::LATENCY_MS), Number::real(-12.5));
  EXPECT_EQ(*record.find(OscTarget::TIMETAG), json::Value(false));
  // The unticked time tag stays in the record as false instead of being removed, and the OK adds
  // none of the other optional keys, such as the pulse length or the state path.
  EXPECT_EQ(keys(record), keys(before));
}

// The beat value's box and the pulse length: left alone, a new record gets neither key; the
// length opens only for a pulse, and one that is not a length above 0 is refused with its reason.
TEST(TargetEditDialog, BeatValueIsChosenInItsBoxWithThePulseLengthOpenOnlyForAPulse) {
  Host host;
  json::Object fresh = OscTarget::defaults();
  when_dialog_opens([](TargetEditDialog& d) {
    EXPECT_EQ(d._beat_value_cb->currentText(), "one");
    EXPECT_EQ(d._pulse_e->text(), "50");
    EXPECT_FALSE(d._pulse_e->isEnabled());
    d._ok_btn->click();
  });
  TargetEditDialog untouched(host.inner, fresh);
  EXPECT_TRUE(untouched.run());
  EXPECT_EQ(fresh, OscTarget::defaults());

  json::Object record = target("Desk", "udp");
  const json::Object before = record;
  when_dialog_opens([&](TargetEditDialog& d) {
    d._beat_value_cb->setCurrentText("pulse");
    EXPECT_TRUE(d._pulse_e->isEnabled());
    // Zero is the boundary case: it is a number, but a pulse has to last longer than nothing.
    d._pulse_e->setText("0");
    d._ok_btn->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(record, before);
    EXPECT_TRUE(form_style::entry_marked_bad(d._pulse_e));
    EXPECT_EQ(d._error_lbl->text(), "Pulse must be a number of milliseconds above 0");
    // Choosing another beat value must close the length entry again, even though it holds a
    // refused text at this moment.
    d._beat_value_cb->setCurrentText("bar_beat");
    EXPECT_FALSE(d._pulse_e->isEnabled());
    d._beat_value_cb->setCurrentText("pulse");
    d._pulse_e->setText(" 80 ");
    d._ok_btn->click();
    EXPECT_FALSE(d.isVisible());
  });
  TargetEditDialog dialog(host.inner, record);
  EXPECT_TRUE(dialog.run());
  EXPECT_EQ(*record.find(OscTarget::BEAT_VALUE), json::Value("pulse"));
  // " 80 " is trimmed and kept as the whole number 80, where the normalisation bounds would become
  // real numbers.
  EXPECT_EQ(record.get_number(OscTarget::PULSE_MS), Number::whole(80));
}

// Empty by default and kept out of a new record; an address that is not an OSC address is
// refused with its reason, a valid one written trimmed.
TEST(TargetEditDialog, StateAndConfPathsAreShownRefusedAndWritten) {
  Host host;
  json::Object fresh = OscTarget::defaults();
  when_dialog_opens([](TargetEditDialog& d) {
    EXPECT_EQ(d._state_e->text(), "");
    EXPECT_EQ(d._conf_e->text(), "");
    d._ok_btn->click();
  });
  TargetEditDialog untouched(host.inner, fresh);
  EXPECT_TRUE(untouched.run());
  EXPECT_EQ(fresh, OscTarget::defaults());

  json::Object record = target("Desk", "udp");
  record.set(OscTarget::STATE_PATH, "/desk/state");
  const json::Object before = record;
  when_dialog_opens([&](TargetEditDialog& d) {
    EXPECT_EQ(d._state_e->text(), "/desk/state");
    EXPECT_EQ(d._conf_e->text(), "");
    // The first text lacks the leading slash and contains a space; the second has the slash but
    // ends in an asterisk, which OSC reserves for patterns.
    d._state_e->setText("desk state");
    d._conf_e->setText("/desk/conf*");
    d._ok_btn->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(record, before);
    EXPECT_TRUE(form_style::entry_marked_bad(d._state_e));
    EXPECT_TRUE(form_style::entry_marked_bad(d._conf_e));
    // Messages are joined by line breaks, so one break means two messages, one for each bad path,
    // with the state path first.
    EXPECT_EQ(d._error_lbl->text().count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(d._error_lbl->text().startsWith("State path must be empty or an OSC address"));
    d._state_e->setText("");
    d._conf_e->setText(" /desk/conf ");
    d._ok_btn->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_FALSE(form_style::entry_marked_bad(d._conf_e));
  });
  TargetEditDialog dialog(host.inner, record);
  EXPECT_TRUE(dialog.run());
  // Clearing a path that the record already had writes an empty text and keeps the key. The key is
  // left out only when the record didn't have it and the field stays empty.
  EXPECT_EQ(*record.find(OscTarget::STATE_PATH), json::Value(""));
  EXPECT_EQ(*record.find(OscTarget::CONF_PATH), json::Value("/desk/conf"));
}

TEST(TargetEditDialog, AnIpOrMessageAddressThatCannotBeUsedIsMarkedAndSaid) {
  Host host;
  // As a hand-edited file may hold them.
  json::Object record = target("Desk", "udp");
  // Four faults at once: an IP with a space, a BPM path with a space, a beat path without its
  // leading slash, and a resync path with the reserved character #. The form shows them as stored,
  // and an OK without any typing must refuse them.
  record.set(OscTarget::IP, "studio pc");
  record.set(OscTarget::BPM_PATH, "/my bpm");
  record.set(OscTarget::BEAT_PATH, "beat");
  record.set(OscTarget::RESYNC_PATH, "/resync#1");
  const json::Object before = record;
  when_dialog_opens([&](TargetEditDialog& d) {
    d._ok_btn->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(d.confirmed);
    EXPECT_EQ(record, before);
    for (QLineEdit* e : {d._ip_e, d._bpm_e, d._beat_e, d._resync_e}) {
      EXPECT_TRUE(form_style::entry_marked_bad(e)) << e->text().toStdString();
    }
    EXPECT_FALSE(form_style::entry_marked_bad(d._port_e));
    const QStringList lines = d._error_lbl->text().split(QLatin1Char('\n'));
    // A failure here leaves the act before the lines are indexed. The helper then finds the dialog
    // open, reports it and cancels it, so the test doesn't hang.
    ASSERT_EQ(lines.size(), 4) << d._error_lbl->text().toStdString();
    EXPECT_TRUE(lines[0].startsWith("IP must be an IPv4 address"));
    EXPECT_TRUE(lines[1].startsWith("BPM path must be empty or an OSC address"));
    EXPECT_TRUE(lines[2].startsWith("Beat path must be empty or an OSC address"));
    EXPECT_TRUE(lines[3].startsWith("Resync path must be empty or an OSC address"));
    // An empty IP is no address either; empty message addresses are off.
    d._ip_e->setText("");
    d._bpm_e->setText("");
    d._beat_e->setText(" /beat ");
    d._resync_e->setText("");
    d._ok_btn->click();
    EXPECT_TRUE(d.isVisible());
    // No line break means a single message: the three paths are accepted now and the IP alone is
    // still refused.
    EXPECT_EQ(d._error_lbl->text().count(QLatin1Char('\n')), 0);
    EXPECT_TRUE(form_style::entry_marked_bad(d._ip_e));
    EXPECT_FALSE(form_style::entry_marked_bad(d._bpm_e));
    d._ip_e->setText(" 10.0.0.7 ");
    d._ok_btn->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_FALSE(form_style::entry_marked_bad(d._ip_e));
  });
  TargetEditDialog dialog(host.inner, record);
  EXPECT_TRUE(dialog.run());
  EXPECT_EQ(record.get_string(OscTarget::IP, ""), "10.0.0.7");
  // The fallback differs from the expected text on purpose. With an empty fallback, a missing key
  // would look the same as a path stored as empty.
  EXPECT_EQ(record.get_string(OscTarget::BPM_PATH, "?"), "");
  EXPECT_EQ(record.get_string(OscTarget::BEAT_PATH, ""), "/beat");
  EXPECT_EQ(record.get_string(OscTarget::RESYNC_PATH, ""), "/resync");
}

TEST(TargetEditDialog, AProtocolTheBoxDoesNotOfferIsKept) {
  Host host;
  // The box offers udp and tcp in lower case. An OK that fell back to one of them would silently
  // change the record, and the spelling matters, because a row shows its connection dot for the
  // exact text tcp and not for TCP.
  json::Object record = target("Desk", "TCP");
  when_dialog_opens([&](TargetEditDialog& d) {
    EXPECT_EQ(d._proto_cb->currentText(), "TCP");
    d._ok_btn->click();
  });
  TargetEditDialog dialog(host.inner, record);
  EXPECT_TRUE(dialog.run());
  EXPECT_EQ(record.get_string(OscTarget::PROTOCOL, ""), "TCP");
}

TEST(TargetEditDialog, EndsItsWaitWhenItsWindowIsDestroyed) {
  Host host;
  json::Object record = OscTarget::defaults();
  const json::Object before = record;
  // Created on the heap because the window deletes it as its child; a dialog on the stack would be
  // destroyed a second time at the end of the scope.
  auto* dialog = new TargetEditDialog(host.inner, record);
  const QPointer<TargetEditDialog> alive(dialog);
  // The main window closing takes the window, and the dialog with it, while the dialog waits.
  when_dialog_opens([&](TargetEditDialog& d) {
    d._name_e->setText("Lost");
    // Deletes the dialog while its own run() is still on the stack and waiting. After this, d must
    // not be used, and run() has to return false without touching its members.
    host.window.reset();
  });
  EXPECT_FALSE(dialog->run());
  EXPECT_TRUE(alive.isNull());
  EXPECT_EQ(record, before);
}

// ---------------------------------------------------------------------------------------------
// The rows

TEST(TargetListRow, ShowsTheRecordsTexts) {
  // The last field says whether the row has a connection dot. The protocol text is shown in upper
  // case in any case, so the text alone doesn't tell TCP from tcp in the record.
  struct Case {
    json::Object record;
    const char* name;
    const char* address;
    const char* protocol;
    bool dot;
  };
  // A row and the editor treat gaps differently. For a missing address the row shows just ":8000",
  // where the editor would offer the loopback address. A name of blanks is shown as stored; the
  // dash stands in for an empty or missing name only.
  json::Object no_keys;
  json::Object blank = target("   ", "udp", 8000);
  blank.set(OscTarget::IP, "");
  const Case cases[] = {
      {target("Desk", "tcp", 9001), "Desk", "127.0.0.1:9001", "TCP", true},
      {target("", "udp", 57120), "\u2014", "127.0.0.1:57120", "UDP", false},
      {blank, "   ", ":8000", "UDP", false},
      {no_keys, "\u2014", ":8000", "UDP", false},
      // The dot needs the protocol exactly as the program writes it.
      {target("Lights", "TCP"), "Lights", "127.0.0.1:9000", "TCP", false},
  };
  Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetListRow* row = host.row(c.record);
    EXPECT_EQ(row->_name_lbl->text(), QString::fromUtf8(c.name));
    EXPECT_EQ(row->_ip_lbl->text(), c.address);
    EXPECT_EQ(row->_proto_lbl->text(), c.protocol);
    EXPECT_EQ(row->has_dot(), c.dot);
    // A row without a dot reports an empty colour. One with a dot starts dim, since no connection
    // report has come in yet.
    EXPECT_EQ(row->dot_fill(), c.dot ? QString(theme::FG_DIM) : QString());
    EXPECT_TRUE(row->_enable_box->isChecked());
    EXPECT_EQ(row->_edit_btn->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(row->_delete_btn->cursor().shape(), Qt::ArrowCursor);
  }
}

TEST(TargetListRow, ConnectionReportsColourOnlyARowWithADot) {
  Host host;
  TargetListRow* tcp = host.row(target("A", "tcp"));
  TargetListRow* udp = host.row(target("B", "udp"));
  tcp->set_connected(true);
  EXPECT_EQ(tcp->dot_fill(), theme::GREEN);
  tcp->set_connected(false);
  EXPECT_EQ(tcp->dot_fill(), theme::ACCENT);
  // A report for a row without a dot must be ignored, not create one.
  udp->set_connected(true);
  EXPECT_EQ(udp->dot_fill(), QString());
  // What the dot shows is what it paints: the circle's centre, and the corner left clear.
  tcp->set_connected(true);
  const QImage img = tcp->_conn_canvas->grab().toImage();
  EXPECT_EQ(img.size(), QSize(12, 12));
  EXPECT_EQ(img.pixel(6, 6), rgb(theme::GREEN));
  EXPECT_EQ(img.pixel(0, 0), rgb(theme::PANEL_BG));
}

TEST(TargetListRow, AnEditRefreshesTheTextsButKeepsDotOrSpacer) {
  struct Case {
    const char* from;
    const char* to;
    bool dot;
  };
  // The flag is whether the row has a dot after the edit, and it follows the old protocol: a row
  // changed from udp to tcp reads TCP but still has the spacer, and one changed from tcp to udp
  // keeps its dot.
  const Case cases[] = {{"udp", "tcp", false}, {"tcp", "udp", true}};
  Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    TargetListRow* row = host.row(target("Desk", c.from));
    // Colours the dot first, so that its return to dim after the edit can be seen. The udp row has
    // no dot and ignores the report.
    row->set_connected(false);
    when_dialog_opens([&](TargetEditDialog& d) {
      EXPECT_EQ(d.parentWidget(), host.window.get());
      // The editor trims this to an empty name, so the row shows the dash. The same blanks coming
      // straight from a record would be shown as they are.
      d._name_e->setText(" ");
      d._ip_e->setText("10.1.1.1");
      d._port_e->setText("7001");
      d._proto_cb->setCurrentText(c.to);
      d._ok_btn->click();
    });
    // The click doesn't return until the dialog has closed, so the checks below see the finished
    // edit.
    row->_edit_btn->click();
    EXPECT_EQ(row->_name_lbl->text(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(row->_ip_lbl->text(), "10.1.1.1:7001");
    EXPECT_EQ(row->_proto_lbl->text(), QString(c.to).toUpper());
    EXPECT_EQ(row->has_dot(), c.dot);
    EXPECT_EQ(row->dot_fill(), c.dot ? QString(theme::FG_DIM) : QString());
    EXPECT_EQ(row->get_data().get_string(OscTarget::PROTOCOL, ""), c.to);
  }
  // No dialog stays behind in the window.
  EXPECT_TRUE(host.window->findChildren<TargetEditDialog*>().isEmpty());
}

TEST(TargetListRow, ACancelledEditChangesNothingButTheDot) {
  Host host;
  TargetListRow* row = host.row(target("Desk", "tcp"));
  // Starts from green, so the dim colour at the end can only come from the edit, which resets the
  // dot even when it is cancelled.
  row->set_connected(true);
  const json::Object before = row->get_data();
  when_dialog_opens([&](TargetEditDialog& d) {
    d._name_e->setText("Other");
    // Port 1 is valid, so the record stays as it was because of Cancel and not because the form
    // refused the text.
    d._port_e->setText("1");
    d._cancel_btn->click();
  });
  row->_open_edit();
  EXPECT_EQ(row->get_data(), before);
  EXPECT_EQ(row->_name_lbl->text(), "Desk");
  EXPECT_EQ(row->dot_fill(), theme::FG_DIM);
}

TEST(TargetListRow, TheEnableBoxAndUnknownKeysSurviveAnEdit) {
  Host host;
  json::Object start = record_with_unknown_key();
  // Values away from the defaults, in keys a new record doesn't have: the edit changes just the
  // name and must carry them through the form unharmed.
  start.set(OscTarget::LATENCY_MS, Number::real(-7.5));
  start.set(OscTarget::TIMETAG, true);
  TargetListRow* row = host.row(start);
  row->_enable_box->click();
  ASSERT_FALSE(row->_enable_box->isChecked());
  const std::vector<std::string> order = keys(row->get_data());
  when_dialog_opens([&](TargetEditDialog& d) {
    d._name_e->setText("Renamed");
    d._ok_btn->click();
  });
  row->_open_edit();
  EXPECT_FALSE(row->_enable_box->isChecked());
  const json::Object data = row->get_data();
  // The fallback is the opposite of the expected value, so a missing key fails the check instead
  // of passing by its default. The time tag below is read in the same way.
  EXPECT_FALSE(data.get_bool(OscTarget::ENABLED, true));
  EXPECT_EQ(data.get_string("x_colour", ""), "teal");
  EXPECT_EQ(data.get_number(OscTarget::LATENCY_MS), Number::real(-7.5));
  EXPECT_TRUE(data.get_bool(OscTarget::TIMETAG, false));
  EXPECT_EQ(data.get_string(OscTarget::NAME, ""), "Renamed");
  EXPECT_EQ(keys(data), order);
  // The box alone decides `enabled`, also after the edit wrote it into the record.
  row->_enable_box->click();
  EXPECT_TRUE(row->get_data().get_bool(OscTarget::ENABLED, false));
}

TEST(TargetListRow, DeleteHandsTheRowToTheCallback) {
  Host host;
  std::vector<TargetListRow*> handed;
  // A guarded pointer, because the callback hands the row over for deletion and the test then
  // watches it disappear.
  QPointer<TargetListRow> row;
  row = host.row(target("Desk", "udp"), [&](TargetListRow* r) {
    handed.push_back(r);
    r->deleteLater();  // as the settings window does
  });
  row->_delete_btn->click();
  ASSERT_EQ(handed.size(), 1u);
  // deleteLater() waits for the event loop, so the row still exists after the click returns.
  // Deleting it inside the callback would destroy the button whose click is still being handled.
  EXPECT_EQ(handed[0], row.data());
  EXPECT_TRUE(QTest::qWaitFor([&] { return row.isNull(); }, 1000));
}

TEST(TargetListRow, AnEditWhoseWindowGoesAwayReturnsSafely) {
  Host host;
  // The row is a grandchild of the window, so resetting the window in the act deletes both the
  // dialog and the row whose _open_edit() is waiting for it. The method must notice this and
  // return without using its members.
  QPointer<TargetListRow> row = host.row(target("Desk", "tcp"));
  when_dialog_opens([&](TargetEditDialog&) { host.window.reset(); });
  row->_open_edit();
  EXPECT_TRUE(row.isNull());
}

// ---------------------------------------------------------------------------------------------
// The form style

TEST(FormStyle, EntryBorderShowsFocusAndRefusal) {
  Host host;
  auto* e = new QLineEdit(host.inner);
  auto* other = new QLineEdit(host.inner);
  other->move(0, 40);
  form_style::style_entry(e, 8);
  form_style::style_entry(other);
  e->show();
  other->show();
  // A widget has keyboard focus only in the active window, so without this the waits for
  // hasFocus() below could run out.
  QApplication::setActiveWindow(host.window.get());
  // Focus goes to the second entry first, so that the first is seen without it: its border is
  // ACCENT2 at rest, GREEN with focus and ACCENT when refused.
  other->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return other->hasFocus(); }, 1000));
  EXPECT_EQ(border_of(e), rgb(theme::ACCENT2));
  EXPECT_EQ(pixel(e, e->width() / 2, e->height() / 2), rgb(theme::FIELD_BG));
  e->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return e->hasFocus(); }, 1000));
  EXPECT_EQ(border_of(e), rgb(theme::GREEN));
  // A refused entry is red, also while the operator corrects it.
  form_style::mark_entry_bad(e, true);
  EXPECT_TRUE(form_style::entry_marked_bad(e));
  EXPECT_EQ(border_of(e), rgb(theme::ACCENT));
  // The refusal colour has to win over both other states, so it is checked with focus above and
  // without it here.
  other->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return other->hasFocus(); }, 1000));
  EXPECT_EQ(border_of(e), rgb(theme::ACCENT));
  form_style::mark_entry_bad(e, false);
  EXPECT_FALSE(form_style::entry_marked_bad(e));
  EXPECT_EQ(border_of(e), rgb(theme::ACCENT2));
}

TEST(FormStyle, CheckBoxesKeepTheirMarkOnTheIndicatorColour) {
  Host host;
  auto* c = new QCheckBox(host.inner);
  // The two colours differ so that the indicator can be told from the background around it when
  // pixels are counted.
  form_style::style_check(c, theme::PANEL_BG, theme::DARK_BG);
  c->show();
  // Counts exact matches only; blended pixels at the edges of the tick or the frame belong to
  // neither colour.
  const auto count = [&](const char* colour) {
    const QImage img = c->grab().toImage();
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += img.pixel(x, y) == rgb(colour);
    return n;
  };
  c->setChecked(false);
  // The unticked box gives the baseline. Once ticked, the indicator must lose more than 5 of these
  // pixels, which fails if the style paints the indicator without a visible mark.
  const int indicator_px = count(theme::DARK_BG);
  EXPECT_GT(indicator_px, 20);
  EXPECT_GT(count(theme::PANEL_BG), 0);
  // The tick covers part of the indicator.
  c->setChecked(true);
  EXPECT_LT(count(theme::DARK_BG), indicator_px - 5);
}

TEST(FormStyle, ComboBoxesOfTheWholeApplicationGetTheDarkLook) {
  Host host;
  form_style::_apply_combobox_style();
  const QString sheet = qApp->styleSheet();
  // A second call must leave the application's style sheet as it was and not append the same rules
  // again. The sheet belongs to the application, so it stays in force after this test for the rest
  // of the process.
  form_style::_apply_combobox_style();
  EXPECT_EQ(qApp->styleSheet(), sheet);

  // A combo box made anywhere, later, without a style of its own.
  auto* cb = new QComboBox(host.inner);
  cb->addItems({"udp", "tcp"});
  cb->resize(90, 24);
  cb->show();
  const QImage img = cb->grab().toImage();
  EXPECT_EQ(img.pixel(0, img.height() / 2), rgb(theme::ACCENT2));  // border
  EXPECT_EQ(img.pixel(3, 2), rgb(theme::DARK_BG));                 // field
  EXPECT_EQ(img.pixel(img.width() - 3, 2), rgb(theme::ACCENT2));   // arrow button
  // The arrow's exact shape isn't fixed here, so the test counts text-coloured pixels in the
  // rightmost 16 columns, where the button is, instead of sampling one point.
  int arrow_px = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = img.width() - 16; x < img.width(); ++x)
      arrow_px += img.pixel(x, y) == rgb(theme::FG);
  EXPECT_GT(arrow_px, 4);

  // The drop-down list: DARK_BG, the current entry FG on ACCENT2.
  cb->setCurrentIndex(1);
  // The second entry was made current before the list opens, so the two rows must differ in
  // colour: the first plain, the second highlighted.
  cb->showPopup();
  QAbstractItemView* view = cb->view();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 1000));
  // visualRect() answers in viewport coordinates, so the viewport is grabbed and not the whole
  // view, whose frame would shift the rows.
  const QImage list = view->viewport()->grab().toImage();
  const QRect second = view->visualRect(view->model()->index(1, 0));
  const QRect first = view->visualRect(view->model()->index(0, 0));
  // Right of the texts, clear of the frame.
  const int x = list.width() - 4;
  EXPECT_EQ(list.pixel(x, first.center().y()), rgb(theme::DARK_BG));
  EXPECT_EQ(list.pixel(x, second.center().y()), rgb(theme::ACCENT2));
  cb->hidePopup();
}

}  // namespace
}  // namespace korvane
