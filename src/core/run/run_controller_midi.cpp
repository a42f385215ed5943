// The run controller's share of the operator's MIDI controller: the input, its messages drained
// in the poll pass, and the commands they press.
#include "core/run/run_controller.h"

namespace korvane {

void RunController::update_midi_controls() {
  if (env_.offline) return;
  const MidiControls controls =
      cfg_.midi_controls ? parse_midi_controls(*cfg_.midi_controls) : MidiControls{};
  // The same mappings keep the CCs' last values: a knob left up does not press again.
  if (controls != midi_matcher_.controls()) midi_matcher_.set(controls);
  // A Learn keeps the port it listens on until it ends.
  if (!midi_listener_) open_midi_controls(controls.port);
}

void RunController::open_midi_controls(const std::string& port) {
  // An input that lost its server is opened anew, as the clock output is at START.
  if (midi_in_ && port == midi_in_port_ && midi_in_->lost().empty()) return;
  midi_in_.reset();
  midi_in_port_.clear();
  midi_in_loss_said_ = false;
  if (port.empty()) return;
  MidiInputOpenResult opened = env_.open_midi_in(port, [q = ui_queue_] { q->hurry(); });
  if (!opened.input) {
    log::event("MIDI controls off: ", opened.error);
    set_status_transient("MIDI controls off \u2014 " + opened.error);
    return;
  }
  midi_in_ = std::move(opened.input);
  midi_in_port_ = port;
  log::event("MIDI controls on \u201c", port, "\u201d");
}

void RunController::listen_midi_controls(const std::string& port,
                                         std::function<void(const MidiInMessage&)> listener) {
  midi_listener_ = std::move(listener);
  open_midi_controls(port);
}

void RunController::end_midi_listen() {
  midi_listener_ = nullptr;
  update_midi_controls();
}

void RunController::drain_midi_controls() {
  if (!midi_in_) return;
  if (!midi_in_loss_said_) {
    if (const std::string lost = midi_in_->lost(); !lost.empty()) {
      midi_in_loss_said_ = true;
      log::event("MIDI controls off: ", lost);
      set_status_transient("MIDI controls off \u2014 " + lost);
      return;
    }
  }
  while (midi_in_) {
    const std::optional<MidiInMessage> m = midi_in_->next();
    if (!m) break;
    if (midi_listener_) {
      // A copy: the listener may end the listening (and so itself).
      const auto listener = midi_listener_;
      listener(*m);
    } else if (const std::optional<MidiAction> a = midi_matcher_.press(*m)) {
      press(*a);
    }
    if (shut_down_) return;
  }
}

void RunController::press(MidiAction a) {
  switch (a) {
    case MidiAction::kTap: tap(); break;
    case MidiAction::kResync: resync(); break;
    case MidiAction::kLock: lock(); break;
    case MidiAction::kMul2: mul2(); break;
    case MidiAction::kDiv2: div2(); break;
    case MidiAction::kStartStop: toggle(); break;
  }
}

}  // namespace korvane
