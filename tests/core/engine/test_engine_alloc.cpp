// Once set up by its first block, the engine's per-block step allocates nothing and takes no lock,
// tempo updates (standard and precise), beat phase, preset changes and every callback included,
// and neither do the controller's real adapters on their way to the UI's queue and monitor data.
// Heap use is counted at the C allocator (so FFTW's and the C++ runtime's allocations both show)
// for the thread that feeds the engine; sanitizer builds, whose runtime owns malloc (and, with
// ThreadSanitizer, the mutexes), count at operator new instead and do not count locks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/analysis/tempo_math.h"
#include "core/engine/bpm_engine.h"
#include "core/monitor/run_adapters.h"
#include "support/alloc_counter.h"

namespace korvane {
namespace {

using namespace alloc_counter;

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

TEST(EngineAllocation, SteadyBlocksTempoUpdatesAndPresetChangesAllocateAndLockNothing) {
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
    bool precise;
  } cases[] = {{44100, 256, 1, false},
               {48000, 64, 1, false},
               {48000, 256, 2, false},
               {44100, 256, 1, true},
               {48000, 256, 2, true}};
  for (const auto& c : cases) {
    long bpms = 0, exacts = 0, phases = 0, curves = 0, acfs = 0, odfs = 0, onsets = 0, levels = 0;
    double now = 0.0;
    EngineCallbacks cb;
    cb.on_beat = [&] { ++onsets; };
    cb.on_bpm = [&](double) { ++bpms; };
    cb.on_error = [](const std::string&) {};
    cb.on_level = [&](std::span<const double>) { ++levels; };
    cb.on_exact_bpm = [&](double) { ++exacts; };
    cb.on_beat_phase = [&](double) { ++phases; };
    cb.on_debug_odf = [&](double, double, bool) { ++odfs; };
    cb.on_debug_acf = [&](double, std::string_view) { ++acfs; };
    cb.on_debug_acf_curve = [&](std::span<const double>, std::span<const double>) { ++curves; };
    BPMEngine engine({.buffer_size = 2 * c.block, .hop_size = c.block, .precise = c.precise}, cb,
                     [&] { return now; });
    const tempo::FrameTiming timing = tempo::frame_timing(c.rate, c.block);
    const double seconds = tempo::ODF_SECS + 4.0;
    const std::vector<float> mono = beat_signal(c.rate, c.block, seconds);
    std::vector<float> signal;
    for (const float v : mono) signal.insert(signal.end(), c.channels, v);
    const std::size_t step = static_cast<std::size_t>(c.block) * c.channels;

    // Two presets taking turns before every block: every tempo update reads a new one.
    const TempoPreset presets[] = {{60.0, 200.0, 120.0, 155.0, 90.0},
                                   {60.0, 200.0, 126.0, 150.0, 85.0}};
    long steady_allocations = 0, steady_locks = 0;
    for (std::size_t pos = 0, k = 0; pos + step <= signal.size(); pos += step, ++k) {
      now = static_cast<double>((k + 1) * c.block) / c.rate;
      const long before = g_allocations.load();
      const long locks_before = g_locks.load();
      g_counting = k > 0;  // the first block sets the engine up
      engine.apply_preset(presets[k % 2]);
      engine.process_block(std::span<const float>(signal).subspan(pos, step), c.channels, c.rate);
      g_counting = false;
      steady_allocations += g_allocations.load() - before;
      steady_locks += g_locks.load() - locks_before;
    }
    const long frames = static_cast<long>(signal.size() / step);
    SCOPED_TRACE(c.precise ? "precise" : "standard");
    EXPECT_EQ(steady_allocations, 0) << c.rate << " Hz, block " << c.block;
    EXPECT_EQ(steady_locks, 0) << c.rate << " Hz, block " << c.block;
    EXPECT_EQ(exacts, c.precise ? bpms : 0);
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

// One kind of report on its way through the adapters: how often it came, and how many heap
// allocations and locks its adapter made on the engine's thread.
struct KindCount {
  const char* name;
  long calls = 0;
  long allocations = 0;
  long locks = 0;
};

template <typename F>
auto counted(KindCount& k, F inner) {
  return [&k, inner = std::move(inner)](auto&&... args) {
    const long allocations = g_allocations.load();
    const long locks = g_locks.load();
    inner(std::forward<decltype(args)>(args)...);
    k.allocations += g_allocations.load() - allocations;
    k.locks += g_locks.load() - locks;
    ++k.calls;
  };
}

// The real adapters on the real engine: from the audio block to the UI's queue and the monitor
// data, with a reader draining and copying them on its own thread, as the poll loop does.
TEST(EngineAllocation, TheRoadFromTheBlockToTheUiQueueAllocatesAndLocksNothing) {
  g_counted_thread = pthread_self();
  if (LOCKS_COUNTED) {
    // The counter sees this thread's locks.
    std::mutex probe;
    g_counting = true;
    const long before = g_locks.load();
    probe.lock();
    probe.unlock();
    g_counting = false;
    ASSERT_GT(g_locks.load(), before);
  }
  const struct {
    int rate, block, channels;
  } cases[] = {{44100, 256, 1}, {48000, 64, 1}, {48000, 256, 2}};
  for (const auto& c : cases) {
    double now = 0.0;
    const Clock clock = [&] { return now; };
    auto queue = std::make_shared<UiEventQueue>();
    auto monitor = std::make_shared<MonitorData>();
    auto run = std::make_shared<RunToken>();
    const EngineCallbacks real = make_engine_callbacks(queue, monitor, run, clock, 0.4);
    KindCount bpm{"bpm"}, onset{"onset"}, phase{"beat_phase"}, level{"level"}, odf{"odf"},
        acf{"acf"}, curve{"acf_curve"};
    EngineCallbacks cb;
    cb.on_beat = counted(onset, real.on_beat);
    cb.on_bpm = counted(bpm, real.on_bpm);
    cb.on_error = real.on_error;
    cb.on_level = counted(level, real.on_level);
    cb.on_beat_phase = counted(phase, real.on_beat_phase);
    cb.on_debug_odf = counted(odf, real.on_debug_odf);
    cb.on_debug_acf = counted(acf, real.on_debug_acf);
    cb.on_debug_acf_curve = counted(curve, real.on_debug_acf_curve);
    BPMEngine engine({.buffer_size = 2 * c.block, .hop_size = c.block}, cb, clock);

    std::atomic<bool> done{false};
    long got_bpm = 0, got_onset = 0, got_phase = 0, curves_seen = 0;
    std::thread reader([&] {
      for (;;) {
        const bool last = done.load();
        while (auto e = run->engine_events.try_pop()) {
          got_bpm += std::holds_alternative<BpmEvent>(*e);
          got_onset += std::holds_alternative<OnsetEvent>(*e);
          got_phase += std::holds_alternative<BeatPhaseEvent>(*e);
        }
        while (queue->try_get()) {
        }
        curves_seen += !monitor->curve_copy().bpms.empty();
        monitor->bpm_history_copy();
        monitor->odf_copy();
        monitor->current_levels.load();
        if (last) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });

    const std::vector<float> mono = beat_signal(c.rate, c.block, tempo::ODF_SECS + 4.0);
    std::vector<float> signal;
    for (const float v : mono) signal.insert(signal.end(), c.channels, v);
    const std::size_t step = static_cast<std::size_t>(c.block) * c.channels;
    for (std::size_t pos = 0, k = 0; pos + step <= signal.size(); pos += step, ++k) {
      now = static_cast<double>((k + 1) * c.block) / c.rate;
      g_counting = k > 0;  // the first block sets the engine up
      engine.process_block(std::span<const float>(signal).subspan(pos, step), c.channels, c.rate);
      g_counting = false;
    }
    done = true;
    reader.join();

    const KindCount* kinds[] = {&bpm, &onset, &phase, &level, &odf, &acf, &curve};
    // For the record: allocations / locks / calls per kind.
    std::printf("%d Hz, block %d, %d ch:", c.rate, c.block, c.channels);
    for (const KindCount* k : kinds) {
      std::printf("  %s %ld/%ld/%ld", k->name, k->allocations, k->locks, k->calls);
    }
    std::printf("\n");
    for (const KindCount* k : kinds) {
      EXPECT_EQ(k->allocations, 0) << k->name << ", " << c.rate << " Hz, block " << c.block;
      EXPECT_EQ(k->locks, 0) << k->name << ", " << c.rate << " Hz, block " << c.block;
    }
    EXPECT_GT(bpm.calls, 0);
    EXPECT_GT(phase.calls, 0);
    EXPECT_GT(onset.calls, 10);
    EXPECT_GT(curve.calls, 0);
    // Every event reached the reader.
    EXPECT_EQ(run->engine_events.dropped(), 0u);
    EXPECT_EQ(got_bpm, bpm.calls);
    EXPECT_EQ(got_onset, onset.calls);
    EXPECT_EQ(got_phase, phase.calls);
    EXPECT_GT(curves_seen, 0);
  }
}

}  // namespace
}  // namespace korvane
