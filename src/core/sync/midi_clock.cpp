/*
 * Carries metronome events from the calling thread to a thread that sends MIDI bytes. The public
 * calls have feed_ number and build commands, which go through queue_; ticked() only advances the
 * count. loop() applies them to a schedule of its own and sends whatever that says is due through
 * out_, until quit_ is set.
 */
#include "core/sync/midi_clock.h"

#include <algorithm>

#include "core/clock.h"
#include "core/sync/clock_thread.h"
#include "core/thread_name.h"

namespace korvane {

MidiClock::MidiClock(std::unique_ptr<MidiOutput> out)
    : out_(std::move(out)), thread_([this] { loop(); }) {}

MidiClock::~MidiClock() {
  quit_.store(true, std::memory_order_release);
  thread_.join();
}

MidiClockCommand MidiClockFeed::run_started() {
  ticks_ = 0;
  return {MidiClockCommand::Kind::kRunStart, 0, 0.0, 0.0};
}

MidiClockCommand MidiClockFeed::run_stopped() {
  return {MidiClockCommand::Kind::kRunStop, 0, 0.0, 0.0};
}

std::optional<MidiClockCommand> MidiClockFeed::next_tick(std::optional<double> tick_time,
                                                         double period_secs) {
  if (!tick_time) return std::nullopt;
  // ticks_ counts ticks already fired, so after three the coming one is 4. Calling again before
  // ticked() repeats number 4, which the schedule takes as a new time for the same tick.
  return MidiClockCommand{MidiClockCommand::Kind::kNextTick, ticks_ + 1, *tick_time, period_secs};
}

MidiClockCommand MidiClockFeed::resynced(double tick_time) {
  // Carries the number of the last counted tick, so ticked() must come before this for the tick
  // concerned.
  return {MidiClockCommand::Kind::kResync, ticks_, tick_time, 0.0};
}

void MidiClock::run_started() {
  queue_.try_push(feed_.run_started());
}

void MidiClock::run_stopped() {
  queue_.try_push(feed_.run_stopped());
}

void MidiClock::next_tick(std::optional<double> tick_time, double period_secs) {
  if (const std::optional<MidiClockCommand> c = feed_.next_tick(tick_time, period_secs)) {
    queue_.try_push(*c);
  }
}

void MidiClock::ticked() {
  feed_.ticked();
}

void MidiClock::resynced(double tick_time) {
  queue_.try_push(feed_.resynced(tick_time));
}

void MidiClock::loop() {
  name_this_thread("kv-midi-clock");
  raise_this_thread_priority();  // so that a busy machine does not make the clock late
  MidiClockSchedule schedule;
  std::uint8_t bytes[MidiClockSchedule::MAX_BYTES_PER_STEP];
  for (;;) {
    // Read before draining: commands pushed before the destructor ran (a last STOP) are seen.
    const bool quitting = quit_.load(std::memory_order_acquire);
    while (const std::optional<MidiClockCommand> c = queue_.try_pop()) schedule.apply(*c);
    double now = steady_seconds();
    // Sends every overdue message in turn, rereading the clock to catch deadlines that pass
    // meanwhile. A waiting Stop is due at minus infinity, so it goes out at once.
    for (std::optional<double> due = schedule.next_deadline(); due && *due <= now;
         due = schedule.next_deadline()) {
      const std::size_t n = schedule.take(bytes);
      // One message per byte: a receiver sees a Start before the clock it goes with.
      for (std::size_t i = 0; i < n; ++i) out_->send(&bytes[i], 1);
      now = steady_seconds();
    }
    if (quitting) {
      if (schedule.started()) {
        schedule.apply({MidiClockCommand::Kind::kRunStop, 0, 0.0, 0.0});
        if (schedule.take(bytes) == 1) out_->send(bytes, 1);
      }
      return;
    }
    const std::optional<double> due = schedule.next_deadline();
    // At 120 BPM messages are about 0.0208 s apart, so the thread wakes every 0.005 s for commands
    // and the last sleep ends on the deadline itself.
    sleep_until_deadline(due ? std::min(*due, now + COMMAND_POLL_SECS) : now + IDLE_POLL_SECS);
  }
}

}  // namespace korvane
