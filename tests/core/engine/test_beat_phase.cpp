// Beat-phase prediction from the spectrum of the onset-function window: the worked example, the
// phase-to-offset mapping, interpolation between bins and the 20 ms rule.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "core/engine/tempo_math.h"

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
  // The engine's way, two bins summed from the window itself, agrees.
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
  const double now = 5000.0;
  EXPECT_NEAR(next_beat_abs(now, N / FR, *phase), now + 0.1, 1e-9);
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
  const struct {
    double offset_from_now, expected_from_now;
  } cases[] = {
      {-0.010, -0.010},        // 10 ms in the past: reported unchanged
      {-0.030, -0.030 + 0.5},  // 30 ms: one period later
      {-0.020, -0.020},        // exactly 20 ms still stands
      {0.3, 0.3},              // in the future
      {-1.23, -1.23 + 3 * 0.5},
  };
  const double now = 100.0;
  const double window = 12.0;
  for (const auto& c : cases) {
    const BeatPhase phase{0.0, window + c.offset_from_now, 0.5};
    EXPECT_NEAR(next_beat_abs(now, window, phase) - now, c.expected_from_now, 1e-9)
        << c.offset_from_now;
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
