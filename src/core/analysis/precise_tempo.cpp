#include "core/analysis/precise_tempo.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

#include "core/analysis/simd_kernels.h"
#include "core/analysis/tempo_math.h"

namespace korvane::tempo {
namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// e^{-2 pi i cycles}, with the whole turns taken off first so that a large argument keeps its
// precision.
std::complex<double> turn(double cycles) {
  return std::polar(1.0, -TWO_PI * (cycles - std::floor(cycles)));
}

// The phasors are turned by one step per value and set from the exact angle this often, so that
// rounding cannot build up over a long window.
constexpr std::size_t PHASOR_RESYNC = 256;

}  // namespace

void hann_window(std::span<double> out) {
  const std::size_t m = out.size();
  for (std::size_t t = 0; t < m; ++t) {
    out[t] =
        m == 1 ? 1.0
               : 0.5 - 0.5 * std::cos(TWO_PI * static_cast<double>(t) / static_cast<double>(m - 1));
  }
}

void window_acf(std::span<const double> h, RealFft<double>& forward, RealFft<double>& inverse,
                std::span<double> out) {
  const std::size_t m = h.size();
  if (m == 0) return;
  const std::span<double> x = forward.real();
  std::copy(h.begin(), h.end(), x.begin());
  std::fill(x.begin() + static_cast<std::ptrdiff_t>(m), x.end(), 0.0);
  forward.forward();
  power_spectrum(forward.bins().data(), forward.bins().size(), inverse.bins().data());
  inverse.inverse();
  const std::span<const double> r = inverse.real();
  // The transform's 1 / N cancels in the ratio. A window of zeros (two values) has none.
  const double zero = r[0];
  for (std::size_t L = 0; L < m; ++L) out[L] = zero > 0.0 ? r[L] / zero : 0.0;
}

double refine_period(std::span<const double> acf, std::span<const double> win_acf, double lag) {
  const std::size_t m = std::min(acf.size(), win_acf.size());
  if (!(lag > 0.0) || m < 3) return lag;
  const auto a = [&](std::int64_t L) {
    const auto i = static_cast<std::size_t>(L);
    return acf[i] / std::max(win_acf[i], WINDOW_ACF_FLOOR);
  };
  const auto last = static_cast<std::int64_t>(m) - 1;
  double period = lag;
  double num = 0.0;
  double den = 0.0;
  for (int k = 1; k <= REFINE_HARMONICS; ++k) {
    const double kp = k * period;
    if (kp > REFINE_REACH * static_cast<double>(m)) break;
    const auto centre = static_cast<std::int64_t>(std::llround(kp));
    const auto reach =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(REFINE_SEARCH * kp)));
    const std::int64_t lo = std::max<std::int64_t>(centre - reach, 0);
    const std::int64_t hi = std::min(centre + reach, last);
    if (lo >= hi) continue;
    std::int64_t j = lo;
    for (std::int64_t i = lo + 1; i <= hi; ++i) {
      if (a(i) > a(j)) j = i;
    }
    // A maximum at the edge is the slope of something else; a negative one is no peak.
    if (j == lo || j == hi || a(j) <= 0.0) continue;
    const double left = a(j - 1);
    const double mid = a(j);
    const double right = a(j + 1);
    const double d = left - 2.0 * mid + right;
    const double p =
        static_cast<double>(j) + (std::abs(d) > PARABOLA_GUARD ? 0.5 * (left - right) / d : 0.0);
    num += mid * k * p;
    den += mid * k * k;
    period = num / den;
  }
  return period;
}

std::optional<double> beat_offset(std::span<const double> s, double frame_rate, double bpm) {
  const std::size_t w = s.size();
  if (w == 0 || !(bpm > 0.0) || !std::isfinite(bpm) || !(frame_rate > 0.0)) return std::nullopt;
  const double f = bpm / 60.0;
  const double period = 1.0 / f;
  // Z_h = sum of s_j e^{-2 pi i h f t_j}, t_j = (j - w + 1) / fr: the four sums in one pass.
  std::array<std::complex<double>, PHASE_HARMONICS> z{};
  std::array<std::complex<double>, PHASE_HARMONICS> step{};
  std::array<std::complex<double>, PHASE_HARMONICS> ph{};
  for (int h = 0; h < PHASE_HARMONICS; ++h) step[h] = turn((h + 1) * f / frame_rate);
  const auto newest = static_cast<double>(w - 1);
  for (std::size_t start = 0; start < w; start += PHASOR_RESYNC) {
    const double t = (static_cast<double>(start) - newest) / frame_rate;
    for (int h = 0; h < PHASE_HARMONICS; ++h) ph[h] = turn((h + 1) * f * t);
    const std::size_t end = std::min(w, start + PHASOR_RESYNC);
    for (std::size_t j = start; j < end; ++j) {
      for (int h = 0; h < PHASE_HARMONICS; ++h) {
        z[h] += s[j] * ph[h];
        ph[h] *= step[h];
      }
    }
  }
  // The fundamental's phase says roughly where the beat lies; the weighted harmonics sharpen the
  // beat's peak near it, so an off-beat pattern cannot pull it away by half a period.
  const double tau1 = floor_mod(-std::arg(z[0]), TWO_PI) / TWO_PI * period;
  const auto comb = [&](double g) {
    double c = 0.0;
    for (int h = 0; h < PHASE_HARMONICS; ++h) {
      const double weight = 1.0 - static_cast<double>(h) / PHASE_HARMONICS;
      const double angle = TWO_PI * (h + 1) * g / PHASE_GRID;
      c += weight * (z[h].real() * std::cos(angle) - z[h].imag() * std::sin(angle));
    }
    return c;
  };
  const double centre = tau1 / period * PHASE_GRID;
  int best = -1;
  double best_c = 0.0;
  for (int g = 0; g < PHASE_GRID; ++g) {
    if (std::abs(std::remainder(g - centre, PHASE_GRID)) > PHASE_GRID / 4.0) continue;
    const double c = comb(g);
    if (best < 0 || c > best_c) {
      best = g;
      best_c = c;
    }
  }
  if (best < 0) best = static_cast<int>(std::lround(centre)) % PHASE_GRID;
  const double left = comb((best + PHASE_GRID - 1) % PHASE_GRID);
  const double right = comb((best + 1) % PHASE_GRID);
  const double mid = comb(best);
  const double d = left - 2.0 * mid + right;
  // Only a peak is interpolated: at the edge of the search the neighbour outside may be higher.
  const double delta =
      mid >= left && mid >= right && std::abs(d) > PARABOLA_GUARD ? 0.5 * (left - right) / d : 0.0;
  return floor_mod((best + delta) * period / PHASE_GRID, period);
}

double beat_after(double now, double offset, double period, double centre_lag) {
  double beat = now + offset - centre_lag;
  if (!(period > 0.0) || !std::isfinite(beat)) return beat;
  const double earliest = now - BEAT_PAST_SECS;
  beat -= std::floor((beat - earliest) / period) * period;
  // The division's rounding can leave it a hair outside.
  while (beat < earliest) beat += period;
  while (beat >= earliest + period) beat -= period;
  return beat;
}

bool agree(std::span<const double> v) {
  if (v.empty()) return false;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *lo > 0.0 && *hi / *lo - 1.0 <= AGREE_RATIO;
}

double median3(std::array<double, 3> v) {
  std::sort(v.begin(), v.end());
  return v[1];
}

bool related_tempo(double ratio) {
  constexpr double RATIOS[] = {2.0, 0.5, 1.5, 2.0 / 3.0, 4.0 / 3.0, 0.75, 3.0, 1.0 / 3.0};
  return std::any_of(std::begin(RATIOS), std::end(RATIOS),
                     [&](double r) { return std::abs(ratio / r - 1.0) <= RELATED_RATIO; });
}

}  // namespace korvane::tempo
