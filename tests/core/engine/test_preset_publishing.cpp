// A preset is published whole: the analysis thread, reading while the UI thread applies presets
// one after another, sees each preset as it was applied and never a mix of two.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/analysis/seq_value.h"
#include "core/analysis/tempo_analysis.h"
#include "core/analysis/tempo_math.h"
#include "core/engine/bpm_engine.h"

namespace korvane {
namespace {

TEST(SeqValue, AReaderSeesOnlyValuesThatWereStoredAndNeverGoesBack) {
  // Every field tells which store it came from; a torn read mixes two of them.
  const auto preset_of = [](double k) { return TempoPreset{k, k + 1, k + 2, k + 3, k + 4}; };
  SeqValue<TempoPreset> cell(preset_of(0));
  std::atomic<bool> stop{false};
  double stored = 0;
  std::thread writer([&] {
    double k = 0;
    while (!stop.load()) cell.store(preset_of(++k));
    stored = k;
  });
  // Reads until they have overlapped many stores, however the two threads are scheduled.
  constexpr long READS = 100000, CHANGES = 1000;
  long reads = 0, changes = 0;
  double last = 0;
  while (reads < READS || changes < CHANGES) {
    const std::optional<TempoPreset> p = cell.try_load();
    if (!p) continue;  // every attempt overlapped a store
    ++reads;
    const double k = p->min_bpm;
    ASSERT_EQ(p->max_bpm, k + 1) << "read " << reads;
    ASSERT_EQ(p->prior_bpm, k + 2);
    ASSERT_EQ(p->mul2_gate, k + 3);
    ASSERT_EQ(p->div2_gate, k + 4);
    ASSERT_GE(k, last) << "an older value after a newer one";
    changes += k != last;
    last = k;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(cell.load().min_bpm, stored) << "once writing stops, the last store";
}

TEST(PresetPublishing, EveryTempoUpdateUsesOneWholeAppliedPreset) {
  // At 8 kHz with blocks of 2048 frames every block makes a tempo update, so the preset is read
  // tens of thousands of times while the other thread applies presets. The candidate curve tells
  // the presets apart by its length and its first value, and so a mix of two as well.
  constexpr int RATE = 8000, HOP = 2048;
  const TempoPreset a{60.0, 200.0, 120.0, 155.0, 90.0};
  const TempoPreset b{100.0, 150.0, 125.0, 140.0, 105.0};
  const tempo::FrameTiming timing = tempo::frame_timing(RATE, HOP);
  ASSERT_EQ(timing.update_every, 1);
  using Look = std::pair<std::size_t, double>;  // the curve's length and first value
  const auto look = [&](double min_bpm, double max_bpm) {
    const tempo::LagRange r =
        tempo::lag_range(timing.frame_rate, timing.ring_len, min_bpm, max_bpm);
    return Look{r.size(),
                tempo::lag_to_bpm(static_cast<double>(r.lo), timing.frame_rate, min_bpm, max_bpm)};
  };
  const Look look_a = look(a.min_bpm, a.max_bpm);
  const Look look_b = look(b.min_bpm, b.max_bpm);
  for (const Look& mix : {look(a.min_bpm, b.max_bpm), look(b.min_bpm, a.max_bpm)}) {
    ASSERT_NE(mix, look_a);
    ASSERT_NE(mix, look_b);
  }
  ASSERT_NE(look_a, look_b);

  long curves_a = 0, curves_b = 0, mixed = 0;
  EngineCallbacks cb;
  cb.on_beat = [] {};
  cb.on_bpm = [](double) {};
  cb.on_error = [](const std::string&) {};
  cb.on_level = [](std::span<const double>) {};
  cb.on_debug_acf_curve = [&](std::span<const double>, std::span<const double> bpms) {
    const Look seen{bpms.size(), bpms.empty() ? 0.0 : bpms.front()};
    curves_a += seen == look_a;
    curves_b += seen == look_b;
    mixed += seen != look_a && seen != look_b;
  };
  double now = 0.0;
  BPMEngine engine({.buffer_size = 2 * HOP, .hop_size = HOP, .preset = a}, cb, [&] { return now; });

  std::atomic<bool> done{false};
  std::thread ui([&] {
    for (bool use_b = true; !done.load(); use_b = !use_b) engine.apply_preset(use_b ? b : a);
  });
  // Noise with a click every half second: never a silent ring.
  std::vector<float> block(HOP);
  std::uint32_t rng = 5;
  constexpr long BLOCKS = 50000;
  for (long k = 0; k < BLOCKS; ++k) {
    for (int i = 0; i < HOP; ++i) {
      rng = rng * 1664525u + 1013904223u;
      const long s = k * HOP + i;
      block[i] = 0.05f * (static_cast<float>(rng >> 8) / (1 << 23) - 1.0f) +
                 (s % (RATE / 2) < 40 ? 0.8f : 0.0f);
    }
    now = static_cast<double>((k + 1) * HOP) / RATE;
    engine.process_block(block, 1, RATE);
  }
  done = true;
  ui.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(curves_a, 0);
  EXPECT_GT(curves_b, 0);
}

}  // namespace
}  // namespace korvane
