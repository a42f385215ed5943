// LinkOutput: KORVANE leads an Ableton Link session from its metronome. Enabled at START and
// disabled at STOP; every tempo that passes the BPM gate (as shown, after the multiplier) becomes
// the session tempo, and every metronome tick brings the session's beat phase at quantum 4 to the
// tick instant with the tick's bar beat, so the bar's first beat is the session's downbeat and
// peers' bar lines fall on KORVANE's. KORVANE leads: a tempo or phase that a peer sets is
// overwritten at the next tick, never followed.
//
// Threads: every call belongs to the UI thread, which captures and commits the session state
// with Link's application-thread calls. Link's own threads only store the peer count in an
// atomic (peers()), which the UI reads when it redraws; nothing of theirs waits on the UI thread
// or holds it longer than Link's short internal locks.
//
// Clocks: Link counts whole microseconds on a clock of its own. It is made to read the same
// monotonic clock as the program (not the raw hardware clock, which the kernel does not slew and
// which therefore drifts against the program's clock over a long show), and the offset between
// the two readings is still measured once, at the first enable, from bracketed readings.
//
// Phase: each tick sets the session's tempo and takes a phase difference between the session and
// the tick up as a small change of that tempo over the following beats, so that a peer's beat
// intervals change by at most GLIDE_MAX_STEP_SECS from one beat to the next, with either beat
// clock. With the standard clock the session runs at the shown tempo, whose ticks lie on whole-ms
// periods: the sub-ms drift of that rounding is put right at each tick as it comes. With the
// precise clock it runs at the tick's exact period. The session is
// forced onto the tick only at the first tick of a run, at RESYNC, after a peer changed the tempo
// and when it lies more than FORCE_BEATS off.
//
// Start/stop: start/stop sync is on; the session plays from the first tick after an enable (at
// that tick's time) and stops at disable. Link stays in the session for LEAVE_MS after the stop
// (with UI timers to wait on) so the stop reaches the peers before KORVANE leaves.
//
// Nothing is created or sent before the first enable: the Link instance and its threads come
// with it, and discovery runs only while enabled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/beat/ui_timer.h"
#include "core/clock.h"

namespace korvane {

// The program's clock (seconds) against Link's (whole microseconds): link = program + offset.
struct LinkClockMap {
  double offset_secs = 0.0;

  std::int64_t to_link_micros(double program_secs) const;
  double to_program_secs(std::int64_t link_micros) const;

  // Reads the program's clock, Link's and the program's again, `rounds` times, and keeps the
  // round with the narrowest bracket, taking Link's reading to lie at its middle: a preemption
  // between two readings widens its bracket and so loses its round.
  static LinkClockMap measure(const Clock& program,
                              const std::function<std::int64_t()>& link_micros, int rounds = 16);
};

// The session beat nearest `current_beat` whose phase at `quantum` is `bar_beat`: forcing that
// beat moves the timeline by less than half a bar and keeps the beat count continuous for peers.
double aligned_beat(double current_beat, int bar_beat, double quantum);

// The share of a beat by which the session should run ahead (or, negative, behind) of the beat
// clock over the coming beat, to take up `behind` beats (positive: the session lags): as much
// as still leaves room to come back to none with the share falling by `step` a beat.
double glide_share(double behind, double step);

// The main window's peer count: "Link: 0 peers", "Link: 1 peer", "Link: 2 peers".
std::string link_peers_text(std::size_t peers);

class LinkOutput {
 public:
  static constexpr double QUANTUM = 4.0;        // one bar of the bar indicator
  static constexpr double INITIAL_BPM = 120.0;  // Link's tempo until the first one passes the gate
  // The glide: the largest change of a session beat's length against the one before, and the
  // difference beyond which the session is forced onto the tick instead.
  static constexpr double GLIDE_MAX_STEP_SECS = 0.0015;
  static constexpr double FORCE_BEATS = 0.25;
  // A larger move of the beat clock's period is a new tempo, taken at once.
  static constexpr double GLIDE_TEMPO_MOVE = 0.02;
  // A difference this small (beyond the tick grid's rounding) is put right at once at the tick:
  // no peer hears it, and a glide would only trail it.
  static constexpr double SNAP_SECS = 0.0001;
  // A session tempo further than this share from the one set last was set by a peer.
  static constexpr double PEER_TEMPO_SHARE = 1e-4;
  // How long Link stays in the session after the stop: longer than Link's least interval between
  // two broadcasts of the session state (50 ms).
  static constexpr int LEAVE_MS = 150;

  // `clock` is the program's clock, which the metronome's tick times are on; `timers` (optional,
  // outliving this) time the leave after a stop, which is otherwise at once.
  explicit LinkOutput(Clock clock, UiTimers* timers = nullptr);
  ~LinkOutput();
  LinkOutput(const LinkOutput&) = delete;
  LinkOutput& operator=(const LinkOutput&) = delete;

  void enable();   // START with the setting on
  void disable();  // STOP; the tempo is forgotten, as the shown one is
  bool enabled() const { return enabled_; }
  // Whether the session runs at the precise beat clock's periods (START, before the first tick).
  void set_precise(bool on) { precise_ = on; }
  bool precise() const { return precise_; }

  // A tempo that passed the gate, as shown; kept while disabled. Before the first tick it is
  // the session's at once, after it from the next tick on (where the metronome takes it too).
  void set_tempo(double bpm);
  // A metronome tick at `tick_time` (the program's clock) that made bar beat `bar_beat` (0..3);
  // `period_secs` is the beat clock's period then (the precise clock's is the session tempo).
  void beat_ticked(double tick_time, int bar_beat, double period_secs = 0.0);
  // RESYNC made the tick at `tick_time` the bar's first beat.
  void bar_resynced(double tick_time);

  // The peer count Link last reported (0 while disabled); Link's thread hands it over through an
  // atomic, so the UI may read it on every redraw.
  std::size_t peers() const;
  // Whether KORVANE has set the session playing (from the first tick after enable until disable).
  bool playing() const { return playing_; }
  // The mapping measured at the first enable; offset 0 before.
  const LinkClockMap& clock_map() const { return map_; }

 private:
  // The session's period when in phase with a tick of `tick_period`.
  double session_period(double tick_period) const;
  void glide(double tick_time, int bar_beat, double tick_period);
  void leave();

  struct Impl;
  Clock clock_;
  UiTimers* timers_;
  std::unique_ptr<Impl> impl_;  // from the first enable
  LinkClockMap map_;
  bool enabled_ = false;
  double tempo_ = 0.0;  // the last tempo through the gate; 0 = none since START
  bool precise_ = false;
  // The glide since the last forced tick: the session's period, the length of a session beat
  // set at the last tick, and the tick grid's rounding then (the tick period's difference from
  // the session's); period 0 = the next tick forces.
  double glide_period_ = 0.0;
  double glide_beat_secs_ = 0.0;
  double grid_secs_ = 0.0;
  double tick_period_ = 0.0;  // the last tick's, which RESYNC's forced tick keeps
  // When the session crossed the last tick's beat, and the beat interval a peer saw before it
  // (0 = none since a forced tick): a return onto the tick waits while it would step further.
  double crossing_ = 0.0;
  double seen_beat_secs_ = 0.0;
  // Start/stop: set playing since the enable, at a peer count that a later join may exceed (a
  // peer that joins is not always handed the state, so the next tick gives it again); the
  // pending leave.
  bool playing_ = false;
  std::size_t playing_peers_ = 0;
  UiTimers::Id leave_timer_ = 0;
};

}  // namespace korvane
