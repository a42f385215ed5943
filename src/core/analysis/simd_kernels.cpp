/*
 * Does the element-wise arithmetic behind the onset function and the tempo update: windowing,
 * magnitudes, the maximum filter with its rise, a copy that checks for finite values, and the
 * double-precision passes around the autocorrelation. A kernel works through whole vectors first
 * and leaves the rest to a scalar loop that starts at the index where the vectors stopped. The
 * float kernels other than the copy ask use_avx2() first and hand over to an AVX2 twin.
 * apply_window_and_sum also carries a SumChains through its loop and finishes the sums afterwards.
 * Between calls only the detected CPU support and the AVX2 switch persist.
 */
#include "core/analysis/simd_kernels.h"

#include <algorithm>
#include <cmath>

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Eight floats at a time where the CPU has AVX2, chosen when the program runs; the baseline build
// stays SSE2. Only element-wise operations: a 256-bit multiply, square root or maximum rounds each
// lane exactly as the 128-bit one does, and nothing here fuses a multiply with an add.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_MSC_VER)
#define KORVANE_KERNELS_AVX2 1
#include <immintrin.h>
// Lets a single function use AVX2 instructions while the rest keeps the baseline, so a function
// marked with it may run only after use_avx2() has returned true.
#define KORVANE_AVX2 __attribute__((target("avx2")))
#endif

// GCC would turn the stores of the copy loop below into memcpy calls, which read the source
// again for each copy.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVANE_NO_COPY_CALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define KORVANE_NO_COPY_CALLS
#endif

namespace korvane::tempo {
namespace {

// std::max(a, b) is `a < b ? b : a`; maxps(x, y) is `x > y ? x : y`, so the operands swap.
inline float max_of(float a, float b) {
  return a < b ? b : a;
}

#if defined(__SSE2__)
inline __m128 max_of(__m128 a, __m128 b) {
  // maxps returns its second operand when either is NaN or both are zeros, which here is a, just
  // as std::max does: max_of(NaN, 1) is NaN, but max_of(1, NaN) is 1.
  return _mm_max_ps(b, a);
}
#endif

// The chains of apply_window_and_sum, one addition each per step of the windowing loop: the
// squares for steps < n_block, the recent values for steps < n_recent, then their deviations.
struct SumChains {
  const float* block;
  std::size_t n_block;
  Segments recent;
  std::size_t n_recent;
  BlockSums sums;
  // Valid from step n_recent - 1 on; the deviation steps that read it all come later.
  double mean = 0.0;

  inline double recent_at(std::size_t i) const {
    return i < recent.n_first ? recent.first[i] : recent.second[i - recent.n_first];
  }

  // Must be called with i = 0, 1, 2 and so on, without gaps or repeats, because the mean depends
  // on the order. With n_recent = 3, steps 0 to 2 add the values, step 2 also sets the mean, and
  // steps 3 to 5 add the squared deviations of values 0 to 2.
  inline void step(std::size_t i) {
    if (i < n_block) {
      const double v = block[i];
      sums.squares += v * v;
    }
    if (i < n_recent) {
      sums.recent += recent_at(i);
      if (i + 1 == n_recent) mean = sums.recent / static_cast<double>(n_recent);
    } else if (i < 2 * n_recent) {
      const double d = recent_at(i - n_recent) - mean;
      sums.recent_dev += d * d;
    }
  }
  // The steps the windowing loop had no room for.
  inline void finish(std::size_t from) {
    // `from` is the number of steps already taken. How many that is depends on the vector width,
    // but the additions keep their index order, so the sums do not. With no steps left the loop
    // does nothing.
    for (std::size_t i = from; i < std::max(n_block, 2 * n_recent); ++i) step(i);
  }
};

#if defined(KORVANE_KERNELS_AVX2)
KORVANE_AVX2 inline __m256 max_of(__m256 a, __m256 b) {
  return _mm256_max_ps(b, a);
}

bool cpu_has_avx2() {
  // This runs during static initialisation, possibly ahead of the runtime's own CPU detection, so
  // the detection is requested before its result is read.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool CPU_HAS_AVX2 = cpu_has_avx2();
std::atomic<bool> g_avx2_allowed{true};

inline bool use_avx2() {
  // Relaxed order is enough: the flag guards no other data, and a thread that still sees the old
  // value gets the same bits from the other path.
  return CPU_HAS_AVX2 && g_avx2_allowed.load(std::memory_order_relaxed);
}

KORVANE_AVX2 void apply_window_avx2(const float* __restrict samples, const float* __restrict win,
                                    float* __restrict out, int n) {
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(out + j,
                     _mm256_mul_ps(_mm256_loadu_ps(samples + j), _mm256_loadu_ps(win + j)));
  }
  for (; j < n; ++j) out[j] = samples[j] * win[j];
}

KORVANE_AVX2 BlockSums apply_window_and_sum_avx2(const float* __restrict samples,
                                                 const float* __restrict win, float* __restrict out,
                                                 int n, SumChains c) {
  int j = 0;
  std::size_t i = 0;
  for (; j + 8 <= n; j += 8, ++i) {
    _mm256_storeu_ps(out + j,
                     _mm256_mul_ps(_mm256_loadu_ps(samples + j), _mm256_loadu_ps(win + j)));
    // One scalar step for eight products: n = 20 gives two steps here, and finish(2) does the
    // others.
    c.step(i);
  }
  for (; j < n; ++j) out[j] = samples[j] * win[j];
  c.finish(i);
  return c.sums;
}

KORVANE_AVX2 void magnitudes_avx2(const float* __restrict v, int count, float* __restrict out) {
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 a = _mm256_loadu_ps(v + 2 * k);      // bins 0 ... 3, re im interleaved
    const __m256 b = _mm256_loadu_ps(v + 2 * k + 8);  // bins 4 ... 7
    const __m256 sa = _mm256_mul_ps(a, a);
    const __m256 sb = _mm256_mul_ps(b, b);
    // Per 128-bit lane: bins 0 1 4 5 | 2 3 6 7; the 64-bit permute puts them in order.
    const __m256 re2 = _mm256_shuffle_ps(sa, sb, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 im2 = _mm256_shuffle_ps(sa, sb, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 m = _mm256_sqrt_ps(_mm256_add_ps(re2, im2));
    // Picks the 64-bit quarters 0, 2, 1, 3, which turns bins 0 1 | 4 5 | 2 3 | 6 7 into 0 to 7.
    _mm256_storeu_ps(out + k, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(m),
                                                                     _MM_SHUFFLE(3, 1, 2, 0))));
  }
  for (; k < count; ++k) {
    const float re = v[2 * k];
    const float im = v[2 * k + 1];
    out[k] = std::sqrt(re * re + im * im);
  }
}

// The inner bins 1 ... inner_end - 1 from k = 1 on; returns where it stopped.
KORVANE_AVX2 int max_filter_and_rise_avx2(const float* __restrict mag, const float* __restrict prev,
                                          int inner_end, float* __restrict max_out,
                                          float* __restrict rise) {
  const __m256 zero = _mm256_setzero_ps();
  int k = 1;
  // The right neighbours reach up to mag[k + 8], which is at most mag[inner_end], the last value
  // the caller has to supply.
  for (; k + 8 <= inner_end; k += 8) {
    const __m256 left = _mm256_loadu_ps(mag + k - 1);
    const __m256 mid = _mm256_loadu_ps(mag + k);
    const __m256 right = _mm256_loadu_ps(mag + k + 1);
    _mm256_storeu_ps(max_out + k, max_of(max_of(left, mid), right));
    _mm256_storeu_ps(rise + k, max_of(_mm256_sub_ps(mid, _mm256_loadu_ps(prev + k)), zero));
  }
  return k;
}
#else
inline bool use_avx2() {
  return false;
}
#endif

}  // namespace

bool allow_wide_kernels(bool allowed) {
#if defined(KORVANE_KERNELS_AVX2)
  g_avx2_allowed.store(allowed, std::memory_order_relaxed);
  // On a CPU without AVX2 this is false even when allowed, so a test can tell that there is no
  // wide path to compare.
  return CPU_HAS_AVX2 && allowed;
#else
  (void)allowed;
  return false;
#endif
}

// __restrict is a promise the header does not show: out must not overlap samples or win, so this
// cannot window a buffer in place.
void apply_window(const float* __restrict samples, const float* __restrict win,
                  float* __restrict out, int n) {
#if defined(KORVANE_KERNELS_AVX2)
  if (use_avx2()) return apply_window_avx2(samples, win, out, n);
#endif
  int j = 0;
#if defined(__SSE2__)
  for (; j + 4 <= n; j += 4) {
    _mm_storeu_ps(out + j, _mm_mul_ps(_mm_loadu_ps(samples + j), _mm_loadu_ps(win + j)));
  }
#endif
  for (; j < n; ++j) out[j] = samples[j] * win[j];
}

// Both copies are completed even when a bad value turns up. _slide_window_if_finite then leaves
// its position where it was, so cleaned samples can be written over the same places. With n = 0
// the result is true.
KORVANE_NO_COPY_CALLS bool copy_twice_checking_finite(const float* __restrict src, std::size_t n,
                                                      float* __restrict a, float* __restrict b) {
  // A float is NaN or infinite exactly when its exponent bits are all set.
  constexpr std::uint32_t EXP = 0x7f800000u;
  std::size_t i = 0;
  std::uint32_t bad = 0;
#if defined(__SSE2__)
  const __m128i exp = _mm_set1_epi32(static_cast<int>(EXP));
  __m128i any = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i), x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), x);
    // Compares bits as integers, lane by lane: 1.0f masks to 0x3f800000 and passes, while infinity
    // and NaN mask to 0x7f800000 and set their lane for good.
    any = _mm_or_si128(any, _mm_cmpeq_epi32(_mm_and_si128(x, exp), exp));
  }
  // A bad lane sets four of these sixteen bits; only zero or non-zero matters.
  bad = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
#endif
  for (; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, src + i, sizeof bits);
    a[i] = src[i];
    b[i] = src[i];
    bad |= (bits & EXP) == EXP;
  }
  return bad == 0;
}

BlockSums apply_window_and_sum(const float* __restrict samples, const float* __restrict win,
                               float* __restrict out, int n, const float* block,
                               std::size_t n_block, Segments recent) {
  // The empty braces start the three sums at zero. The chain length counts both pieces of
  // `recent`, so an empty one skips its two sums.
  SumChains c{block, n_block, recent, recent.n_first + recent.n_second, {}};
#if defined(KORVANE_KERNELS_AVX2)
  if (use_avx2()) return apply_window_and_sum_avx2(samples, win, out, n, c);
#endif
  int j = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; j + 4 <= n; j += 4, ++i) {
    _mm_storeu_ps(out + j, _mm_mul_ps(_mm_loadu_ps(samples + j), _mm_loadu_ps(win + j)));
    c.step(i);
  }
#endif
  for (; j < n; ++j) out[j] = samples[j] * win[j];
  c.finish(i);
  return c.sums;
}

void magnitudes(const std::complex<float>* __restrict bins, int count, float* __restrict out) {
  // The standard lets an array of std::complex be read as its parts: bin k is v[2k] and v[2k + 1].
  const float* v = reinterpret_cast<const float*>(bins);
#if defined(KORVANE_KERNELS_AVX2)
  if (use_avx2()) return magnitudes_avx2(v, count, out);
#endif
  int k = 0;
#if defined(__SSE2__)
  for (; k + 4 <= count; k += 4) {
    const __m128 a = _mm_loadu_ps(v + 2 * k);      // re0 im0 re1 im1
    const __m128 b = _mm_loadu_ps(v + 2 * k + 4);  // re2 im2 re3 im3
    const __m128 sa = _mm_mul_ps(a, a);
    const __m128 sb = _mm_mul_ps(b, b);
    // Takes the even elements of both registers, the four squared real parts; the next line takes
    // the odd ones, the imaginary parts.
    const __m128 re2 = _mm_shuffle_ps(sa, sb, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im2 = _mm_shuffle_ps(sa, sb, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(out + k, _mm_sqrt_ps(_mm_add_ps(re2, im2)));
  }
#endif
  for (; k < count; ++k) {
    const float re = v[2 * k];
    const float im = v[2 * k + 1];
    // The squares are floats and can overflow: a part of 1e20 gives infinity.
    // _flux_of_windowed_frame turns a flux that is not finite into 0.
    out[k] = std::sqrt(re * re + im * im);
  }
}

void max_filter_and_rise(const float* __restrict mag, const float* __restrict prev, int count,
                         int n_bins, float* __restrict max_out, float* __restrict rise) {
  if (count <= 0) return;
  // The last bin of the spectrum has no right neighbour and is left to the end. With count below
  // n_bins, bin count - 1 still reads mag[count].
  const int inner_end = std::min(count, n_bins - 1);
  // Repeating the edge leaves just two values to compare. mag[1] is read even for count = 1, so
  // n_bins must be at least 2.
  max_out[0] = max_of(mag[0], mag[1]);
  rise[0] = max_of(mag[0] - prev[0], 0.0f);
  int k = 1;
#if defined(KORVANE_KERNELS_AVX2)
  // The narrower loops go on from the returned k. For inner_end = 200 AVX2 stops at 193, SSE2 at
  // 197, and the scalar loop does 197 to 199.
  if (use_avx2()) k = max_filter_and_rise_avx2(mag, prev, inner_end, max_out, rise);
#endif
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps();
  for (; k + 4 <= inner_end; k += 4) {
    const __m128 left = _mm_loadu_ps(mag + k - 1);
    const __m128 mid = _mm_loadu_ps(mag + k);
    const __m128 right = _mm_loadu_ps(mag + k + 1);
    _mm_storeu_ps(max_out + k, max_of(max_of(left, mid), right));
    // The difference comes first, so a NaN stays NaN instead of becoming 0, as in the scalar loop.
    _mm_storeu_ps(rise + k, max_of(_mm_sub_ps(mid, _mm_loadu_ps(prev + k)), zero));
  }
#endif
  for (; k < inner_end; ++k) {
    max_out[k] = max_of(max_of(mag[k - 1], mag[k]), mag[k + 1]);
    rise[k] = max_of(mag[k] - prev[k], 0.0f);
  }
  if (count == n_bins) {
    max_out[n_bins - 1] = max_of(mag[n_bins - 2], mag[n_bins - 1]);
    rise[n_bins - 1] = max_of(mag[n_bins - 1] - prev[n_bins - 1], 0.0f);
  }
}

void subtract(double* v, std::size_t n, double d) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d dd = _mm_set1_pd(d);
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(v + i, _mm_sub_pd(_mm_loadu_pd(v + i), dd));
#endif
  for (; i < n; ++i) v[i] -= d;
}

void scale_and_divide(const double* __restrict in, std::size_t n, double scale, double divisor,
                      bool divide, double* __restrict out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d s = _mm_set1_pd(scale);
  const __m128d q = _mm_set1_pd(divisor);
  // Multiplying by scale / divisor would round differently. Without `divide` the divisor goes
  // unused, so the callers may pass a peak of zero. When it is the scaled in[0], out[0] becomes
  // exactly 1.
  if (divide) {
    for (; i + 2 <= n; i += 2) {
      _mm_storeu_pd(out + i, _mm_div_pd(_mm_mul_pd(_mm_loadu_pd(in + i), s), q));
    }
  } else {
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, _mm_mul_pd(_mm_loadu_pd(in + i), s));
  }
#endif
  for (; i < n; ++i) {
    const double v = in[i] * scale;
    out[i] = divide ? v / divisor : v;
  }
}

void power_spectrum(const std::complex<double>* __restrict in, std::size_t count,
                    std::complex<double>* __restrict out) {
  const double* src = reinterpret_cast<const double*>(in);
  double* dst = reinterpret_cast<double*>(out);
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  for (; k + 2 <= count; k += 2) {
    const __m128d a = _mm_loadu_pd(src + 2 * k);      // re0 im0
    const __m128d b = _mm_loadu_pd(src + 2 * k + 2);  // re1 im1
    const __m128d sa = _mm_mul_pd(a, a);
    const __m128d sb = _mm_mul_pd(b, b);
    // The low halves pair the squared real parts and the high halves the squared imaginary parts,
    // so p holds the powers of both bins.
    const __m128d p = _mm_add_pd(_mm_unpacklo_pd(sa, sb), _mm_unpackhi_pd(sa, sb));
    // Writes the zero imaginary part too, since out is the inverse transform's input and would
    // otherwise keep old values: 3 + 4i becomes 25 + 0i.
    _mm_storeu_pd(dst + 2 * k, _mm_unpacklo_pd(p, zero));
    _mm_storeu_pd(dst + 2 * k + 2, _mm_unpackhi_pd(p, zero));
  }
#endif
  for (; k < count; ++k) out[k] = std::norm(in[k]);
}

}  // namespace korvane::tempo
