// The tracker's state as receivers see it: one word that says what sets the tempo now, derived
// from the tempo control's own state, and the rule that reports it only when it changes.
//
//   "locked"   the manual LOCK holds the tempo (until its deadline, when it has one), or the
//              auto-lock does because the analysis's confidence is low;
//   "held"     a tap tempo holds it (until the tap hold's deadline, or STOP when it has none);
//   "free"     detection drives it; a ×2/÷2 multiplier scales it and changes nothing here;
//   "stopped"  no run.
// A manual lock counts before a tap hold (tapping while locked changes the tempo, and the lock
// still holds it after the tap hold ends), and a tap hold before the auto-lock (the tempo control
// does not look at the auto-lock while a tap holds). A deadline ends its hold at once: the next
// detected value passes, though the LOCK button keeps its look until that value arrives.
//
// No Qt, UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/beat/tempo_control.h"

namespace korvane {

enum class TrackerState { kLocked, kHeld, kFree, kStopped };

inline constexpr std::string_view TRACKER_STATE_LOCKED = "locked";
inline constexpr std::string_view TRACKER_STATE_HELD = "held";
inline constexpr std::string_view TRACKER_STATE_FREE = "free";
inline constexpr std::string_view TRACKER_STATE_STOPPED = "stopped";

std::string_view tracker_state_text(TrackerState state);

// The state at `now`, with `auto_locked` the analysis's flag as read now.
TrackerState tracker_state(const TempoControl& tempo, double now, bool auto_locked, bool running);

// Passes a state on only when it differs from the last one passed on. The controller offers the
// state after every operation that may change it and on every poll pass (deadlines and the
// auto-lock change without an operation). Every START sends it, as the state leaves "stopped",
// so a receiver that joined during a run learns the state at the next START at the latest.
class TrackerStateReport {
 public:
  using Sink = std::function<void(TrackerState)>;
  explicit TrackerStateReport(Sink sink) : sink_(std::move(sink)) {}

  void offer(TrackerState state);

 private:
  Sink sink_;
  std::optional<TrackerState> last_;
};

}  // namespace korvane
