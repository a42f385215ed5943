// Once it sends, the MIDI clock's thread allocates nothing and takes no lock, per message or per
// command: clocks, a Start at a resync, a Stop and a new run's Start. Heap use is counted at the
// C allocator for the clock thread (sanitizer builds, whose runtime owns malloc and the mutexes,
// count at operator new and do not count locks). The output here only counts; what a MIDI
// back-end does inside its send is its own.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/sync/midi_clock.h"
#include "support/alloc_counter.h"

using alloc_counter::g_allocations;
using alloc_counter::g_counted_thread;
using alloc_counter::g_counting;
using alloc_counter::g_locks;
using alloc_counter::LOCKS_COUNTED;

namespace korvane {
namespace {

// Counts from the first byte on, on the thread that sends it.
class CountingOutput final : public MidiOutput {
 public:
  std::atomic<int> bytes{0};
  void send(const std::uint8_t*, std::size_t n) noexcept override {
    if (!g_counting.load(std::memory_order_relaxed)) {
      g_counted_thread.store(pthread_self());
      g_counting.store(true, std::memory_order_release);
    }
    bytes.fetch_add(static_cast<int>(n), std::memory_order_relaxed);
  }
};

void sleep_until(double t) {
  std::this_thread::sleep_for(std::chrono::duration<double>(t - steady_seconds()));
}

TEST(MidiClockThread, SendsWithoutAllocatingOrLockingOnceStarted) {
  auto owned = std::make_unique<CountingOutput>();
  CountingOutput& out = *owned;
  MidiClock clock(std::move(owned));
  constexpr double PERIOD_SECS = 0.25;
  constexpr int TICKS = 6;
  // The metronome's reports, as the window hands them over: each tick's successor right after it.
  auto run = [&](bool resync) {
    clock.run_started();
    const double t0 = steady_seconds() + 0.05;
    clock.next_tick(t0, PERIOD_SECS);
    for (int k = 0; k < TICKS; ++k) {
      const double tick = t0 + k * PERIOD_SECS;
      sleep_until(tick + 0.002);
      clock.ticked();
      if (resync && k == 2) clock.resynced(tick);
      clock.next_tick(tick + PERIOD_SECS, PERIOD_SECS);
    }
    clock.run_stopped();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  run(true);
  run(false);

  // Two runs of five beats at 24 clocks, their Starts and Stops.
  EXPECT_GE(out.bytes.load(), 2 * (5 * MidiClockSchedule::PULSES_PER_BEAT + 2));
  EXPECT_EQ(g_allocations.load(), 0);
  if (LOCKS_COUNTED) {
    EXPECT_EQ(g_locks.load(), 0);
  }
  EXPECT_EQ(clock.dropped(), 0u);
}

}  // namespace
}  // namespace korvane
