// Once it sends, the MIDI clock's thread allocates nothing and takes no lock, per message or per
// command: clocks, a Start at a resync, a Stop and a new run's Start. Heap use is counted at the
// C allocator for the clock thread (sanitizer builds, whose runtime owns malloc and the mutexes,
// count at operator new and do not count locks). The output here only counts; what a MIDI
// back-end does inside its send is its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/clock.h"
#include "core/sync/midi_clock.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_SANITIZER_RUNTIME 1
#endif
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_locks{0};
pthread_t g_counted_thread;

bool counted_thread() {
  return g_counting.load(std::memory_order_relaxed) &&
         pthread_equal(pthread_self(), g_counted_thread);
}

void note_allocation() {
  if (counted_thread()) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(KORVANE_SANITIZER_RUNTIME)
constexpr bool LOCKS_COUNTED = false;

void* operator new(std::size_t size) {
  note_allocation();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#else
constexpr bool LOCKS_COUNTED = true;

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size) {
  note_allocation();
  return __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  note_allocation();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  note_allocation();
  void* p = __libc_memalign(align, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

// std::mutex and every lock of the C++ runtime end here.
int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  using Lock = int (*)(pthread_mutex_t*);
  static std::atomic<Lock> real{nullptr};
  Lock f = real.load(std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real.store(f, std::memory_order_release);
  }
  if (counted_thread()) g_locks.fetch_add(1, std::memory_order_relaxed);
  return f(m);
}
}
#endif

namespace korvane {
namespace {

// Counts from the first byte on, on the thread that sends it.
class CountingOutput final : public MidiOutput {
 public:
  std::atomic<int> bytes{0};
  void send(const std::uint8_t*, std::size_t n) noexcept override {
    if (!g_counting.load(std::memory_order_relaxed)) {
      g_counted_thread = pthread_self();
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
