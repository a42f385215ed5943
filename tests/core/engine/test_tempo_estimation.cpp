// Tempo estimation: the lag range and prior, scoring, octave checks, refinement, the jump rule,
// the Kalman step and rounding on hand-made inputs; then the analysis's tempo updates driven block
// by block (when they run, what each reports and in which order, silence and unusable presets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/tempo_analysis.h"
#include "core/analysis/tempo_math.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace tempo;

constexpr double FR_44100_256 = 44100.0 / 256.0;

TEST(LagRange, RangeAndPriorAt44100With512Buffer) {
  const LagRange r = lag_range(FR_44100_256, 2067, 60.0, 200.0);
  EXPECT_EQ(r.lo, 51);
  EXPECT_EQ(r.hi, 172);
  EXPECT_EQ(r.size(), 122u);
  const double prior_lag = FR_44100_256 * 60.0 / 120.0;
  EXPECT_NEAR(prior_lag, 86.13, 0.005);
  EXPECT_NEAR(prior_weight(86, prior_lag), 1.0, 1e-4);
  EXPECT_NEAR(prior_weight(51, prior_lag), 0.9639, 5e-5);
  EXPECT_NEAR(prior_weight(172, prior_lag), 0.879, 5e-4);
  EXPECT_NEAR(prior_weight(1e6, prior_lag), 0.85, 1e-12);
  // The first candidate is faster than the range and is shown clamped.
  EXPECT_NEAR(60.0 * FR_44100_256 / 51, 202.7, 0.05);
  EXPECT_EQ(lag_to_bpm(51, FR_44100_256, 60.0, 200.0), 200.0);
}

TEST(LagRange, DegenerateRangesAndPresetsAreCaught) {
  EXPECT_TRUE(lag_range(FR_44100_256, 2067, 120.0, 120.0).empty());
  EXPECT_TRUE(lag_range(FR_44100_256, 2067, 150.0, 100.0).empty());
  EXPECT_TRUE(lag_range(FR_44100_256, 40, 60.0, 200.0).empty()) << "ring shorter than a beat";
  const LagRange wide = lag_range(FR_44100_256, 2067, 1e-300, 1e300);  // no integer overflow
  EXPECT_EQ(wide.lo, 1);
  EXPECT_EQ(wide.hi, 2066);

  const struct {
    double min, max, prior;
    bool usable;
  } cases[] = {
      {60, 200, 120, true},
      {0, 200, 120, false},
      {60, 0, 120, false},
      {60, 200, 0, false},
      {-60, 200, 120, false},
      {60, 60, 120, false},
      {90, 80, 120, false},
      {std::nan(""), 200, 120, false},
      {60, std::numeric_limits<double>::infinity(), 120, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preset_usable(c.min, c.max, c.prior), c.usable)
        << c.min << " " << c.max << " " << c.prior;
  }
}

TEST(HarmonicScore, LeavesOutTermsBeyondTheRing) {
  const std::vector<double> ones(100, 1.0);
  const double h7 = 1 + 1 / 2. + 1 / 3. + 1 / 4. + 1 / 5. + 1 / 6. + 1 / 7.;
  EXPECT_DOUBLE_EQ(harmonic_score(ones, 12), h7 + 1 / 8.);  // 8 x 12 = 96 < 100
  EXPECT_DOUBLE_EQ(harmonic_score(ones, 13), h7);           // 8 x 13 = 104
  EXPECT_DOUBLE_EQ(harmonic_score(ones, 49), 1.5);
  EXPECT_DOUBLE_EQ(harmonic_score(ones, 50), 1.0);
}

TEST(ScoreCandidates, EqualWeightedScoresPickTheSmallerLag) {
  std::vector<double> acf(20, 0.0);
  acf[10] = acf[11] = 1.0;
  std::vector<double> scores(2);
  const LagRange range{10, 11};
  CandidateScores c = score_candidates(acf, range, 10.5, scores);  // prior exactly between
  EXPECT_EQ(c.peak, 0u);
  EXPECT_EQ(scores, (std::vector<double>{1.0, 1.0}));
  EXPECT_DOUBLE_EQ(c.noise, 1.0);
  EXPECT_DOUBLE_EQ(c.confidence, 0.2);
  c = score_candidates(acf, range, 11.0, scores);
  EXPECT_EQ(c.peak, 1u) << "the prior breaks the tie";

  std::vector<double> negative(20, -1.0);
  c = score_candidates(negative, range, 10.5, scores);
  EXPECT_DOUBLE_EQ(c.noise, 1e-10) << "noise floor";
  EXPECT_DOUBLE_EQ(c.confidence, 0.0);
}

TEST(OctaveCorrection, ChecksRunInOrderOnTheLagLeftByTheOnesBefore) {
  // 44 100 Hz, block 256, range 60 ... 200 (lags 51 ... 172), gates 155 and 90.
  const LagRange range{51, 172};
  const struct {
    std::int64_t peak;
    std::vector<std::pair<int, double>> acf;
    std::int64_t lag;
    OctaveFix fix;
  } cases[] = {
      // 159 BPM: doubled lag passes (79.5 BPM), which is below the ÷2 gate, and the halved lag
      // passes too: back to the first lag, flag ÷2.
      {65, {{65, 1.0}, {130, 0.8}}, 65, OctaveFix::kHalfLag},
      // ... and 4:3 runs after that, on lag round(4 x 65 / 3) = 87; 0.75 is enough.
      {65, {{65, 1.0}, {130, 0.8}, {87, 0.75}}, 87, OctaveFix::kFourThirds},
      {65, {{65, 1.0}, {130, 0.8}, {87, 0.74}}, 65, OctaveFix::kHalfLag},
      // ×2 alone: the first lag is too weak to come back.
      {60, {{60, 0.5}, {120, 1.0}}, 120, OctaveFix::kDoubleLag},
      {60, {{60, 0.5}, {120, 1.0}, {160, 0.8}}, 160, OctaveFix::kFourThirds},
      // Too weak an alternative, or a slow tempo above the ÷2 gate: nothing fires.
      {51, {{51, 1.0}, {102, 0.74}}, 51, OctaveFix::kNone},
      {100, {{100, 1.0}, {50, 1.0}, {133, 0.1}}, 100, OctaveFix::kNone},
      // ÷2 from an odd lag takes floor(L / 2).
      {121, {{121, 1.0}, {60, 0.9}}, 60, OctaveFix::kHalfLag},
      // 4:3 beyond the range does not count.
      {150, {{150, 1.0}, {200, 1.0}}, 150, OctaveFix::kNone},
  };
  for (const auto& c : cases) {
    std::vector<double> acf(2067, 0.0);
    for (const auto& [lag, v] : c.acf) acf[lag] = v;
    const OctaveChoice got = correct_octave(c.peak, acf, range, FR_44100_256, 155.0, 90.0);
    EXPECT_EQ(got.lag, c.lag) << "peak " << c.peak;
    EXPECT_EQ(got.fix, c.fix) << "peak " << c.peak;
  }
  // A halved lag below the range does not count.
  std::vector<double> halves(2067, 0.0);
  halves[115] = halves[57] = 1.0;
  EXPECT_EQ(correct_octave(115, halves, {60, 172}, FR_44100_256, 155.0, 90.0).fix,
            OctaveFix::kNone);
  EXPECT_EQ(correct_octave(115, halves, {57, 172}, FR_44100_256, 155.0, 90.0).fix,
            OctaveFix::kHalfLag);
  // The gates are strict: exactly 155 BPM is not above the ×2 gate (fr 155 gives lag 60).
  std::vector<double> acf(200, 0.0);
  acf[60] = acf[120] = 1.0;
  EXPECT_EQ(correct_octave(60, acf, {40, 150}, 155.0, 155.0, 0.0).fix, OctaveFix::kNone);
  EXPECT_EQ(correct_octave(60, acf, {40, 150}, 155.0, 154.9, 0.0).fix, OctaveFix::kDoubleLag);
}

TEST(Refinement, ParabolaThroughTheNeighboursUnlessAtAnEnd) {
  const std::vector<double> scores = {1.0, 3.0, 2.0};
  EXPECT_DOUBLE_EQ(refine_lag(scores, 1, 50), 51.0 + 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(refine_lag(scores, 0, 50), 50.0);
  EXPECT_DOUBLE_EQ(refine_lag(scores, 2, 50), 52.0);
  EXPECT_DOUBLE_EQ(refine_lag(std::vector<double>{2.0, 2.0, 2.0}, 1, 50), 51.0);
  EXPECT_EQ(lag_to_bpm(0.0, 100.0, 60.0, 200.0), 200.0);
  EXPECT_EQ(lag_to_bpm(-3.0, 100.0, 60.0, 200.0), 60.0);
}

TEST(JumpRule, HoldsBackWeakJumpsFromTheMedianOfTheNewestFour) {
  const struct {
    std::vector<double> history;
    double bpm, peak_score;
    double entered;
    bool reset;
  } cases[] = {
      {{120, 120, 121, 119}, 130, 1.0, 130, false},          // within 15 %
      {{120, 120, 121, 119}, 140, 4.99, 120, false},         // weak jump: the median
      {{120, 120, 121, 119}, 140, 5.0, 140, true},           // strong jump: accepted, filter reset
      {{120, 120, 121, 119}, 100, 4.0, 120, false},          // downwards too
      {{120, 120, 121}, 200, 1.0, 200, false},               // fewer than four values
      {{60, 60, 120, 120, 121, 119}, 140, 1.0, 120, false},  // only the newest four count
      {{100, 110, 120, 130}, 135, 1.0, 115, false},  // median of four: mean of the middle two
  };
  for (const auto& c : cases) {
    const JumpDecision d = apply_jump_rule(c.bpm, c.history, c.peak_score, 1.0);
    EXPECT_DOUBLE_EQ(d.bpm, c.entered) << c.bpm;
    EXPECT_EQ(d.reset, c.reset) << c.bpm;
  }
}

TEST(KalmanFilter, GainsSettleAndAResetJumpsMostOfTheWay) {
  KalmanState s;
  EXPECT_EQ(kalman_step(s, 120.0, true), 1.0) << "the first value is taken as it is";
  EXPECT_EQ(s.x, 120.0);
  EXPECT_EQ(s.P, 9.0) << "reset ignored for the first value";
  const double expected[] = {0.55, 0.4357, 0.3968, 0.3824};
  for (const double k : expected) EXPECT_NEAR(kalman_step(s, 120.0, false), k, 5e-5);
  for (int i = 0; i < 50; ++i) kalman_step(s, 120.0, false);
  EXPECT_NEAR(kalman_step(s, 120.0, false), 0.3732, 5e-5);
  EXPECT_NEAR(s.P, std::sqrt(19.0) - 1.0, 1e-9);
  const double k = kalman_step(s, 140.0, true);
  EXPECT_DOUBLE_EQ(k, 102.0 / 111.0);
  EXPECT_NEAR(*s.x, 120.0 + 20.0 * 102.0 / 111.0, 1e-9);
}

TEST(Rounding, ExactDoubleToOneDecimalWithTiesToEven) {
  const struct {
    double in, out;
  } cases[] = {
      {120.25, 120.2}, {120.75, 120.8}, {120.35, 120.3}, {120.45, 120.5},
      {0.05, 0.1},     {0.15, 0.1},     {0.25, 0.2},     {-0.25, -0.2},
      {99.95, 100.0},  {128.0, 128.0},  {1e300, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_tenth(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isinf(round_to_tenth(std::numeric_limits<double>::infinity())));
}

// --- the analysis's tempo updates ----------------------------------------------------------------

// Reports of one analysis, each tagged with the frame it came in.
struct Reports {
  long frame = 0;
  std::vector<std::string> events;  // "curve", "acf", "bpm", "phase" in report order
  std::vector<long> curve_frames;
  std::vector<std::vector<double>> curve_bpms;
  std::vector<double> bpms;
  std::vector<std::string> fixes;
  std::vector<double> phases;
};

struct TempoRun {
  int rate, hop;
  Reports r;
  std::unique_ptr<TempoAnalysis> analysis;

  TempoRun(int rate_hz, int hop_size, double min_bpm = 60.0, double max_bpm = 200.0)
      : rate(rate_hz), hop(hop_size) {
    AnalysisCallbacks cb;
    cb.on_beat = [] {};
    cb.on_bpm = [this](double b) {
      r.events.push_back("bpm");
      r.bpms.push_back(b);
    };
    cb.on_level = [](std::span<const double>) {};
    cb.on_beat_phase = [this](double t) {
      r.events.push_back("phase");
      r.phases.push_back(t);
    };
    cb.on_debug_acf = [this](double, std::string_view fix) {
      r.events.push_back("acf");
      r.fixes.emplace_back(fix);
    };
    cb.on_debug_acf_curve = [this](std::span<const double> s, std::span<const double> b) {
      EXPECT_EQ(s.size(), b.size());
      r.events.push_back("curve");
      r.curve_frames.push_back(r.frame);
      r.curve_bpms.emplace_back(b.begin(), b.end());
    };
    analysis = std::make_unique<TempoAnalysis>(
        AnalysisParams{.hop_size = hop, .preset = {.min_bpm = min_bpm, .max_bpm = max_bpm}},
        std::move(cb));
  }
  // Clicks (short noise bursts) at `bpm`, or silence for bpm 0, for `frames` blocks.
  void feed(double bpm, long frames) {
    std::vector<float> block(hop);
    for (long f = 0; f < frames; ++f) {
      for (int i = 0; i < hop; ++i) {
        const long s = r.frame * hop + i;
        float v = 0.0f;
        if (bpm > 0) {
          const long period = std::lround(60.0 * rate / bpm);
          const long in_beat = s % period;
          if (in_beat < rate / 100) v = 0.8f * ((s * 7919) % 200 < 100 ? 1.0f : -1.0f);
        }
        block[i] = v;
      }
      ++r.frame;
      analysis->process_block(block, 1, rate, static_cast<double>(r.frame) * hop / rate);
    }
  }
};

TEST(TempoUpdate, RunsOnceTheRingIsFullAtMultiplesOfTheUpdatePeriod) {
  const struct {
    int rate, hop;
    long first, every;
  } cases[] = {
      {44100, 256, 2100, 60},
      {44100, 512, 1050, 30},
      {48000, 256, 2275, 65},
      {48000, 1024, 576, 16},
  };
  for (const auto& c : cases) {
    TempoRun run(c.rate, c.hop);
    run.feed(120.0, c.first + c.every);
    EXPECT_EQ(run.r.curve_frames, (std::vector<long>{c.first, c.first + c.every}))
        << c.rate << "/" << c.hop;
  }
}

TEST(TempoUpdate, ReportsCurveConfidenceTempoAndPhaseInThisOrder) {
  TempoRun run(44100, 256);
  run.feed(120.0, 2100);
  EXPECT_EQ(run.r.events, (std::vector<std::string>{"curve", "acf", "bpm", "phase"}));
  ASSERT_EQ(run.r.curve_bpms.size(), 1u);
  const std::vector<double>& bpms = run.r.curve_bpms[0];
  ASSERT_EQ(bpms.size(), 122u);
  EXPECT_EQ(bpms.front(), 200.0) << "lag 51 (202.7 BPM) clamped";
  EXPECT_DOUBLE_EQ(bpms.back(), 60.0 * FR_44100_256 / 172);
  EXPECT_TRUE(std::is_sorted(bpms.rbegin(), bpms.rend())) << "ascending lag";
  ASSERT_EQ(run.r.bpms.size(), 1u);
  EXPECT_NEAR(run.r.bpms[0], 120.0, 1.0);
  EXPECT_EQ(run.r.bpms[0], round_to_tenth(run.r.bpms[0]));
}

TEST(TempoUpdate, AnOctaveCorrectionReachesTheDebugReportAsItsText) {
  // Clicks above the 155 BPM gate, whose double lag is as strong: halved (×2), unless the halved
  // tempo falls below the 90 BPM gate and is doubled back (÷2).
  const struct {
    double bpm;
    std::string_view fix;
    double reported;
  } cases[] = {
      {170.0, "\xC3\xB7\x32", 170.0},  // "÷2"
      {195.0, "\xC3\x97\x32", 97.5},   // "×2"
  };
  for (const auto& c : cases) {
    TempoRun run(44100, 256);
    run.feed(c.bpm, 2100 + 10 * 60);
    ASSERT_FALSE(run.r.fixes.empty());
    EXPECT_EQ(run.r.fixes.back(), c.fix) << c.bpm;
    EXPECT_NEAR(run.r.bpms.back(), c.reported, 1.0) << c.bpm;
  }
}

TEST(TempoUpdate, SilenceReportsNothingBeforeAnEstimateAndOnlyTheTempoAfter) {
  TempoRun run(44100, 256);
  run.feed(0.0, 2100 + 5 * 60);
  EXPECT_TRUE(run.r.events.empty()) << "silence before any estimate";

  run.feed(128.0, 2100);
  ASSERT_FALSE(run.r.bpms.empty());
  EXPECT_NEAR(run.r.bpms.back(), 128.0, 1.5);
  // Once the clicks have left the 12 s ring, every update reports the last estimate alone.
  run.feed(0.0, 2100);
  const double estimate = run.r.bpms.back();
  run.r.events.clear();
  run.r.bpms.clear();
  run.feed(0.0, 5 * 60);
  EXPECT_EQ(run.r.events, std::vector<std::string>(5, "bpm"));
  EXPECT_EQ(run.r.bpms, std::vector<double>(5, estimate));
}

TEST(TempoUpdate, UnusablePresetKeepsTheLastEstimateWithItsPhase) {
  const struct {
    double min, max, prior;
  } presets[] = {{0.0, 200.0, 120.0},
                 {60.0, 200.0, 0.0},
                 {120.0, 120.0, 120.0},
                 {150.0, 100.0, 120.0},
                 {-10.0, -5.0, -1.0}};
  for (const auto& p : presets) {
    TempoRun run(44100, 256);
    run.feed(120.0, 2100 + 10 * 60);
    const double estimate = run.r.bpms.back();
    run.analysis->set_preset({p.min, p.max, p.prior, 155.0, 90.0});
    run.r.events.clear();
    run.r.bpms.clear();
    run.feed(120.0, 3 * 60);
    EXPECT_EQ(run.r.events,
              (std::vector<std::string>{"bpm", "phase", "bpm", "phase", "bpm", "phase"}))
        << p.min << " " << p.max << " " << p.prior;
    EXPECT_EQ(run.r.bpms, std::vector<double>(3, estimate));
    // A usable preset again: scoring resumes at the next update.
    run.analysis->set_preset({60.0, 200.0, 120.0, 155.0, 90.0});
    run.r.events.clear();
    run.feed(120.0, 60);
    EXPECT_EQ(run.r.events, (std::vector<std::string>{"curve", "acf", "bpm", "phase"}));
  }
}

TEST(TempoUpdate, PresetChangeAppliesFromTheNextUpdate) {
  TempoRun run(44100, 256);
  run.feed(120.0, 2100);
  run.analysis->set_preset({100.0, 140.0, 120.0, 155.0, 90.0});
  EXPECT_EQ(run.r.curve_bpms.back().size(), 122u) << "the update already made is unchanged";
  run.feed(120.0, 60);
  const std::vector<double>& bpms = run.r.curve_bpms.back();
  ASSERT_EQ(bpms.size(), static_cast<std::size_t>(103 - 73 + 1));  // lags 73 ... 103
  EXPECT_EQ(bpms.front(), 140.0);
  EXPECT_DOUBLE_EQ(bpms.back(), 60.0 * FR_44100_256 / 103);
}

}  // namespace
}  // namespace korvane
