#include "core/sync/midi_clock_schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

void MidiClockSchedule::apply(const MidiClockCommand& c) {
  using Kind = MidiClockCommand::Kind;
  switch (c.kind) {
    case Kind::kRunStart: {
      // A Stop of the run before may still be waiting: it goes out first.
      const bool stop = stop_pending_;
      *this = MidiClockSchedule{};
      stop_pending_ = stop;
      running_ = true;
      return;
    }
    case Kind::kRunStop:
      if (started_) stop_pending_ = true;
      running_ = false;
      started_ = false;
      have_target_ = false;
      return;
    case Kind::kNextTick:
      if (!running_ || !(c.period_secs > 0.0) || !std::isfinite(c.time)) return;
      period_ = c.period_secs;
      if (!started_) {
        // The first message (a Start and its clock) waits for its tick; earlier ones are
        // before a RESYNC's downbeat.
        if (c.tick < target_tick_) return;
        // The metronome's timer may fire up to a millisecond before its ideal time, so the
        // tick after the awaited one can be known before the awaited one's Start went out.
        if (have_target_ && c.tick == target_tick_ + 1) {
          following_time_ = c.time;
          return;
        }
        following_time_.reset();
        target_tick_ = c.tick;
        target_time_ = c.time;
        have_target_ = true;
        pulses_left_ = 1;
        next_deadline_ = c.time;
        return;
      }
      if (c.tick == target_tick_) {
        target_time_ = c.time;  // a phase correction, or the tick as extrapolated
      } else if (c.tick == target_tick_ + 1) {
        following_time_ = c.time;
      } else if (c.tick > target_tick_ + 1) {
        // This thread fell more than a beat behind: count to the metronome's tick afresh.
        target_tick_ = c.tick;
        target_time_ = c.time;
        following_time_.reset();
        pulses_left_ = pulses_fitting(c.time);
      } else {
        return;  // a tick this clock has passed
      }
      next_deadline_ = planned_next();
      return;
    case Kind::kResync:
      if (!running_) return;
      start_at_tick_ = c.tick + BEATS_PER_BAR;
      if (!started_) {
        target_tick_ = start_at_tick_;
        have_target_ = false;
        following_time_.reset();
        return;
      }
      if (target_tick_ <= c.tick) {
        // The tick counted down to was replaced by the RESYNC's; head for the one after it.
        const double next =
            following_time_ && target_tick_ == c.tick ? *following_time_ : c.time + period_;
        target_tick_ = c.tick + 1;
        target_time_ = next;
        following_time_.reset();
        pulses_left_ = pulses_fitting(next);
        next_deadline_ = planned_next();
      }
      return;
  }
}

std::optional<double> MidiClockSchedule::next_deadline() const {
  if (stop_pending_) return -std::numeric_limits<double>::infinity();
  if (!running_ || (!started_ && !have_target_)) return std::nullopt;
  return next_deadline_;
}

std::size_t MidiClockSchedule::take(std::uint8_t (&out)[MAX_BYTES_PER_STEP]) {
  if (stop_pending_) {
    out[0] = MIDI_STOP_BYTE;
    stop_pending_ = false;
    return 1;
  }
  if (!running_ || (!started_ && !have_target_)) return 0;
  std::size_t n = 0;
  if (pulses_left_ == 1 && (!started_ || target_tick_ == start_at_tick_)) {
    out[n++] = MIDI_START_BYTE;
  }
  out[n++] = MIDI_CLOCK_BYTE;

  const double t = next_deadline_;
  interval_ = started_ ? t - last_time_ : period_ / PULSES_PER_BEAT;
  last_time_ = t;
  started_ = true;
  if (--pulses_left_ == 0) {
    target_tick_ += 1;
    target_time_ = following_time_ ? *following_time_ : target_time_ + period_;
    following_time_.reset();
    pulses_left_ = PULSES_PER_BEAT;
  }
  next_deadline_ = planned_next();
  return n;
}

double MidiClockSchedule::planned_next() const {
  const double wanted = (target_time_ - last_time_) / pulses_left_;
  const double glided =
      std::clamp(wanted, interval_ * (1.0 - GLIDE_MAX_STEP), interval_ * (1.0 + GLIDE_MAX_STEP));
  return last_time_ + std::clamp(glided, MIN_INTERVAL_SECS, MAX_INTERVAL_SECS);
}

int MidiClockSchedule::pulses_fitting(double until) const {
  const double n = std::lround((until - last_time_) / std::max(interval_, MIN_INTERVAL_SECS));
  return static_cast<int>(std::clamp(n, 1.0, 2.0 * PULSES_PER_BEAT));
}

}  // namespace korvane
