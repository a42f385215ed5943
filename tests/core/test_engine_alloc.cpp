// Once set up by its first block, the engine's per-block step allocates nothing, tempo updates,
// beat phase and every callback included. Heap use is counted at the C allocator (so FFTW's and
// the C++ runtime's allocations both show) for the thread that feeds the engine; sanitizer builds,
// whose runtime owns malloc, count at operator new instead.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "core/bpm_engine.h"
#include "core/tempo_math.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
pthread_t g_counted_thread;

// Out of line so that a debugger can stop on a counted allocation.
[[gnu::noinline]] void counted_allocation() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void note_allocation() {
  if (g_counting.load(std::memory_order_relaxed) &&
      pthread_equal(pthread_self(), g_counted_thread)) {
    counted_allocation();
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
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
}
#endif

namespace korvane {
namespace {

// Kicks and hi-hats at 126 BPM over low noise, as a whole number of blocks.
std::vector<float> beat_signal(int rate, int block, double seconds) {
  const auto len = static_cast<std::size_t>(seconds * rate) / block * block;
  std::vector<float> x(len);
  std::uint32_t rng = 1;
  const double beat = 60.0 / 126.0;
  for (std::size_t i = 0; i < len; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double in_beat = std::fmod(t, beat);
    rng = rng * 1664525u + 1013904223u;
    const double noise = static_cast<double>(rng >> 8) / (1 << 23) - 1.0;
    x[i] = static_cast<float>(0.02 * noise + 0.8 * std::exp(-in_beat / 0.05) *
                                                 std::sin(2 * 3.14159265 * 60.0 * in_beat));
  }
  return x;
}

TEST(EngineAllocation, SteadyBlocksAndTempoUpdatesAllocateNothing) {
  g_counted_thread = pthread_self();
  {
    // The counter sees this thread's allocations.
    g_counting = true;
    const long before = g_allocations.load();
    auto* volatile probe = new std::vector<int>(8);
    delete probe;
    g_counting = false;
    ASSERT_GT(g_allocations.load(), before);
  }
  const struct {
    int rate, block, channels;
  } cases[] = {{44100, 256, 1}, {48000, 64, 1}, {48000, 256, 2}};
  for (const auto& c : cases) {
    long bpms = 0, phases = 0, curves = 0, acfs = 0, odfs = 0, onsets = 0, levels = 0;
    double now = 0.0;
    EngineCallbacks cb;
    cb.on_beat = [&] { ++onsets; };
    cb.on_bpm = [&](double) { ++bpms; };
    cb.on_error = [](const std::string&) {};
    cb.on_level = [&](std::span<const double>) { ++levels; };
    cb.on_beat_phase = [&](double) { ++phases; };
    cb.on_debug_odf = [&](double, double, bool) { ++odfs; };
    cb.on_debug_acf = [&](double, std::string_view) { ++acfs; };
    cb.on_debug_acf_curve = [&](std::span<const double>, std::span<const double>) { ++curves; };
    BPMEngine engine(std::nullopt, 2 * c.block, c.block, 5, cb, 60.0, 200.0, 120.0, 155.0, 90.0,
                     false, "", [&] { return now; });
    const tempo::FrameTiming timing = tempo::frame_timing(c.rate, c.block);
    const double seconds = tempo::ODF_SECS + 4.0;
    const std::vector<float> mono = beat_signal(c.rate, c.block, seconds);
    std::vector<float> signal;
    for (const float v : mono) signal.insert(signal.end(), c.channels, v);
    const std::size_t step = static_cast<std::size_t>(c.block) * c.channels;

    long steady_allocations = 0;
    for (std::size_t pos = 0, k = 0; pos + step <= signal.size(); pos += step, ++k) {
      now = static_cast<double>((k + 1) * c.block) / c.rate;
      const long before = g_allocations.load();
      g_counting = k > 0;  // the first block sets the engine up
      engine.process_block(std::span<const float>(signal).subspan(pos, step), c.channels, c.rate);
      g_counting = false;
      steady_allocations += g_allocations.load() - before;
    }
    const long frames = static_cast<long>(signal.size() / step);
    EXPECT_EQ(steady_allocations, 0) << c.rate << " Hz, block " << c.block;
    // Everything that can be reported was reported on the counted blocks.
    const long updates = (frames - static_cast<long>(timing.ring_len)) / timing.update_every;
    EXPECT_GE(curves, updates) << c.rate;
    EXPECT_GE(acfs, updates);
    EXPECT_GT(bpms, 0);
    EXPECT_GT(phases, 0);
    EXPECT_GT(onsets, 10);
    EXPECT_EQ(odfs, frames);
    EXPECT_EQ(levels, frames);
  }
}

}  // namespace
}  // namespace korvane
