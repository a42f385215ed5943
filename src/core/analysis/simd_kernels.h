// The inner loops of the per-block onset function, four floats at a time with SSE2 (the x86-64
// baseline, so every such CPU runs them) and one at a time elsewhere. Both give the same bits:
// every result is one IEEE operation on the same operands in the same order (square root,
// product, sum, difference, and a maximum written as `a < b ? b : a`, as std::max is, so NaN and
// -0 come out as they do from std::max), and nothing is summed across lanes.
#pragma once

#include <complex>
#include <cstddef>

namespace korvane::tempo {

// On a CPU with AVX2 the float kernels below take eight values at a time (same operations, same
// bits). Tests turn that off to compare the two; returns whether the wide kernels now run.
bool allow_wide_kernels(bool allowed);

// out[j] = samples[j] * win[j] for j < n.
void apply_window(const float* samples, const float* win, float* out, int n);

// out[k] = sqrt(re^2 + im^2) of bins[k] for k < count.
void magnitudes(const std::complex<float>* bins, int count, float* out);

// Copies n values to both a and b (neither overlapping src) and returns whether none of them is
// NaN or infinite, in one pass.
bool copy_twice_checking_finite(const float* src, std::size_t n, float* a, float* b);

// The sums of a block that do not depend on its spectrum, each an independent chain of additions
// in index order: the squares of the block's samples (as doubles), and the sum of `recent` and
// then its squared deviations from the mean (the onset threshold's two sums).
struct BlockSums {
  double squares = 0.0;
  double recent = 0.0;
  double recent_dev = 0.0;
};
// apply_window, while the chains above are summed in the same loop: the windowing is limited by
// throughput and the sums by the latency of one addition, so each hides behind the other.
// `block` holds n_block floats (either may be empty).
// `recent` in two pieces, as a ring holds it: n_first values, then n_second more.
struct Segments {
  const double* first = nullptr;
  std::size_t n_first = 0;
  const double* second = nullptr;
  std::size_t n_second = 0;
};
BlockSums apply_window_and_sum(const float* samples, const float* win, float* out, int n,
                               const float* block, std::size_t n_block, Segments recent);

// For k < count: max_out[k] = the maximum of mag[k - 1], mag[k], mag[k + 1] (as
// std::max(std::max(mag[k - 1], mag[k]), mag[k + 1]), the edges of the n_bins-bin spectrum
// repeated), and rise[k] = std::max(mag[k] - prev[k], 0.0f). mag holds min(count + 1, n_bins)
// values.
void max_filter_and_rise(const float* mag, const float* prev, int count, int n_bins, float* max_out,
                         float* rise);

// The tempo update's element-wise passes, two doubles at a time.
// v[i] -= d for i < n.
void subtract(double* v, std::size_t n, double d);
// out[i] = in[i] * scale, then (when `divide`) out[i] /= divisor: two roundings, as two passes
// make.
void scale_and_divide(const double* in, std::size_t n, double scale, double divisor, bool divide,
                      double* out);
// out[k] = std::norm(in[k]) (re * re + im * im) as a real-valued bin, for k < count.
void power_spectrum(const std::complex<double>* in, std::size_t count, std::complex<double>* out);

}  // namespace korvane::tempo
