/*
 * Wraps FFTW's separate float and double C interfaces behind one template, so that the transform
 * class is written once for both precisions. The constructor allocates two buffers and binds the
 * plans to them under the planner lock; each transform then just executes a stored plan on those
 * same buffers. Callers therefore fill one buffer, execute, and read the other.
 */
#include "core/analysis/real_fft.h"

#include <fftw3.h>

#include "core/analysis/fft_wisdom.h"

#include <new>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

// Estimated plans: measured ones would differ from machine to machine and run to run (and so
// would the last bits of the results), and the estimated ones are fast enough for one transform
// per block.
constexpr unsigned PLAN_FLAGS = FFTW_ESTIMATE;

// Left undefined, so a precision without a specialization below fails to compile. Plans pass
// through as void*, which keeps fftw3.h out of the class's header.
template <typename T>
struct Fftw;

template <>
struct Fftw<float> {
  using Complex = fftwf_complex;
  static constexpr FftPrecision PRECISION = FftPrecision::kFloat;
  static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
  static void free(void* p) { fftwf_free(p); }
  static void* plan_r2c(int n, float* in, std::complex<float>* out) {
    return fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<Complex*>(out), PLAN_FLAGS);
  }
  static void* plan_c2r(int n, std::complex<float>* in, float* out) {
    return fftwf_plan_dft_c2r_1d(n, reinterpret_cast<Complex*>(in), out, PLAN_FLAGS);
  }
  static void execute(void* p) { fftwf_execute(static_cast<fftwf_plan>(p)); }
  static void destroy(void* p) { fftwf_destroy_plan(static_cast<fftwf_plan>(p)); }
};

template <>
struct Fftw<double> {
  using Complex = fftw_complex;
  static constexpr FftPrecision PRECISION = FftPrecision::kDouble;
  static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
  static void free(void* p) { fftw_free(p); }
  static void* plan_r2c(int n, double* in, std::complex<double>* out) {
    return fftw_plan_dft_r2c_1d(n, in, reinterpret_cast<Complex*>(out), PLAN_FLAGS);
  }
  static void* plan_c2r(int n, std::complex<double>* in, double* out) {
    return fftw_plan_dft_c2r_1d(n, reinterpret_cast<Complex*>(in), out, PLAN_FLAGS);
  }
  static void execute(void* p) { fftw_execute(static_cast<fftw_plan>(p)); }
  static void destroy(void* p) { fftw_destroy_plan(static_cast<fftw_plan>(p)); }
};

}  // namespace

template <typename T>
RealFft<T>::RealFft(std::size_t n, FftDirections directions) : n_(n) {
  // The upper bound of 2^30 keeps the casts to int below within range.
  if (n == 0 || n > static_cast<std::size_t>(1) << 30) {
    throw std::invalid_argument("FFT length out of range: " + std::to_string(n));
  }
  using F = Fftw<T>;
  const bool want_forward = directions != FftDirections::kInverse;
  const bool want_inverse = directions != FftDirections::kForward;
  {
    const FftPlannerLock lock(F::PRECISION);
    real_ = static_cast<T*>(F::alloc(sizeof(T) * n_));
    // A real signal's spectrum is conjugate-symmetric, so n / 2 + 1 bins hold it whole: 5 for n =
    // 8, 3 for n = 5.
    bins_ = static_cast<std::complex<T>*>(F::alloc(sizeof(std::complex<T>) * (n_ / 2 + 1)));
    if (real_ && bins_) {
      if (want_forward) forward_plan_ = F::plan_r2c(static_cast<int>(n_), real_, bins_);
      if (want_inverse) inverse_plan_ = F::plan_c2r(static_cast<int>(n_), bins_, real_);
    }
    // A failed allocation also ends here, because it leaves both plans null and at least one
    // direction is always wanted. The destructor does not run when a constructor throws, so
    // everything is released by hand.
    if ((want_forward && !forward_plan_) || (want_inverse && !inverse_plan_)) {
      if (forward_plan_) F::destroy(forward_plan_);
      if (inverse_plan_) F::destroy(inverse_plan_);
      F::free(real_);
      F::free(bins_);
      throw std::bad_alloc();
    }
  }
  // FFTW's allocator leaves memory uninitialised; zeroing makes a transform of an unfilled buffer
  // well defined.
  for (std::size_t i = 0; i < n_; ++i) real_[i] = T(0);
  for (std::size_t i = 0; i < n_ / 2 + 1; ++i) bins_[i] = std::complex<T>(0);
}

template <typename T>
RealFft<T>::~RealFft() {
  using F = Fftw<T>;
  // Destroying a plan touches the planner's shared state, so it needs the lock, but without the
  // wisdom file work.
  const FftPlannerLock lock(F::PRECISION, false);
  if (forward_plan_) F::destroy(forward_plan_);
  if (inverse_plan_) F::destroy(inverse_plan_);
  F::free(real_);
  F::free(bins_);
}

template <typename T>
void RealFft<T>::forward() {
  Fftw<T>::execute(forward_plan_);
}

template <typename T>
void RealFft<T>::inverse() {
  Fftw<T>::execute(inverse_plan_);
}

// Another precision needs a specialization above as well as an instantiation here and its extern
// declaration in the header.
template class RealFft<float>;
template class RealFft<double>;

}  // namespace korvane
