// Beat-phase prediction from the spectrum of the onset-function window: the worked example, the
// phase-to-offset mapping, interpolation between bins, the onset value's half-window lag and the
// 20 ms rule; then the analysis's predictions on synthetic beats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "core/analysis/tempo_analysis.h"
#include "core/analysis/tempo_math.h"
#include "support/test_support.h"

namespace korvane::tempo {
namespace {

constexpr double PI = std::numbers::pi;

// The Hann-windowed, mean-removed window, as the tempo update hands it over.
std::vector<double> prepared(const std::vector<double>& odf) {
  const std::size_t n = odf.size();
  std::vector<double> y(n);
  double mean = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    y[t] = odf[t] * (0.5 - 0.5 * std::cos(2.0 * PI * static_cast<double>(t) / (n - 1)));
    mean += y[t] / n;
  }
  for (double& v : y) v -= mean;
  return y;
}

// Bins k of its 2n-point DFT, each term's angle computed on its own: a reference for dft_bin.
std::vector<std::complex<double>> dft_bins(const std::vector<double>& y,
                                           std::initializer_list<std::size_t> ks) {
  const std::size_t n = y.size();
  std::vector<std::complex<double>> x(n + 1);
  for (const std::size_t k : ks) {
    for (std::size_t t = 0; t < n; ++t) {
      x[k] += y[t] * std::polar(1.0, -2.0 * PI * static_cast<double>(k * t % (2 * n)) / (2.0 * n));
    }
  }
  return x;
}

TEST(BeatPhase, WorkedExamplePredictsTheBeatATenthAfterNow) {
  // 100 frames per second, a 12 s window, 120 BPM, an onset at frames 10, 60, 110, ...
  constexpr std::size_t N = 1200;
  constexpr double FR = 100.0;
  std::vector<double> odf(N, 0.0);
  for (std::size_t t = 10; t < N; t += 50) odf[t] = 1.0;
  const std::vector<double> y = prepared(odf);
  const auto x = dft_bins(y, {48, 49});
  const auto phase = beat_phase(x, N, FR, 120.0);
  ASSERT_TRUE(phase);
  // The analysis's way, two bins summed from the window itself, agrees.
  const auto direct = beat_phase_of_window(y, FR, 120.0);
  ASSERT_TRUE(direct);
  EXPECT_NEAR(direct->offset_secs, phase->offset_secs, 1e-12);
  for (const std::size_t k : {0, 1, 48, 49, 777, 1199}) {
    const auto ref = dft_bins(y, {k})[k];
    EXPECT_NEAR(std::abs(dft_bin(y, k, 2 * N) - ref), 0.0, 1e-9 * (1 + std::abs(ref))) << k;
  }
  EXPECT_NEAR(phase->phase, -0.4 * PI, 1e-9);
  EXPECT_NEAR(phase->offset_secs, 0.1, 1e-9);
  EXPECT_DOUBLE_EQ(phase->period_secs, 0.5);
  // Without a lag the beat would be a tenth after now. At 44 100 Hz (blocks of 441 frames give
  // the 100 frames per second) the newest value describes audio 1024 / 44 100 s before now, so
  // the whole grid, and the predicted beat with it, lies that much earlier.
  const double now = 5000.0;
  EXPECT_NEAR(next_beat_abs(now, N / FR, *phase, 0.0), now + 0.1, 1e-9);
  EXPECT_DOUBLE_EQ(odf_centre_lag_secs(44100), 1024.0 / 44100.0);
  EXPECT_NEAR(next_beat_abs(now, N / FR, *phase, odf_centre_lag_secs(44100)),
              now + 0.1 - 1024.0 / 44100.0, 1e-9);
  EXPECT_NEAR(next_beat_abs(now, N / FR, *phase, odf_centre_lag_secs(44100)) - now, 0.07678, 1e-5);
}

TEST(BeatPhase, OffsetFollowsTheNegatedPhaseWithinOnePeriod) {
  constexpr std::size_t N = 1200;
  const struct {
    double phi, offset_periods;
  } cases[] = {
      {0.0, 0.0}, {PI, 0.5}, {1.0, (2 * PI - 1.0) / (2 * PI)}, {-PI / 2, 0.25}, {PI / 2, 0.75},
  };
  for (const auto& c : cases) {
    std::vector<std::complex<double>> x(N + 1);
    x[48] = std::polar(2.0, c.phi);
    const auto phase = beat_phase(x, N, 100.0, 120.0);  // k = 48 exactly
    ASSERT_TRUE(phase);
    EXPECT_NEAR(phase->offset_secs, c.offset_periods * 0.5, 1e-12) << c.phi;
  }
}

TEST(BeatPhase, TempoBetweenBinsInterpolatesTheCoefficients) {
  constexpr std::size_t N = 1200;
  std::vector<std::complex<double>> x(N + 1);
  x[48] = {1.0, 0.0};
  x[49] = {0.0, 1.5};
  // 121 BPM: k = 48.4, so Z = 0.6 x X[48] + 0.4 x X[49] = 0.6 + 0.6i.
  const auto phase = beat_phase(x, N, 100.0, 121.0);
  ASSERT_TRUE(phase);
  EXPECT_NEAR(phase->phase, PI / 4, 1e-9);
  // Beyond the spectrum: no prediction (k0 = n needs 30 x fr BPM).
  EXPECT_FALSE(beat_phase(x, N, 100.0, 3000.0));
  EXPECT_TRUE(beat_phase(x, N, 100.0, 2999.0));
  EXPECT_FALSE(beat_phase_of_window(std::vector<double>(N, 1.0), 100.0, 3000.0));
}

TEST(BeatPhase, PredictionUpTo20MsInThePastStandsLaterOnesMoveAPeriod) {
  // The rule applies to the beat after the lag has moved it: `offset_from_now` is where the
  // window's phase alone puts it.
  const struct {
    double offset_from_now, lag, expected_from_now;
  } cases[] = {
      {-0.010, 0.0, -0.010},        // 10 ms in the past: reported unchanged
      {-0.030, 0.0, -0.030 + 0.5},  // 30 ms: one period later
      {-0.020, 0.0, -0.020},        // exactly 20 ms still stands
      {0.3, 0.0, 0.3},              // in the future
      {-1.23, 0.0, -1.23 + 3 * 0.5},
      {0.013, 0.023, -0.010},         // the lag takes it 10 ms into the past: it stands
      {-0.007, 0.023, -0.030 + 0.5},  // 30 ms once the lag is taken: one period later
      {0.2, 0.023, 0.177},
  };
  const double now = 100.0;
  const double window = 12.0;
  for (const auto& c : cases) {
    const BeatPhase phase{0.0, window + c.offset_from_now, 0.5};
    EXPECT_NEAR(next_beat_abs(now, window, phase, c.lag) - now, c.expected_from_now, 1e-9)
        << c.offset_from_now << " with a lag of " << c.lag;
  }
}

// Beats at a known tempo and phase, fed block by block with the clock at each block's end. The
// tempos give a whole number of frames per beat, so the estimated period is exact and only the
// phase is measured (an error of 0.1 % in the period would move a prediction carried over the
// 12 s window by about 6 ms). Dated at the block's end, the onset values put every prediction
// after the beat; dated half a window earlier, none is late. Sharp onsets raise the flux before
// they reach the window's centre (the Hann slope is steepest a quarter window from its end, and
// a value compares two windows a block apart), so those predictions may be early by up to about
// a quarter window and a block.
TEST(BeatPhase, EnginePredictsSyntheticBeatsNeverLate) {
  enum class Hit { kClick, kKick, kTone };
  const struct {
    int rate, hop;
    int lag;  // frames per beat
  } grids[] = {
      {44100, 128, 172}, {44100, 256, 86},  {44100, 512, 43}, {44100, 441, 50},
      {48000, 128, 240}, {48000, 256, 100}, {48000, 512, 50},
  };
  constexpr double FIRST_BEAT = 0.1234;  // off the block grid
  constexpr double SECONDS = 30.0;
  constexpr double LOCKED_AFTER = 18.0;
  for (const auto& g : grids) {
    for (const Hit hit : {Hit::kClick, Hit::kKick, Hit::kTone}) {
      const double bpm = 60.0 * g.rate / g.hop / g.lag;
      SCOPED_TRACE(std::to_string(bpm) + " BPM, " + std::to_string(g.rate) + " Hz, blocks of " +
                   std::to_string(g.hop) + ", hit " + std::to_string(static_cast<int>(hit)));
      double now = 0.0;
      std::vector<double> predictions;
      AnalysisCallbacks cb;
      cb.on_beat = [] {};
      cb.on_bpm = [](double) {};
      cb.on_level = [](std::span<const double>) {};
      cb.on_beat_phase = [&](double t) {
        if (now >= LOCKED_AFTER) predictions.push_back(t);
      };
      TempoAnalysis analysis({.hop_size = g.hop}, std::move(cb));

      const double period = 60.0 / bpm;
      std::uint32_t rng = 7;
      const auto noise = [&] {
        rng = rng * 1664525u + 1013904223u;
        return static_cast<double>(rng >> 8) / (1 << 23) - 1.0;
      };
      const auto sine = [](double hz, double t) { return std::sin(2 * PI * hz * t); };
      std::vector<float> block(static_cast<std::size_t>(g.hop));
      const auto blocks = static_cast<std::int64_t>(SECONDS * g.rate / g.hop);
      for (std::int64_t b = 0; b < blocks; ++b) {
        for (int i = 0; i < g.hop; ++i) {
          const double t = static_cast<double>(b * g.hop + i) / g.rate;
          double v = 0.01 * noise();
          if (t >= FIRST_BEAT) {
            const double since = std::fmod(t - FIRST_BEAT, period);
            if (hit == Hit::kClick) {
              if (since < 0.01) v += 0.7 * noise() * std::exp(-since / 0.003);
            } else if (hit == Hit::kKick) {
              // A falling 120 -> 50 Hz sine with a short decay.
              v += 0.8 * std::exp(-since / 0.12) *
                   sine(50.0 + 70.0 * std::exp(-since / 0.02), since);
            } else {
              // A held chord with a 1 ms attack, released before the next beat.
              const double env = std::min(1.0, since / 0.001) *
                                 std::exp(-std::max(0.0, since - 0.6 * period) / 0.05);
              v += 0.4 * env * (sine(70, since) + 0.5 * sine(210, since) + 0.3 * sine(630, since));
            }
          }
          block[static_cast<std::size_t>(i)] = static_cast<float>(v);
        }
        now = static_cast<double>((b + 1) * g.hop) / g.rate;
        analysis.process_block(block, 1, g.rate, now);
      }

      ASSERT_GT(predictions.size(), 20u);
      std::vector<double> offsets;
      for (const double p : predictions) offsets.push_back(std::remainder(p - FIRST_BEAT, period));
      std::sort(offsets.begin(), offsets.end());
      const double median = offsets[offsets.size() / 2];
      const double earliest = -(N_FFT / 4.0 + g.hop) / g.rate - 0.003;
      EXPECT_LT(median, 0.002) << "late by " << 1000 * median << " ms";
      EXPECT_GT(median, earliest) << "early by " << -1000 * median << " ms";
      EXPECT_LT(offsets.back() - offsets.front(), 0.006) << "steady from one update to the next";
    }
  }
}

TEST(SmoothFftLength, IsTheNextLengthWithFactorsTwoThreeAndFive) {
  EXPECT_EQ(smooth_fft_length(4134), 4320u);  // 44 100 Hz, block 256: 2n = 2 x 3 x 13 x 53
  EXPECT_EQ(smooth_fft_length(18000), 18000u);
  EXPECT_EQ(smooth_fft_length(2), 2u);
  EXPECT_EQ(smooth_fft_length(7), 8u);
  EXPECT_EQ(smooth_fft_length(1), 1u);
}

TEST(FloorMod, TakesTheSignOfTheDivisor) {
  EXPECT_DOUBLE_EQ(floor_mod(-1.0, 2 * PI), 2 * PI - 1.0);
  EXPECT_DOUBLE_EQ(floor_mod(7.0, 2 * PI), 7.0 - 2 * PI);
  EXPECT_EQ(floor_mod(-1e-20, 2 * PI), 0.0) << "never the divisor itself";
  EXPECT_DOUBLE_EQ(floor_mod(1.0, -3.0), -2.0);
}

}  // namespace
}  // namespace korvane::tempo
