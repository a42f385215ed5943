#include "core/sync/midi_clock.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/clock.h"

namespace korvane {
namespace {

// The program's clock is steady_clock, which is CLOCK_MONOTONIC on Linux: its seconds are
// deadlines for clock_nanosleep as they are.
void sleep_until(double t) {
  const double whole = std::floor(t);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = std::clamp(static_cast<long>((t - whole) * 1e9), 0L, 999'999'999L);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

MidiClock::MidiClock(std::unique_ptr<MidiOutput> out)
    : out_(std::move(out)), thread_([this] { loop(); }) {
  // Real-time scheduling where the system grants it (an audio group's rtprio limit), so a busy
  // machine does not make the clock late; without it the clock runs as an ordinary thread.
  sched_param param{};
  param.sched_priority = REALTIME_PRIORITY;
  pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
}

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
  return MidiClockCommand{MidiClockCommand::Kind::kNextTick, ticks_ + 1, *tick_time, period_secs};
}

MidiClockCommand MidiClockFeed::resynced(double tick_time) {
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
  MidiClockSchedule schedule;
  std::uint8_t bytes[MidiClockSchedule::MAX_BYTES_PER_STEP];
  for (;;) {
    // Read before draining: commands pushed before the destructor ran (a last STOP) are seen.
    const bool quitting = quit_.load(std::memory_order_acquire);
    while (const std::optional<MidiClockCommand> c = queue_.try_pop()) schedule.apply(*c);
    double now = steady_seconds();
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
    sleep_until(due ? std::min(*due, now + COMMAND_POLL_SECS) : now + IDLE_POLL_SECS);
  }
}

}  // namespace korvane
