// The wide kernels (AVX2, where the CPU has it) give the same bits as the SSE2 / scalar ones, on
// awkward values too: NaN, infinities, -0, subnormals, and lengths that leave a tail.
#include "core/engine/simd_kernels.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace korvane::tempo {
namespace {

std::vector<float> awkward_floats(std::size_t n, std::uint32_t seed) {
  constexpr float SPECIAL[] = {std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               -0.0f,
                               0.0f,
                               std::numeric_limits<float>::denorm_min(),
                               -1e-40f,
                               3e38f};
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = (seed >> 28) == 0 ? SPECIAL[(seed >> 8) % 8]
                             : static_cast<float>(static_cast<int>(seed >> 9) - (1 << 22)) / 3e5f;
  }
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Outputs {
  std::vector<float> window, mags, max_out, rise;
};

Outputs run_all(const std::vector<float>& x, const std::vector<float>& y, int n, int count,
                int n_bins) {
  Outputs r{std::vector<float>(n), std::vector<float>(n_bins), std::vector<float>(n_bins),
            std::vector<float>(n_bins)};
  apply_window(x.data(), y.data(), r.window.data(), n);
  magnitudes(reinterpret_cast<const std::complex<float>*>(x.data()), std::min(count + 1, n_bins),
             r.mags.data());
  max_filter_and_rise(r.mags.data(), y.data(), count, n_bins, r.max_out.data(), r.rise.data());
  return r;
}

TEST(SimdKernels, WideKernelsGiveTheBaselineBits) {
  const bool wide = allow_wide_kernels(true);
  if (!wide) GTEST_SKIP() << "no wide kernels on this CPU";
  struct Case {
    int n, count, n_bins;
  };
  // Lengths around the vector widths; counts short of, and equal to, the spectrum.
  constexpr Case CASES[] = {{1, 1, 2},    {7, 5, 7},    {8, 8, 8},         {9, 3, 9},
                            {31, 17, 31}, {64, 63, 64}, {2048, 372, 1025}, {2048, 1025, 1025}};
  for (const Case& c : CASES) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      const std::vector<float> x = awkward_floats(2 * c.n + 2 * c.n_bins + 2, seed);
      const std::vector<float> y = awkward_floats(c.n + c.n_bins, seed + 100);
      ASSERT_TRUE(allow_wide_kernels(true));
      const Outputs fast = run_all(x, y, c.n, c.count, c.n_bins);
      allow_wide_kernels(false);
      const Outputs base = run_all(x, y, c.n, c.count, c.n_bins);
      EXPECT_TRUE(same_bits(fast.window, base.window)) << c.n << " seed " << seed;
      EXPECT_TRUE(same_bits(fast.mags, base.mags)) << c.n << " seed " << seed;
      EXPECT_TRUE(same_bits(fast.max_out, base.max_out)) << c.count << " seed " << seed;
      EXPECT_TRUE(same_bits(fast.rise, base.rise)) << c.count << " seed " << seed;
    }
  }
  allow_wide_kernels(true);
}

}  // namespace
}  // namespace korvane::tempo
