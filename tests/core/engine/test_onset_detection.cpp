// The frame pipeline: frame timing and band bins, the onset threshold and test, and the analysis's
// per-block behaviour (warm-up, threshold window, gap, window sliding, bad input) driven block by
// block through TempoAnalysis::process_block, each block dated by the audio time at its end; and
// the engine's own per-block step, which hands the analysis every block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/tempo_analysis.h"
#include "core/analysis/tempo_math.h"
#include "core/engine/bpm_engine.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace tempo;

struct OdfReport {
  double flux, thr;
  bool onset;
};

// One analysis fed block by block, each block dated by the audio time at its end.
struct Pipeline {
  int rate, hop;
  long frame = 0;
  long level_calls = 0;
  std::vector<OdfReport> odf;  // odf[f - 1] belongs to frame f
  std::vector<long> onset_frames;
  std::unique_ptr<TempoAnalysis> analysis;

  Pipeline(int rate_hz, int hop_size) : rate(rate_hz), hop(hop_size) {
    AnalysisCallbacks cb;
    cb.on_beat = [this] { onset_frames.push_back(frame); };
    cb.on_bpm = [](double) {};
    cb.on_level = [this](std::span<const double>) { ++level_calls; };
    cb.on_debug_odf = [this](double f, double t, bool o) { odf.push_back({f, t, o}); };
    analysis = std::make_unique<TempoAnalysis>(AnalysisParams{.hop_size = hop}, std::move(cb));
  }
  void feed(std::span<const float> block) {
    ++frame;
    analysis->process_block(block, 1, rate, static_cast<double>(frame) * hop / rate);
  }
};

// Deterministic noise in [-amp, amp].
std::vector<float> noise(std::size_t len, float amp, std::uint32_t seed) {
  std::vector<float> v(len);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = amp * (static_cast<float>(seed >> 8) / static_cast<float>(1 << 23) - 1.0f);
  }
  return v;
}

TEST(FrameTiming, RingLengthAndUpdatePeriodFollowRateAndBlock) {
  const struct {
    int rate, hop;
    std::size_t n;
    std::int64_t every;
  } cases[] = {
      {44100, 256, 2067, 60}, {44100, 512, 1033, 30}, {48000, 256, 2250, 65},
      {48000, 1024, 562, 16}, {48000, 64, 9000, 262}, {8000, 8192, 11, 1},  // floors at 1
      {1000, 100000, 1, 1},
  };
  for (const auto& c : cases) {
    const FrameTiming t = frame_timing(c.rate, c.hop);
    EXPECT_DOUBLE_EQ(t.frame_rate, static_cast<double>(c.rate) / c.hop);
    EXPECT_EQ(t.ring_len, c.n) << c.rate << "/" << c.hop;
    EXPECT_EQ(t.update_every, c.every) << c.rate << "/" << c.hop;
  }
}

TEST(BandBins, CoverTheDocumentedBinsAndDropBandsAboveNyquist) {
  struct Bins {
    int first, last;  // inclusive
  };
  const struct {
    int rate;
    std::vector<Bins> bins;  // one per band in use, in band order
  } cases[] = {
      {44100, {{0, 4}, {4, 13}, {13, 37}, {37, 139}, {139, 371}}},
      {48000, {{0, 4}, {4, 12}, {12, 34}, {34, 128}, {128, 341}}},
      {8000, {{5, 25}, {25, 76}, {76, 204}, {204, 768}, {768, 1024}}},  // top band clipped
      {4000, {{10, 51}, {51, 153}, {153, 409}, {409, 1024}}},  // 3 kHz and up: beyond Nyquist
  };
  for (const auto& c : cases) {
    std::vector<Bins> got;
    for (const SubBand& band : SUB_BANDS) {
      if (const auto b = band_bins(band, c.rate)) got.push_back({b->first, b->end - 1});
    }
    ASSERT_EQ(got.size(), c.bins.size()) << c.rate;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.bins[i].first) << c.rate << " Hz band " << i;
      EXPECT_EQ(got[i].last, c.bins[i].last) << c.rate << " Hz band " << i;
    }
  }
}

TEST(OnsetThreshold, IsTheLargestOfSpreadRatioAndFloor) {
  const std::vector<double> equal(42, 2.0);
  EXPECT_DOUBLE_EQ(onset_threshold(equal), 2.7);  // sd 0: 1.35 x mean
  std::vector<double> spread(42, 0.0);
  for (std::size_t i = 0; i < spread.size(); i += 2) spread[i] = 2.0;  // mean 1, sd 1
  EXPECT_DOUBLE_EQ(onset_threshold(spread), 2.5);
  EXPECT_DOUBLE_EQ(onset_threshold(std::vector<double>(42, 0.0)), 1e-10);
}

TEST(OnsetTest, AllThreeConditionsAreStrict) {
  const struct {
    double flux, thr, rms, now, last_beat;
    bool onset;
  } cases[] = {
      {2.8, 2.7, 0.1, 10.0, 0.0, true},
      {2.7, 2.7, 0.1, 10.0, 0.0, false},      // flux equal to the threshold
      {100.0, 2.7, 0.002, 10.0, 0.0, false},  // quiet block, large flux
      {100.0, 2.7, 0.0021, 10.0, 0.0, true},
      {100.0, 2.7, 0.1, 10.25, 10.0, false},  // exactly the gap
      {100.0, 2.7, 0.1, 10.2501, 10.0, true},
      {100.0, 2.7, 0.1, 0.1, 0.0, false},  // a run whose clock starts near 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_onset(c.flux, c.thr, c.rms, c.now, c.last_beat), c.onset)
        << c.flux << " " << c.thr << " " << c.rms << " " << c.now << " " << c.last_beat;
  }
}

TEST(FramePipeline, WarmUpReportsNoThresholdThenUsesTheFramesBefore) {
  Pipeline p(44100, 256);
  // Noise too quiet to hold an onset (RMS below the minimum), and two clicks.
  std::vector<float> click = noise(256, 0.002f, 99);
  click[0] = 1.0f;
  for (int f = 1; f <= 80; ++f) {
    if (f == 10 || f == 60) {
      p.feed(click);
    } else {
      const std::vector<float> block = noise(256, 0.002f, static_cast<std::uint32_t>(f));
      p.feed(block);
    }
  }
  ASSERT_EQ(p.odf.size(), 80u);
  EXPECT_EQ(p.level_calls, 80);
  EXPECT_EQ(p.odf[0].flux, 0.0) << "no previous spectrum in the first frame";
  for (int f = 1; f <= 42; ++f) {
    EXPECT_EQ(p.odf[f - 1].thr, 0.0) << "frame " << f;
    EXPECT_FALSE(p.odf[f - 1].onset) << "frame " << f;
  }
  EXPECT_GT(p.odf[9].flux, 3 * p.odf[5].flux) << "the click in the warm-up is loud";
  for (int f = 43; f <= 80; ++f) {
    std::vector<double> before;
    for (int g = f - 42; g < f; ++g) before.push_back(p.odf[g - 1].flux);
    EXPECT_DOUBLE_EQ(p.odf[f - 1].thr, onset_threshold(before)) << "frame " << f;
  }
  EXPECT_EQ(p.onset_frames, std::vector<long>{60});
  EXPECT_TRUE(p.odf[59].onset);
}

TEST(FramePipeline, DigitalSilenceHasFloorThresholdAndNoOnset) {
  Pipeline p(48000, 256);
  const std::vector<float> zeros(256, 0.0f);
  for (int f = 0; f < 100; ++f) p.feed(zeros);
  for (std::size_t i = 42; i < p.odf.size(); ++i) {
    EXPECT_EQ(p.odf[i].flux, 0.0);
    EXPECT_EQ(p.odf[i].thr, 1e-10);
    EXPECT_FALSE(p.odf[i].onset);
  }
  EXPECT_TRUE(p.onset_frames.empty());
}

// Clicks every 0.15 s: each would be an onset, but the gap holds back every second one, and a
// held-back candidate does not restart the gap (else all clicks after the first would be lost).
TEST(FramePipeline, GapCountsFromTheLastReportedOnsetOnly) {
  constexpr int RATE = 44100;
  constexpr int HOP = 256;
  Pipeline p(RATE, HOP);
  const double click_secs = 0.15;
  const long frames = static_cast<long>(6.0 * RATE / HOP);
  std::vector<float> signal(static_cast<std::size_t>(frames) * HOP, 0.0f);
  // Each click a 40 ms burst of decaying noise, so that several blocks are loud enough.
  const std::vector<float> burst = noise(RATE / 25, 0.9f, 5);
  for (double t = 1.0; t < 5.9; t += click_secs) {
    const auto start = static_cast<std::size_t>(std::lround(t * RATE));
    for (std::size_t i = 0; i < burst.size(); ++i) {
      signal[start + i] += burst[i] * std::exp(-static_cast<float>(i) / (RATE / 100.0f));
    }
  }
  for (long f = 0; f < frames; ++f) {
    p.feed(std::span<const float>(signal).subspan(static_cast<std::size_t>(f) * HOP, HOP));
  }
  ASSERT_GE(p.onset_frames.size(), 10u);
  for (std::size_t i = 0; i + 1 < p.onset_frames.size(); ++i) {
    const double gap = static_cast<double>(p.onset_frames[i + 1] - p.onset_frames[i]) * HOP / RATE;
    EXPECT_NEAR(gap, 2 * click_secs, 0.02) << "onsets " << i << " and " << i + 1;
  }
  // Candidates inside the gap are reported as such: above the threshold, but no onset.
  long held_back = 0;
  for (const auto& r : p.odf) held_back += r.flux > r.thr && r.thr > 0.0 && !r.onset;
  EXPECT_GE(held_back, static_cast<long>(p.onset_frames.size()) - 1);
}

TEST(FramePipeline, BlockOfWindowLengthOrMoreReplacesTheWindow) {
  constexpr int HOP = 4096;
  Pipeline p(44100, HOP);
  const std::vector<float> loud = noise(2048, 0.5f, 3);
  std::vector<float> block(HOP, 0.0f);
  p.feed(block);
  std::copy(loud.begin(), loud.end(), block.begin());  // loud first half, silent last half
  p.feed(block);
  std::fill(block.begin(), block.end(), 0.0f);
  std::copy(loud.begin(), loud.end(), block.begin() + 2048);  // loud last half
  p.feed(block);
  ASSERT_EQ(p.odf.size(), 3u);
  EXPECT_EQ(p.odf[1].flux, 0.0) << "only the block's last 2048 samples count";
  EXPECT_GT(p.odf[2].flux, 0.1);
}

TEST(FramePipeline, NonFiniteSamplesCountAsSilenceAndDetectionGoesOn) {
  constexpr int HOP = 256;
  Pipeline p(44100, HOP);
  std::vector<float> click(HOP, 0.0f);
  click[0] = 0.9f;
  std::vector<float> bad(HOP, std::numeric_limits<float>::quiet_NaN());
  bad[1] = std::numeric_limits<float>::infinity();
  bad[2] = -std::numeric_limits<float>::infinity();
  const std::vector<float> zeros(HOP, 0.0f);
  // A click every 0.5 s for 8 s, a bad block in the middle of it.
  for (long f = 0; f < 8 * 44100 / HOP; ++f) {
    if (f == 600) {
      p.feed(bad);
    } else {
      p.feed(f % 86 == 0 ? click : zeros);
    }
  }
  for (const auto& r : p.odf) {
    ASSERT_TRUE(std::isfinite(r.flux) && std::isfinite(r.thr));
  }
  EXPECT_EQ(p.odf[600].flux, 0.0) << "the bad block is silence after silence";
  const long after =
      std::count_if(p.onset_frames.begin(), p.onset_frames.end(), [](long f) { return f > 700; });
  EXPECT_GE(after, 7) << "onsets after the bad block";
}

TEST(FramePipeline, EmptyBlockDoesNothing) {
  Pipeline p(44100, 256);
  p.analysis->process_block({}, 1, 44100, 0.0);
  const std::vector<float> half_frame(1, 0.5f);
  p.analysis->process_block(half_frame, 2, 44100, 0.0);  // not one whole stereo frame
  EXPECT_EQ(p.level_calls, 0);
  EXPECT_TRUE(p.odf.empty());
  const std::vector<float> block = noise(256, 0.3f, 9);
  p.feed(block);
  p.feed(block);
  ASSERT_EQ(p.odf.size(), 2u);
  EXPECT_EQ(p.odf[0].flux, 0.0) << "the first real block is the run's first frame";
  EXPECT_GT(p.odf[1].flux, 0.0);
}

TEST(FramePipeline, ProcessBlockRejectsBadArgumentsAndTheEngineARunningCapture) {
  Pipeline p(44100, 256);
  const std::vector<float> block(256, 0.0f);
  EXPECT_THROW(p.analysis->process_block(block, 0, 44100, 0.0), std::invalid_argument);
  EXPECT_THROW(p.analysis->process_block(block, 1, 0, 0.0), std::invalid_argument);
  EngineCallbacks cb;
  cb.on_beat = [] {};
  cb.on_bpm = [](double) {};
  cb.on_error = [](const std::string&) {};
  cb.on_level = [](std::span<const double>) {};
  TempoAnalysis no_hop_analysis({.hop_size = 0}, cb);
  EXPECT_THROW(no_hop_analysis.process_block(block, 1, 44100, 0.0), std::invalid_argument);
  BPMEngine no_hop({}, cb);
  EXPECT_THROW(no_hop.process_block(block, 1, 44100), std::invalid_argument);
  no_hop.start();  // fails at once (invalid block length), but capture was started
  EXPECT_THROW(no_hop.process_block(block, 1, 44100), std::logic_error);
  no_hop.stop();
}

// Every report of a run, in order, each value by its exact bits.
struct ReportLog {
  std::vector<std::string> lines;

  void add(const char* kind, std::initializer_list<double> values) {
    std::string line = kind;
    for (const double v : values) {
      char buf[40];
      std::snprintf(buf, sizeof buf, " %a", v);
      line += buf;
    }
    lines.push_back(std::move(line));
  }
  EngineCallbacks callbacks() {
    EngineCallbacks cb;
    cb.on_beat = [this] { add("beat", {}); };
    cb.on_bpm = [this](double b) { add("bpm", {b}); };
    cb.on_error = [this](const std::string& m) { lines.push_back("error " + m); };
    cb.on_level = [this](std::span<const double> l) {
      add("level", {});
      for (const double v : l) add(" ", {v});
    };
    cb.on_beat_phase = [this](double t) { add("phase", {t}); };
    cb.on_debug_odf = [this](double f, double t, bool o) { add("odf", {f, t, o ? 1.0 : 0.0}); };
    cb.on_debug_acf = [this](double c, std::string_view fix) {
      add("acf", {c});
      lines.back() += " " + std::string(fix);
    };
    cb.on_debug_acf_curve = [this](std::span<const double> s, std::span<const double> b) {
      add("curve", {});
      for (std::size_t i = 0; i < s.size(); ++i) add(" ", {s[i], b[i]});
    };
    return cb;
  }
};

TEST(EngineBlockStep, HandsEachBlockToTheAnalysisDatedByTheClock) {
  const struct { int rate, hop, channels; } cases[] = {{44100, 256, 1}, {48000, 128, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    double now = 0.0;
    ReportLog through_engine, direct;
    EngineCallbacks engine_cb = through_engine.callbacks();
    std::vector<double> capture_times;
    engine_cb.on_debug_capture = [&](double block_time, double read_time) {
      EXPECT_EQ(block_time, read_time) << "no capture latency";
      capture_times.push_back(block_time);
    };
    BPMEngine engine({.buffer_size = 2 * c.hop, .hop_size = c.hop}, engine_cb, [&] { return now; });
    TempoAnalysis analysis({.hop_size = c.hop}, direct.callbacks());

    // Clicks at 120 BPM over noise, with a run of bad samples in one block.
    const auto frames = static_cast<std::size_t>((ODF_SECS + 3.0) * c.rate) / c.hop * c.hop;
    std::vector<float> signal = noise(frames * c.channels, 0.01f, 3);
    const auto period = static_cast<std::size_t>(c.rate / 2);
    for (std::size_t f = 0; f < frames; ++f) {
      if (f % period < 200) signal[f * c.channels] += (f % 2 ? 0.7f : -0.7f);
    }
    const std::size_t bad = 1000 * static_cast<std::size_t>(c.hop) * c.channels;
    signal[bad] = std::numeric_limits<float>::quiet_NaN();
    signal[bad + 1] = std::numeric_limits<float>::infinity();

    const std::size_t step = static_cast<std::size_t>(c.hop) * c.channels;
    for (std::size_t pos = 0, k = 1; pos + step <= signal.size(); pos += step, ++k) {
      now = static_cast<double>(k * c.hop) / c.rate;
      const std::span<const float> block = std::span<const float>(signal).subspan(pos, step);
      engine.process_block(block, c.channels, c.rate);
      analysis.process_block(block, c.channels, c.rate, now);
      ASSERT_EQ(capture_times.back(), now);
    }
    EXPECT_EQ(capture_times.size(), frames / c.hop);
    EXPECT_TRUE(std::any_of(direct.lines.begin(), direct.lines.end(),
                            [](const std::string& l) { return l.starts_with("bpm"); }));
    EXPECT_EQ(through_engine.lines, direct.lines);
  }
}

}  // namespace
}  // namespace korvane
