// MidiClockSchedule: when the MIDI clock sends what, as plain arithmetic on the program's one
// clock, so tests can drive it in simulated time. The metronome's ticks (numbered from 1 in each
// run) are the clock's anchors: every 24th clock message falls on a tick, the first one after a
// run starts and the downbeat after a RESYNC carry a Start, and STOP sends a Stop.
//
// Between ticks the clock counts down to the next tick: each interval is the time left to that
// tick over the messages left, limited to GLIDE_MAX_STEP of the interval before it. So a new
// tempo glides in over a few intervals instead of stepping, and a phase correction of the
// metronome is spread over the following messages; what a limited step leaves over is taken up
// by the next beat. No allocation, no lock, no clock reads: the clock thread feeds it commands
// and asks for the next deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvane {

inline constexpr std::uint8_t MIDI_CLOCK_BYTE = 0xF8;
inline constexpr std::uint8_t MIDI_START_BYTE = 0xFA;
inline constexpr std::uint8_t MIDI_STOP_BYTE = 0xFC;

// What the UI thread tells the clock thread; trivially copyable for the lock-free queue.
struct MidiClockCommand {
  enum class Kind : std::uint8_t {
    kRunStart,  // START: a Start at the first tick from now on
    kRunStop,   // STOP: a Stop at once (when a Start was sent), then silence
    kNextTick,  // tick `tick` is due at `time`; the beat runs at `period_secs`
    kResync,    // tick `tick` (at `time`, already past) was made the bar's first beat
  };
  Kind kind = Kind::kRunStart;
  std::uint64_t tick = 0;
  double time = 0.0;
  double period_secs = 0.0;
};

class MidiClockSchedule {
 public:
  static constexpr int PULSES_PER_BEAT = 24;
  static constexpr int BEATS_PER_BAR = 4;
  // Largest change of one interval against the one before, as a share of it.
  static constexpr double GLIDE_MAX_STEP = 0.03;
  static constexpr double MIN_INTERVAL_SECS = 0.002;    // 1250 BPM; no tempo gets near
  static constexpr double MAX_INTERVAL_SECS = 0.25;     // 10 BPM
  static constexpr std::size_t MAX_BYTES_PER_STEP = 2;  // a Start and its clock

  void apply(const MidiClockCommand& c);

  // When the next message is due: none while stopped or before the first tick is known;
  // a time at or before any clock reading when a Stop waits.
  std::optional<double> next_deadline() const;
  // The messages due at next_deadline(), one byte each, written to `out`; returns how many.
  // Call it once the deadline has come.
  std::size_t take(std::uint8_t (&out)[MAX_BYTES_PER_STEP]);

  // For tests and the clock's own checks.
  bool running() const { return running_; }
  bool started() const { return started_; }
  std::uint64_t target_tick() const { return target_tick_; }
  int pulses_left() const { return pulses_left_; }
  double interval_secs() const { return interval_; }

 private:
  double planned_next() const;
  int pulses_fitting(double until) const;

  bool running_ = false;
  bool started_ = false;  // a Start went out this run
  bool stop_pending_ = false;
  bool have_target_ = false;
  std::uint64_t target_tick_ = 1;  // the tick the clock counts down to
  double target_time_ = 0.0;
  std::optional<double> following_time_;  // of target_tick_ + 1, once the metronome set it
  std::uint64_t start_at_tick_ = 1;       // the tick whose clock message follows a Start
  int pulses_left_ = 1;                   // to the target tick's message, that one included
  double last_time_ = 0.0;                // deadline of the message sent last
  double interval_ = 0.0;                 // the interval that led to it
  double period_ = 0.5;
  double next_deadline_ = 0.0;
};

}  // namespace korvane
