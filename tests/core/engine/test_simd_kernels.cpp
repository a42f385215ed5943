// The wide kernels (AVX2, where the CPU has it) give the same bits as the SSE2 / scalar ones, on
// awkward values too: NaN, infinities, -0, subnormals, and lengths that leave a tail; the windowing
// loop that sums on the side gives the sums of plain loops.
#include "core/analysis/simd_kernels.h"

#include "core/analysis/tempo_math.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace korvane::tempo {
namespace {

// The seed fixes the whole sequence, so a failure reported with its seed can be repeated. Nearby
// seeds give different inputs for the two operands.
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
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; a signed seed would
    // overflow with undefined behaviour.
    seed = seed * 1664525u + 1013904223u;
    // Top four bits of zero, one state in 16, pick a special value by bits 8 to 10. Otherwise the
    // upper 23 bits, less 4194304, are divided by 3e5, giving about -13.98 to 13.98. The cast to
    // int comes before the subtraction so that the result can be negative.
    v[i] = (seed >> 28) == 0 ? SPECIAL[(seed >> 8) % 8]
                             : static_cast<float>(static_cast<int>(seed >> 9) - (1 << 22)) / 3e5f;
  }
  return v;
}

// Compares bytes because == would reject equal NaNs and accept -0 for +0.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Outputs {
  std::vector<float> window, mags, max_out, rise;
};

// x serves twice, as n samples and as interleaved real and imaginary parts, so it needs at least n
// floats and two per magnitude computed. The filter reads the magnitudes made just before, so a
// difference there can show up in max_out and rise too.
Outputs run_all(const std::vector<float>& x, const std::vector<float>& y, int n, int count,
                int n_bins) {
  Outputs r{std::vector<float>(n), std::vector<float>(n_bins), std::vector<float>(n_bins),
            std::vector<float>(n_bins)};
  apply_window(x.data(), y.data(), r.window.data(), n);
  // One bin beyond count is computed where the spectrum has one: count 372 of 1025 bins gives 373
  // magnitudes, and the other 652 stay zero from the vector's construction.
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
      // The previous round left the wide kernels off; without this call the baseline would be
      // compared with itself.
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
  // The switch outlives the test, so it is turned back on for whatever runs next in the process.
  allow_wide_kernels(true);
}

TEST(SimdKernels, WindowingWithSumsGivesTheSumsOfPlainLoops) {
  struct Case {
    int n;
    std::size_t block, recent;
  };
  // Sums shorter and longer than the windowing loop, and none at all.
  constexpr Case CASES[] = {{2048, 64, 42}, {2048, 256, 42}, {2048, 1024, 42},
                            {16, 64, 42},   {2048, 0, 0},    {5, 3, 1}};
  for (const bool wide : {true, false}) {
    // On a CPU without wide kernels both rounds use the baseline, so the test needs no skip.
    allow_wide_kernels(wide);
    for (const Case& c : CASES) {
      const std::vector<float> x = awkward_floats(c.n, 3);
      const std::vector<float> w = awkward_floats(c.n, 4);
      std::vector<float> block(c.block);
      std::vector<double> recent(c.recent);
      // Block and recent values are finite, unlike the window operands: a NaN sum would fail
      // EXPECT_EQ even against itself.
      for (std::size_t i = 0; i < c.block; ++i) block[i] = 0.001f * static_cast<float>(i % 97);
      for (std::size_t i = 0; i < c.recent; ++i) recent[i] = 0.37 * static_cast<double>(i % 11);
      std::vector<float> got(c.n), want(c.n);
      // The recent values in two pieces, the second first in memory, as a wrapped ring has them.
      const std::size_t head = c.recent / 3;
      // For 42 values head is 14: ring holds values 14 to 41 first, then 0 to 13 from index 28.
      // The pieces name index 28 first, restoring the logical order. With one value head is 0 and
      // the first piece is empty.
      std::vector<double> ring(recent.begin() + static_cast<std::ptrdiff_t>(head), recent.end());
      ring.insert(ring.end(), recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(head));
      const Segments pieces{ring.data() + (c.recent - head), head, ring.data(), c.recent - head};
      const BlockSums sums =
          apply_window_and_sum(x.data(), w.data(), got.data(), c.n, block.data(), c.block, pieces);
      apply_window(x.data(), w.data(), want.data(), c.n);
      EXPECT_TRUE(same_bits(got, want)) << c.n;
      double squares = 0.0;
      // A float squared is exact in double, so only the additions can round; the exact comparison
      // below leaves no tolerance for that.
      for (const float v : block) squares += static_cast<double>(v) * static_cast<double>(v);
      EXPECT_EQ(sums.squares, squares) << c.block;
      if (c.recent > 0) {
        EXPECT_EQ(onset_threshold_from_sums(sums.recent, sums.recent_dev, c.recent),
                  onset_threshold(recent))
            << c.recent;
      }
    }
  }
  allow_wide_kernels(true);
}

TEST(SimdKernels, CopyingTwiceFindsEveryNonFiniteValueWherever) {
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    for (std::size_t n : {1u, 4u, 7u, 64u}) {
      // 3e38 is finite, but two of them added as floats overflow to infinity, so a check that
      // summed the values would wrongly reject this input.
      std::vector<float> v(n, 3e38f);
      v[0] = -0.0f;
      std::vector<float> a0(n), b0(n);
      EXPECT_TRUE(copy_twice_checking_finite(v.data(), n, a0.data(), b0.data()));
      EXPECT_TRUE(same_bits(a0, v) && same_bits(b0, v)) << n;
      for (std::size_t at = 0; at < n; ++at) {
        std::vector<float> w = v;
        w[at] = bad;
        std::vector<float> a(n), b(n);
        EXPECT_FALSE(copy_twice_checking_finite(w.data(), n, a.data(), b.data()));
        // Both copies must be complete even when the result is false, including the bad value
        // itself and everything after it.
        EXPECT_TRUE(same_bits(a, w) && same_bits(b, w)) << n << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace korvane::tempo
