// LinkOutput: KORVANE leads an Ableton Link session from its metronome. Enabled at START and
// disabled at STOP; every tempo that passes the BPM gate (as shown, after the multiplier) becomes
// the session tempo, and every metronome tick puts the session's beat phase at quantum 4 on the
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
// The precise beat clock (set_precise) moves the session differently: each tick sets the tempo of
// the tick's exact period, and a phase difference between the session and the tick is taken up
// as a small change of that tempo over the following beats, so that a peer's beat intervals
// change by at most GLIDE_MAX_STEP_SECS from one beat to the next; the session is forced onto the
// tick only at the first tick of a run, at RESYNC and when it lies more than FORCE_BEATS off.
//
// Nothing is created or sent before the first enable: the Link instance and its threads come
// with it, and discovery runs only while enabled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  // The precise clock's glide: the largest change of a session beat's length against the one
  // before, and the difference beyond which the session is forced onto the tick instead.
  static constexpr double GLIDE_MAX_STEP_SECS = 0.0015;
  static constexpr double FORCE_BEATS = 0.25;
  // A larger move of the beat clock's period is a new tempo, taken at once.
  static constexpr double GLIDE_TEMPO_MOVE = 0.02;

  // `clock` is the program's clock, which the metronome's tick times are on.
  explicit LinkOutput(Clock clock);
  ~LinkOutput();
  LinkOutput(const LinkOutput&) = delete;
  LinkOutput& operator=(const LinkOutput&) = delete;

  void enable();   // START with the setting on
  void disable();  // STOP; the tempo is forgotten, as the shown one is
  bool enabled() const { return enabled_; }
  // The precise beat clock's way of leading (START, before the first tick).
  void set_precise(bool on) { precise_ = on; }
  bool precise() const { return precise_; }

  // A tempo that passed the gate, as shown; kept while disabled and applied at the next tick.
  void set_tempo(double bpm);
  // A metronome tick at `tick_time` (the program's clock) that made bar beat `bar_beat` (0..3);
  // `period_secs` is the beat clock's period then, which the precise way of leading follows.
  void beat_ticked(double tick_time, int bar_beat, double period_secs = 0.0);
  // RESYNC made the tick at `tick_time` the bar's first beat.
  void bar_resynced(double tick_time);

  // The peer count Link last reported (0 while disabled); Link's thread hands it over through an
  // atomic, so the UI may read it on every redraw.
  std::size_t peers() const;
  // The mapping measured at the first enable; offset 0 before.
  const LinkClockMap& clock_map() const { return map_; }

 private:
  void align(double tick_time, int bar_beat);
  void glide(double tick_time, int bar_beat, double period_secs);

  struct Impl;
  Clock clock_;
  std::unique_ptr<Impl> impl_;  // from the first enable
  LinkClockMap map_;
  bool enabled_ = false;
  double tempo_ = 0.0;  // the last tempo through the gate; 0 = none since START
  bool precise_ = false;
  // The precise clock's glide since the last forced tick: the beat clock's period and the length
  // of a session beat set at the last tick; 0 = the next tick forces.
  double glide_period_ = 0.0;
  double glide_beat_secs_ = 0.0;
};

}  // namespace korvane
