/*
 * Reduces the tempo control's holds to one state by testing them in order of precedence, gives its
 * word, and forwards only changes to the sink.
 */
#include "core/beat/tracker_state.h"

namespace korvane {

std::string_view tracker_state_text(TrackerState state) {
  switch (state) {
    case TrackerState::kLocked:
      return TRACKER_STATE_LOCKED;
    case TrackerState::kHeld:
      return TRACKER_STATE_HELD;
    case TrackerState::kFree:
      return TRACKER_STATE_FREE;
    case TrackerState::kStopped:
      break;
  }
  return TRACKER_STATE_STOPPED;
}

TrackerState tracker_state(const TempoControl& tempo, double now, bool auto_locked, bool running) {
  if (!running) return TrackerState::kStopped;
  // The same tests as the BPM gate's, with its deadlines taken at `now`.
  const bool manual_lock =
      tempo.bpm_locked() && (tempo.lock_until() <= 0.0 || now < tempo.lock_until());
  if (manual_lock) return TrackerState::kLocked;
  // A tap hold without expiry is infinity, so this stays true until STOP zeroes it.
  if (now < tempo.tap_lock_until()) return TrackerState::kHeld;
  if (auto_locked) return TrackerState::kLocked;
  return TrackerState::kFree;
}

void TrackerStateReport::offer(TrackerState state) {
  if (last_ == state) return;
  // Stored before the sink runs, so a sink that offers the same state again does not recurse.
  last_ = state;
  if (sink_) sink_(state);
}

}  // namespace korvane
