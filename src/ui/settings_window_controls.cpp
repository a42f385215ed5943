// The settings window's MIDI controller rows in its " Sync " section: the controller's input
// port, and for TAP, RESYNC, LOCK, ×2, ÷2 and START/STOP the note or CC that presses it, each
// with "Learn" (the next message of the port) and "✕" (unmapped). The mapping rules are
// core/sync/midi_controls.h's; the messages come through the run controller's poll pass.
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>

#include "ui/form_style.h"
#include "ui/korvane_app.h"
#include "ui/settings_window.h"
#include "ui/settings_window_parts.h"
#include "ui/theme.h"

namespace korvane {
namespace {

constexpr int PORT_CHARS = 44;     // as wide as the clock's port box
constexpr int MAPPING_CHARS = 13;  // "Note 127 ch 16"
// Each action takes four grid columns (name, mapping, learn button, clear button), so a row of
// three actions fills columns 0 to 11.
constexpr int ACTIONS_PER_ROW = 3;

const QString LEARN_TEXT = QStringLiteral("Learn");
const QString LEARNING_TEXT = QStringLiteral("Press a pad\u2026");
const QString UNMAPPED_TEXT = QStringLiteral("\u2014");

}  // namespace

// Builds the widgets only. The port list and the mappings are filled in by _restore_controls(),
// and from then on _show_controls() redraws the rows from _controls after each change.
void SettingsWindow::_add_controls_rows(QGroupBox* section, QGridLayout* grid, int first_row) {
  grid->addWidget(settings_parts::make_label(section, QStringLiteral("MIDI controls:")), first_row,
                  0, Qt::AlignLeft);
  _controls_port_cb = new QComboBox(section);
  _controls_port_cb->setEditable(false);
  _controls_port_cb->setFont(theme::font_label());
  _controls_port_cb->setFixedWidth(form_style::chars_width(_controls_port_cb->font(), PORT_CHARS) +
                                   settings_parts::COMBO_ARROW_PX);
  // _cancel_learn() redraws only if a Learn was waiting, so _show_controls() is called here as
  // well; otherwise an ordinary port change would not show, hide or enable the rows.
  connect(_controls_port_cb, &QComboBox::currentIndexChanged, this, [this] {
    // A Learn listens on the port it began with.
    _cancel_learn();
    _show_controls();
  });
  grid->addLayout(settings_parts::cell(_controls_port_cb, 8, 0, 0, 0), first_row, 1, 1, 2);

  // The actions show while a port is chosen: without one there is nothing to learn from, and a
  // short screen keeps the room.
  _controls_box = new QWidget(section);
  auto* actions = new QGridLayout(_controls_box);
  actions->setContentsMargins(0, 2, 0, 0);
  actions->setHorizontalSpacing(6);
  actions->setVerticalSpacing(4);
  for (std::size_t i = 0; i < MIDI_ACTION_COUNT; ++i) {
    const MidiAction a = MIDI_ACTIONS[i];
    const int row = static_cast<int>(i) / ACTIONS_PER_ROW;
    // Evaluated left to right: for i = 4 the row is 4 / 3 = 1 and the column is (4 % 3) * 4 = 4,
    // the start of the second group.
    const int col = static_cast<int>(i) % ACTIONS_PER_ROW * 4;
    actions->addWidget(
        settings_parts::make_label(_controls_box, QString::fromUtf8(midi_action_label(a).data(),
                                                              static_cast<int>(
                                                                  midi_action_label(a).size()))),
        row, col, Qt::AlignLeft);
    _control_lbl[i] = settings_parts::make_label(_controls_box, UNMAPPED_TEXT);
    _control_lbl[i]->setFixedWidth(
        form_style::chars_width(_control_lbl[i]->font(), MAPPING_CHARS));
    actions->addWidget(_control_lbl[i], row, col + 1);
    _learn_btn[i] = settings_parts::make_button(_controls_box, LEARN_TEXT, theme::ACCENT2, theme::FG,
                                                theme::font_label(), 6, 2);
    _learn_btn[i]->setToolTip(QStringLiteral("Press, then the pad or knob"));
    connect(_learn_btn[i], &QPushButton::clicked, this, [this, a] { _learn_control(a); });
    actions->addWidget(_learn_btn[i], row, col + 2);
    _clear_control_btn[i] = settings_parts::make_button(_controls_box, QStringLiteral("\u2715"),
                                                        theme::ACCENT2, theme::FG,
                                                        theme::font_label(), 6, 2);
    _clear_control_btn[i]->setToolTip(QStringLiteral("No MIDI for this action"));
    connect(_clear_control_btn[i], &QPushButton::clicked, this, [this, a] { _clear_control(a); });
    actions->addWidget(_clear_control_btn[i], row, col + 3);
  }
  // The empty column 12, past the last button, takes the spare width, so the groups stay packed to
  // the left.
  actions->setColumnStretch(ACTIONS_PER_ROW * 4, 1);
  grid->addWidget(_controls_box, first_row + 1, 0, 1, 4);
}

// Loads the working mappings from the live config and rebuilds the port box around them. A waiting
// Learn is ended first, so that a late message cannot alter the mappings just restored.
void SettingsWindow::_restore_controls() {
  _cancel_learn();
  _controls = _app->config().midi_controls ? parse_midi_controls(*_app->config().midi_controls)
                                           : MidiControls{};
  const std::optional<std::string> saved =
      _controls.port.empty() ? std::nullopt : std::optional<std::string>(_controls.port);
  _controls_choices = midi_port_choices(_app->environment().list_midi_in_ports(), saved);
  {
    // clear(), addItem() and setCurrentIndex() can each emit currentIndexChanged, which would
    // redraw the rows against a half-filled box. Signals stay blocked until this scope ends, and
    // one _show_controls() follows.
    const QSignalBlocker quiet(_controls_port_cb);
    _controls_port_cb->clear();
    for (const MidiPortChoice& c : _controls_choices) {
      _controls_port_cb->addItem(QString::fromStdString(c.text));
    }
    _controls_port_cb->setCurrentIndex(
        static_cast<int>(saved_midi_choice(_controls_choices, saved)));
  }
  _show_controls();
}

// Works on a copy because the port in _controls is still the one from the last restore; the
// operator's current pick is only in the box. With nothing selected (index -1) the port is written
// as empty.
void SettingsWindow::_save_controls(Config& cfg) const {
  MidiControls controls = _controls;
  const int i = _controls_port_cb->currentIndex();
  controls.port = i >= 0 && static_cast<std::size_t>(i) < _controls_choices.size()
                      ? _controls_choices[static_cast<std::size_t>(i)].value
                      : std::string();
  const bool nothing = controls.port.empty() &&
                       std::ranges::none_of(controls.actions, [](const auto& t) { return t.has_value(); });
  // A record without the key keeps it absent while nothing is mapped.
  if (nothing && !cfg.midi_controls) return;
  // Starts from the object already in the config, if there is one. An existing key is therefore
  // rewritten even when everything was cleared, so old mappings do not linger.
  json::Object key = cfg.midi_controls.value_or(json::Object());
  write_midi_controls(controls, key);
  cfg.midi_controls = std::move(key);
}

void SettingsWindow::_show_controls() {
  const int port = _controls_port_cb->currentIndex();
  // Index 0 counts as no port, and so does -1, an empty selection; only entries from 1 up enable
  // learning.
  const bool has_port = port > 0 && static_cast<std::size_t>(port) < _controls_choices.size();
  for (std::size_t i = 0; i < MIDI_ACTION_COUNT; ++i) {
    const std::optional<MidiTrigger>& t = _controls.actions[i];
    _control_lbl[i]->setText(t ? QString::fromStdString(midi_trigger_text(*t)) : UNMAPPED_TEXT);
    // When no Learn is waiting the optional is empty and equals no action, so every button reads
    // as idle.
    const bool learning = _learn.waiting() == MIDI_ACTIONS[i];
    _learn_btn[i]->setText(learning ? LEARNING_TEXT : LEARN_TEXT);
    _learn_btn[i]->setEnabled(has_port);
    _clear_control_btn[i]->setEnabled(t.has_value());
  }
  // isVisibleTo() answers for the box even while the window itself is still hidden, where
  // isVisible() would always be false. The window is refitted only when the box really appears or
  // disappears.
  if (_controls_box->isVisibleTo(this) != has_port) {
    _controls_box->setVisible(has_port);
    _fit_to_screen();
  }
}

void SettingsWindow::_learn_control(MidiAction a) {
  if (_learn.waiting() == a) {
    _cancel_learn();
    return;
  }
  const int i = _controls_port_cb->currentIndex();
  if (i <= 0 || static_cast<std::size_t>(i) >= _controls_choices.size()) return;
  _learn.begin(a);
  // The callback holds a bare pointer to this window, so listening must end before the window is
  // destroyed.
  _app->controller().listen_midi_controls(_controls_choices[static_cast<std::size_t>(i)].value,
                                          [this](const MidiInMessage& m) {
                                            _on_control_message(m);
                                          });
  // Success is judged by whether the controller now has an input; a null pointer means the Learn
  // is undone and the operator is told.
  const MidiInput* in = _app->controller().midi_input();
  if (!in) {
    // The port did not open: the status line of the main window says why.
    _learn.cancel();
    _app->controller().end_midi_listen();
    _show_message(QStringLiteral("The MIDI port did not open: ") + _app->status_line());
  }
  _show_controls();
}

// A message that offer() turns down leaves the Learn waiting and the port listening. Once one is
// accepted, listening ends and the rows are redrawn.
void SettingsWindow::_on_control_message(const MidiInMessage& m) {
  if (!_learn.offer(m, _controls)) return;
  _app->controller().end_midi_listen();
  _show_controls();
}

void SettingsWindow::_cancel_learn() {
  // Read before cancel(), which ends the wait. Without a waiting Learn the controller is left
  // alone, so this can be called at any time.
  const bool was = _learn.waiting().has_value();
  _learn.cancel();
  if (!was) return;
  _app->controller().end_midi_listen();
  // The labels are null until _add_controls_rows() has made them, and _show_controls() uses them
  // unchecked.
  if (_control_lbl[0]) _show_controls();
}

void SettingsWindow::_clear_control(MidiAction a) {
  // A Learn waiting for this same action is ended first, or the next message could map it again
  // straight after the clear. A Learn for another action goes on.
  if (_learn.waiting() == a) _cancel_learn();
  _controls.of(a).reset();
  _show_controls();
}

}  // namespace korvane
