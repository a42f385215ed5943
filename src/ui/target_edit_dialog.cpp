/*
 * Builds the form for one target record and moves its values between the record and the widgets as
 * plain texts. The constructor creates the widgets and ends with _restore, which fills them from
 * the record; run then shows the dialog and blocks until it closes. On OK, form_texts gathers the
 * widgets' contents, check_target_form names the refused fields, and write_target_form changes the
 * record when none is refused. A new field needs a line in both _restore and form_texts, and one
 * in _ok if it can be refused.
 */
#include "ui/target_edit_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>

#include "core/config/number_text.h"
#include "ui/form_style.h"
#include "ui/korvane_app.h"
#include "ui/theme.h"

namespace korvane {
namespace {

constexpr int NAME_CHARS = 32;
constexpr int PORT_CHARS = 7;
constexpr int PATH_CHARS = 44;
constexpr int NORM_CHARS = 6;
constexpr int PROTOCOL_CHARS = 5;
// The longest choice, "bar_beat", has exactly 8 characters; a longer one needs a larger width
// here.
constexpr int BEAT_VALUE_CHARS = 8;
// The combo box's arrow button and its inner spacing, on top of the text's width.
constexpr int COMBO_EXTRA_PX = 16 + 2 * 4 + 2;
// Index of the grid's last column, counted from 0. Cells that start in column 0 span LAST_COLUMN +
// 1 = 6 columns and those that start in column 1 span LAST_COLUMN = 5, so both end at column 5.
constexpr int LAST_COLUMN = 5;

// One text per reason for refusal; _ok joins those that apply, one to a line.
const QString IP_REFUSED = QStringLiteral(
    "IP must be an IPv4 address (such as 192.168.1.20), an IPv6 address or a host name");
const QString PORT_REFUSED = QStringLiteral("Port must be a whole number from 1 to 65535");
const QString BPM_PATH_REFUSED =
    QStringLiteral("BPM path must be empty or an OSC address (/ and no spaces or * ? , # [ ] { })");
const QString BEAT_PATH_REFUSED = QStringLiteral(
    "Beat path must be empty or an OSC address (/ and no spaces or * ? , # [ ] { })");
const QString RESYNC_PATH_REFUSED = QStringLiteral(
    "Resync path must be empty or an OSC address (/ and no spaces or * ? , # [ ] { })");
const QString MIN_REFUSED = QStringLiteral("min must be a number");
const QString MAX_REFUSED = QStringLiteral("max must be a number");
// Stands once for both bounds, because neither is wrong by itself.
const QString RANGE_EMPTY = QStringLiteral("The normalisation range is empty (min equals max)");
const QString LATENCY_REFUSED = QStringLiteral("Latency must be a number of milliseconds");
const QString PULSE_REFUSED = QStringLiteral("Pulse must be a number of milliseconds above 0");
const QString STATE_REFUSED = QStringLiteral(
    "State path must be empty or an OSC address (/ and no spaces or * ? , # [ ] { })");
const QString CONF_REFUSED = QStringLiteral(
    "Conf path must be empty or an OSC address (/ and no spaces or * ? , # [ ] { })");

// Both conversions go through UTF-8, so a name with accents or other non-ASCII letters comes back
// from the form unchanged.
QString qs(const std::string& s) {
  return QString::fromStdString(s);
}
std::string ss(const QString& s) {
  return s.toStdString();
}

// A grid cell with its padding, the widget at the left.
QHBoxLayout* cell(QWidget* w, int left, int top, int right, int bottom) {
  // Made without a parent: the layout it is added to takes ownership, while the widget stays a
  // child of the dialog. The stretch takes up the spare column width, which would otherwise widen
  // or shift the widget.
  auto* h = new QHBoxLayout();
  h->setContentsMargins(left, top, right, bottom);
  h->setSpacing(0);
  h->addWidget(w);
  h->addStretch(1);
  return h;
}

QLabel* form_label(QWidget* parent, const QString& text, const char* fg = nullptr) {
  auto* l = new QLabel(text, parent);
  form_style::style_label(l, theme::DARK_BG, fg);
  return l;
}

QCheckBox* form_check(QWidget* parent, const QString& text) {
  auto* c = new QCheckBox(text, parent);
  form_style::style_check(c, theme::DARK_BG, theme::DARK_BG);
  return c;
}

QLineEdit* form_entry(QWidget* parent, int chars) {
  auto* e = new QLineEdit(parent);
  form_style::style_entry(e, chars);
  return e;
}

// A 1 px rule in ACCENT2 across the grid.
QFrame* rule(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setFixedHeight(1);
  // A child widget paints no background of its own by default, so without this the palette colour
  // set below would not show.
  f->setAutoFillBackground(true);
  QPalette p = f->palette();
  p.setColor(QPalette::Window, QColor(theme::ACCENT2));
  f->setPalette(p);
  return f;
}

}  // namespace

// The parent is the caller's window and not the caller itself, so the dialog's life is tied to the
// window; a null caller gives a dialog without a parent. The record is held by reference, so OK
// writes straight into the caller's object.
TargetEditDialog::TargetEditDialog(QWidget* caller, json::Object& record)
    : QDialog(caller ? caller->window() : nullptr), _data(record) {
  setWindowTitle(qs(target_dialog_title(record)));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(theme::DARK_BG));
  setPalette(pal);
  _set_icon(this);  // the main window's icon file, when it has one
  form_style::_apply_combobox_style();
  // Over its owner and the windows below it; the tray icon stays usable.
  setWindowModality(Qt::WindowModal);
  confirmed = false;

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* grid = new QGridLayout();
  grid->setContentsMargins(16, 12, 16, 4);
  grid->setSpacing(0);
  root->addLayout(grid);
  const auto add_label = [&](const QString& text, int row, int col, int left) {
    grid->addLayout(cell(form_label(this, text), left, 3, 4, 3), row, col);
  };
  // A path entry passes a col_span of 3 and covers columns 1 to 3, which leaves column 4 for its
  // "Send" box.
  const auto add_entry = [&](QLineEdit* e, int row, int col, int col_span = 1) {
    grid->addLayout(cell(e, 0, 3, 8, 3), row, col, 1, col_span);
  };

  add_label(QStringLiteral("Name:"), 0, 0, 0);
  _name_e = form_entry(this, NAME_CHARS);
  add_entry(_name_e, 0, 1);
  add_label(QStringLiteral("Protocol:"), 0, 2, 16);
  _proto_cb = new QComboBox(this);
  _proto_cb->setFont(theme::font_mono());
  _proto_cb->addItems({QStringLiteral("udp"), QStringLiteral("tcp")});
  // The width is fixed, so a long protocol name that _restore adds to the list cannot widen the
  // row.
  _proto_cb->setFixedWidth(form_style::chars_width(theme::font_mono(), PROTOCOL_CHARS) +
                           COMBO_EXTRA_PX);
  grid->addLayout(cell(_proto_cb, 0, 3, 8, 3), 0, 3);

  add_label(QStringLiteral("IP:"), 1, 0, 0);
  _ip_e = form_entry(this, NAME_CHARS);
  add_entry(_ip_e, 1, 1);
  add_label(QStringLiteral("Port:"), 1, 2, 16);
  _port_e = form_entry(this, PORT_CHARS);
  add_entry(_port_e, 1, 3);

  // The grid has no spacing of its own, so the rule sits in a small layout whose margins keep it 8
  // px from the row above and 6 px from the row below.
  auto* rule_a = new QVBoxLayout();
  rule_a->setContentsMargins(0, 8, 0, 6);
  rule_a->addWidget(rule(this));
  grid->addLayout(rule_a, 2, 0, 1, LAST_COLUMN + 1);

  // The entry and the box come in as references to the member pointers, so the call itself sets
  // the members that _restore and form_texts use later.
  const auto add_path = [&](const QString& text, int row, QLineEdit*& entry, QCheckBox*& send) {
    add_label(text, row, 0, 0);
    entry = form_entry(this, PATH_CHARS);
    add_entry(entry, row, 1, 3);
    send = form_check(this, QStringLiteral("Send"));
    grid->addLayout(cell(send, 4, 0, 0, 0), row, 4);
  };
  add_path(QStringLiteral("BPM path:"), 3, _bpm_e, _s_bpm);
  add_path(QStringLiteral("Beat path:"), 4, _beat_e, _s_beat);
  add_path(QStringLiteral("Resync path:"), 5, _resync_e, _s_resync);
  // The tracker's state and confidence for receivers; an empty address sends nothing.
  const auto add_report = [&](const QString& text, int row, QLineEdit*& entry) {
    add_label(text, row, 0, 0);
    entry = form_entry(this, PATH_CHARS);
    add_entry(entry, row, 1, 3);
  };
  add_report(QStringLiteral("State path:"), 6, _state_e);
  add_report(QStringLiteral("Conf path:"), 7, _conf_e);
  grid->addLayout(
      cell(form_label(this,
                      QStringLiteral("(empty = off; state: locked / held / free / stopped, "
                                     "confidence 0\u20131)"),
                      theme::FG_DIM),
           0, 0, 0, 3),
      8, 1, 1, LAST_COLUMN);

  auto* rule_b = new QVBoxLayout();
  rule_b->setContentsMargins(0, 6, 0, 8);
  rule_b->addWidget(rule(this));
  grid->addLayout(rule_b, 9, 0, 1, LAST_COLUMN + 1);

  auto* strip = new QHBoxLayout();
  strip->setContentsMargins(0, 0, 0, 0);
  strip->setSpacing(0);
  _bpm_norm = form_check(this, QStringLiteral("Normalize BPM (0\u20131)"));
  // clicked is emitted for a click but not for setChecked, so filling the form does not reach this
  // slot and _restore calls _toggle_norm itself.
  connect(_bpm_norm, &QCheckBox::clicked, this, &TargetEditDialog::_toggle_norm);
  strip->addWidget(_bpm_norm);
  strip->addWidget(form_label(this, QStringLiteral("  min:"), theme::FG_DIM));
  strip->addSpacing(2);
  _norm_min_e = form_entry(this, NORM_CHARS);
  strip->addWidget(_norm_min_e);
  strip->addSpacing(10);
  strip->addWidget(form_label(this, QStringLiteral("max:"), theme::FG_DIM));
  strip->addSpacing(2);
  _norm_max_e = form_entry(this, NORM_CHARS);
  strip->addWidget(_norm_max_e);
  strip->addSpacing(10);
  strip->addWidget(form_label(this, QStringLiteral("(e.g. 20\u2013500)"), theme::FG_DIM));
  strip->addStretch(1);
  // The strip is one cell across the whole grid, so its small entries and hints do not have to
  // line up with the columns above.
  grid->addLayout(strip, 10, 0, 1, LAST_COLUMN + 1);

  // The receiver's own delay, and time-tagged beats for receivers that dispatch by time tag.
  add_label(QStringLiteral("Latency ms:"), 11, 0, 0);
  auto* timing = new QHBoxLayout();
  timing->setContentsMargins(0, 6, 0, 3);
  timing->setSpacing(0);
  _latency_e = form_entry(this, NORM_CHARS);
  timing->addWidget(_latency_e);
  timing->addSpacing(12);
  _timetag = form_check(this, QStringLiteral("Time tag"));
  timing->addWidget(_timetag);
  timing->addSpacing(10);
  timing->addWidget(form_label(
      this, QStringLiteral("(/beat sent this much early; negative = late)"), theme::FG_DIM));
  timing->addStretch(1);
  grid->addLayout(timing, 11, 1, 1, LAST_COLUMN);

  // What /beat carries: lighting desks that step on a rising value need the pulse.
  add_label(QStringLiteral("Beat value:"), 12, 0, 0);
  auto* value_row = new QHBoxLayout();
  value_row->setContentsMargins(0, 3, 0, 3);
  value_row->setSpacing(0);
  _beat_value_cb = new QComboBox(this);
  _beat_value_cb->setFont(theme::font_mono());
  _beat_value_cb->addItems(
      {QStringLiteral("one"), QStringLiteral("bar_beat"), QStringLiteral("pulse")});
  _beat_value_cb->setFixedWidth(form_style::chars_width(theme::font_mono(), BEAT_VALUE_CHARS) +
                                COMBO_EXTRA_PX);
  // Connected after addItems on purpose: the first item added moves the index from -1 to 0 and
  // emits this signal, and _toggle_pulse would then use _pulse_e while it is still null.
  connect(_beat_value_cb, &QComboBox::currentIndexChanged, this, &TargetEditDialog::_toggle_pulse);
  value_row->addWidget(_beat_value_cb);
  value_row->addSpacing(12);
  value_row->addWidget(form_label(this, QStringLiteral("pulse ms:"), theme::FG_DIM));
  value_row->addSpacing(2);
  _pulse_e = form_entry(this, NORM_CHARS);
  value_row->addWidget(_pulse_e);
  value_row->addSpacing(10);
  value_row->addWidget(form_label(
      this, QStringLiteral("(one: 1; bar_beat: 1\u20134; pulse: 1.0, then 0.0)"), theme::FG_DIM));
  value_row->addStretch(1);
  grid->addLayout(value_row, 12, 1, 1, LAST_COLUMN);

  // What OK refused, under the form; takes no room while there is nothing to say.
  _error_lbl = form_label(this, QString(), theme::ACCENT);
  _error_lbl->hide();
  auto* error_row = new QHBoxLayout();
  error_row->setContentsMargins(16, 4, 16, 0);
  error_row->addWidget(_error_lbl);
  root->addLayout(error_row);

  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(16, 8, 16, 12);
  bar->setSpacing(0);
  bar->addStretch(1);
  _ok_btn = new QPushButton(QStringLiteral("OK"), this);
  form_style::style_flat_button(_ok_btn, theme::GREEN, theme::DARK_BG, theme::font_head(), 16, 4);
  connect(_ok_btn, &QPushButton::clicked, this, &TargetEditDialog::_ok);
  bar->addWidget(_ok_btn);
  bar->addSpacing(8);
  _cancel_btn = new QPushButton(QStringLiteral("Cancel"), this);
  form_style::style_flat_button(_cancel_btn, theme::ACCENT2, theme::FG, theme::font_head(), 16, 4);
  connect(_cancel_btn, &QPushButton::clicked, this, &TargetEditDialog::_cancel);
  bar->addWidget(_cancel_btn);
  root->addLayout(bar);

  // Not resizable: the window keeps the size its rows ask for.
  root->setSizeConstraint(QLayout::SetFixedSize);
  // Has to come last, since it writes to the widgets made above and sets the enabled state of the
  // min, max and pulse entries.
  _restore();
}

// The guard is taken before exec because the dialog may be destroyed inside the nested loop; after
// it, no member may be read without testing the guard first. confirmed is reset in the constructor
// and not here, so one dialog serves one run. Closing does not delete the dialog: that is left to
// the caller.
bool TargetEditDialog::run() {
  const QPointer<TargetEditDialog> self(this);
  show();
  raise();
  activateWindow();
  _name_e->setFocus(Qt::ActiveWindowFocusReason);
  exec();
  // The dialog dies with its parent window when the main window closes during the wait.
  return self ? confirmed : false;
}

// Takes the texts as typed, with no trimming or parsing. Disabled entries are read too, so the
// min, max and pulse texts reach check_target_form even when their option is off.
TargetFormTexts TargetEditDialog::form_texts() const {
  TargetFormTexts t;
  t.name = ss(_name_e->text());
  t.protocol = ss(_proto_cb->currentText());
  t.ip = ss(_ip_e->text());
  t.port = ss(_port_e->text());
  t.bpm_path = ss(_bpm_e->text());
  t.beat_path = ss(_beat_e->text());
  t.resync_path = ss(_resync_e->text());
  t.send_bpm = _s_bpm->isChecked();
  t.send_beat = _s_beat->isChecked();
  t.send_resync = _s_resync->isChecked();
  t.bpm_normalize = _bpm_norm->isChecked();
  t.bpm_norm_min = ss(_norm_min_e->text());
  t.bpm_norm_max = ss(_norm_max_e->text());
  t.latency_ms = ss(_latency_e->text());
  t.timetag = _timetag->isChecked();
  t.state_path = ss(_state_e->text());
  t.conf_path = ss(_conf_e->text());
  t.beat_value = ss(_beat_value_cb->currentText());
  t.pulse_ms = ss(_pulse_e->text());
  return t;
}

void TargetEditDialog::_restore() {
  const TargetFormTexts t = target_form_texts(_data);
  _name_e->setText(qs(t.name));
  // A protocol the box does not offer is shown as stored and kept by OK.
  const QString proto = qs(t.protocol);
  // MatchFixedString alone ignores case; with MatchCaseSensitive a stored "TCP" is not found (-1)
  // and becomes a third item next to "udp" and "tcp". Without that item setCurrentText would have
  // no effect, the box would stay on "udp", and OK would write that.
  if (_proto_cb->findText(proto, Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0)
    _proto_cb->addItem(proto);
  _proto_cb->setCurrentText(proto);
  _ip_e->setText(qs(t.ip));
  _port_e->setText(qs(t.port));
  _bpm_e->setText(qs(t.bpm_path));
  _beat_e->setText(qs(t.beat_path));
  _resync_e->setText(qs(t.resync_path));
  _s_bpm->setChecked(t.send_bpm);
  _s_beat->setChecked(t.send_beat);
  _s_resync->setChecked(t.send_resync);
  _bpm_norm->setChecked(t.bpm_normalize);
  _norm_min_e->setText(qs(t.bpm_norm_min));
  _norm_max_e->setText(qs(t.bpm_norm_max));
  _latency_e->setText(qs(t.latency_ms));
  _timetag->setChecked(t.timetag);
  _state_e->setText(qs(t.state_path));
  _conf_e->setText(qs(t.conf_path));
  // The box is not editable, so a text outside its three items is ignored and the current choice
  // stays, which is "one" in a newly built dialog.
  _beat_value_cb->setCurrentText(qs(t.beat_value));
  _pulse_e->setText(qs(t.pulse_ms));
  // Entries show their start, not the end a long text's cursor would scroll to.
  for (QLineEdit* e : {_name_e, _ip_e, _port_e, _bpm_e, _beat_e, _resync_e, _state_e, _conf_e,
                       _norm_min_e, _norm_max_e, _latency_e, _pulse_e})
    e->setCursorPosition(0);
  // Both calls are needed after the values are in. setChecked does not emit clicked, and
  // setCurrentText emits nothing when the index stays the same: for "one" it remains 0, and the
  // pulse entry would be left enabled.
  _toggle_norm();
  _toggle_pulse();
}

// Changes the enabled state and leaves the text alone, so a length typed earlier is still there
// when "pulse" is chosen again. The comparison is by text, so the order of the items may change
// but the word "pulse" must match the list.
void TargetEditDialog::_toggle_pulse() {
  _pulse_e->setEnabled(_beat_value_cb->currentText() == QStringLiteral("pulse"));
}

void TargetEditDialog::_toggle_norm() {
  const bool on = _bpm_norm->isChecked();
  _norm_min_e->setEnabled(on);
  _norm_max_e->setEnabled(on);
}

// A refused form leaves the dialog open and the record untouched, so the user can correct the
// entries and press OK again.
void TargetEditDialog::_ok() {
  const TargetFormTexts t = form_texts();
  const std::vector<TargetField> bad = check_target_form(t);
  const auto refused = [&](TargetField f) { return std::ranges::find(bad, f) != bad.end(); };
  // Each entry is marked or unmarked on every attempt, which takes the mark off one that was
  // corrected since the last. A new TargetField needs its line here and its message below.
  form_style::mark_entry_bad(_ip_e, refused(TargetField::kIp));
  form_style::mark_entry_bad(_port_e, refused(TargetField::kPort));
  form_style::mark_entry_bad(_bpm_e, refused(TargetField::kBpmPath));
  form_style::mark_entry_bad(_beat_e, refused(TargetField::kBeatPath));
  form_style::mark_entry_bad(_resync_e, refused(TargetField::kResyncPath));
  form_style::mark_entry_bad(_norm_min_e, refused(TargetField::kNormMin));
  form_style::mark_entry_bad(_norm_max_e, refused(TargetField::kNormMax));
  form_style::mark_entry_bad(_latency_e, refused(TargetField::kLatency));
  form_style::mark_entry_bad(_state_e, refused(TargetField::kStatePath));
  form_style::mark_entry_bad(_conf_e, refused(TargetField::kConfPath));
  form_style::mark_entry_bad(_pulse_e, refused(TargetField::kPulseMs));
  if (!bad.empty()) {
    QStringList why;
    if (refused(TargetField::kIp)) why << IP_REFUSED;
    if (refused(TargetField::kPort)) why << PORT_REFUSED;
    if (refused(TargetField::kBpmPath)) why << BPM_PATH_REFUSED;
    if (refused(TargetField::kBeatPath)) why << BEAT_PATH_REFUSED;
    if (refused(TargetField::kResyncPath)) why << RESYNC_PATH_REFUSED;
    // A refused bound has two possible reasons, so the texts are parsed again to tell them apart.
    // With min "abc" and max "500", min_number is false and MIN_REFUSED is shown; with "120" in
    // both, both parse and RANGE_EMPTY is shown. That message hangs on kNormMin alone, so it
    // appears once, not once per bound.
    const bool min_number = number_text::parse_real(t.bpm_norm_min).has_value();
    const bool max_number = number_text::parse_real(t.bpm_norm_max).has_value();
    if (refused(TargetField::kNormMin) && !min_number) why << MIN_REFUSED;
    if (refused(TargetField::kNormMax) && !max_number) why << MAX_REFUSED;
    // Both bounds are numbers and still refused: they are equal.
    if (refused(TargetField::kNormMin) && min_number && max_number) why << RANGE_EMPTY;
    if (refused(TargetField::kLatency)) why << LATENCY_REFUSED;
    if (refused(TargetField::kStatePath)) why << STATE_REFUSED;
    if (refused(TargetField::kConfPath)) why << CONF_REFUSED;
    if (refused(TargetField::kPulseMs)) why << PULSE_REFUSED;
    _error_lbl->setText(why.join(QLatin1Char('\n')));
    // The layout's fixed-size constraint follows the size hint, so the window grows to make room
    // for the lines.
    _error_lbl->show();
    return;
  }
  // Removes what an earlier refused attempt left.
  _error_lbl->clear();
  _error_lbl->hide();
  // The record and the flag are set before accept, which hides the dialog and emits its signals,
  // so whatever reacts to the closing finds both up to date.
  write_target_form(t, _data);
  confirmed = true;
  QDialog::accept();
}

// The call must name QDialog: a plain reject() would reach the override below, which calls _cancel
// again, without end.
void TargetEditDialog::_cancel() {
  QDialog::reject();
}

// QDialog calls this virtual for Escape and when the window is closed, so both take the Cancel
// button's path and write nothing to the record.
void TargetEditDialog::reject() {
  _cancel();
}

}  // namespace korvane
