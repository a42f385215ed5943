// KORVANEApp: the tracker's state for receivers.
#include "ui/korvane_app.h"

namespace korvane {

void KORVANEApp::_report_tracker_state() {
  _state_report.offer(tracker_state(*_tempo, _env.clock(), _monitor->auto_locked.load(), _running));
}

void KORVANEApp::_send_tracker_state(TrackerState state) {
  // Before the first START there is no sender; that START says the state anyway.
  if (_sender) _sender->send_state(tracker_state_text(state));
}

}  // namespace korvane
