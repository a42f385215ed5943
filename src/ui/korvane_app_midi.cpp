// The controller's MIDI clock: opened at START on the port the settings name, kept across STOP
// (others' connections to a virtual port survive it), replaced when the setting changes, when its
// MIDI server went away, or when the port it was connected to went away.
#include "ui/korvane_app.h"

namespace korvane {

void KORVANEApp::_start_midi_clock() {
  const std::string port = _cfg.midi_clock_port.value_or("");
  if (_midi_clock && (port != _midi_clock_port || !_midi_clock->ready_for_run())) {
    _midi_clock.reset();
    _midi_clock_port.clear();
  }
  if (port.empty()) return;
  if (!_midi_clock) {
    // A port that cannot be opened is said once, for this START; the run goes on without it
    // and the next START tries again.
    MidiOpenResult opened = _env.open_midi(port);
    if (!opened.output) {
      _set_status_transient(QStringLiteral("MIDI clock off \u2014 ") +
                            QString::fromStdString(opened.error));
      return;
    }
    _midi_clock = std::make_unique<MidiClock>(std::move(opened.output));
    _midi_clock_port = port;
    _midi_clock_loss_said = false;
  }
  _midi_clock->run_started();
}

void KORVANEApp::_check_midi_clock() {
  if (!_midi_clock || _midi_clock_loss_said) return;
  const std::string lost = _midi_clock->output_lost();
  if (lost.empty()) return;
  // Said once; the next START opens the port again, or says why it cannot.
  _midi_clock_loss_said = true;
  _set_status_transient(QStringLiteral("MIDI clock off \u2014 ") + QString::fromStdString(lost));
}

}  // namespace korvane
