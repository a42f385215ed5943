// The settings window's MIDI clock row in its " Sync " section: the clock's output port.
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>

#include "ui/form_style.h"
#include "ui/korvane_app.h"
#include "ui/settings_window.h"
#include "ui/settings_window_parts.h"
#include "ui/theme.h"

namespace korvane {
namespace {

constexpr int MIDI_PORT_CHARS = 44;  // as wide as the device box above

}  // namespace

// Adds the label and an empty box in row 0 of the caller's grid, using two columns from
// first_column on. _restore_sync fills the box, so it has to run after this.
void SettingsWindow::_add_midi_clock_row(QGroupBox* section, QGridLayout* grid, int first_column) {
  grid->addLayout(
      settings_parts::cell(settings_parts::make_label(section, QStringLiteral("MIDI clock:")), 24,
                           0, 0, 0),
      0, first_column);
  _midi_port_cb = new QComboBox(section);
  _midi_port_cb->setEditable(false);
  _midi_port_cb->setFont(theme::font_label());
  _midi_port_cb->setFixedWidth(form_style::chars_width(_midi_port_cb->font(), MIDI_PORT_CHARS) +
                               settings_parts::COMBO_ARROW_PX);
  grid->addLayout(settings_parts::cell(_midi_port_cb, 8, 0, 0, 0), 0, first_column + 1);
}

void SettingsWindow::_restore_sync() {
  const std::optional<std::string>& saved = _app->config().midi_clock_port;
  _midi_choices = midi_port_choices(_app->environment().list_midi_ports(), saved);
  _midi_port_cb->clear();
  // The box gets one row per choice in the same order, so a row number is also an index into
  // _midi_choices. _save_sync relies on this: do not sort or filter one without the other.
  for (const MidiPortChoice& c : _midi_choices) {
    _midi_port_cb->addItem(QString::fromStdString(c.text));
  }
  _midi_port_cb->setCurrentIndex(static_cast<int>(saved_midi_choice(_midi_choices, saved)));
}

void SettingsWindow::_save_sync(Config& cfg) const {
  const int i = _midi_port_cb->currentIndex();
  // An empty box reports index -1. In that case cfg keeps the port it already has.
  if (i < 0 || static_cast<std::size_t>(i) >= _midi_choices.size()) return;
  assign_midi_clock_port(_midi_choices[static_cast<std::size_t>(i)].value, cfg);
}

}  // namespace korvane
