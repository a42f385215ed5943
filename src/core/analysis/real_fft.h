// Real FFTs of a fixed length on FFTW plans made once, at construction, with their own aligned
// buffers: the audio thread only fills a buffer and executes. Forward is unscaled
// (X[k] = sum x[t] e^{-2 pi i k t / N}, k = 0 ... N/2); inverse is unscaled too (the caller applies
// 1/N). Only the directions asked for are planned. Planning and destroying take a process-wide
// lock, because FFTW's planner is not thread-safe; executing needs none.
//
// Plans are estimated, never measured: the same length always gets the same plan, so results do
// not depend on the machine's load at planning time. FFTW's record of those plans (its wisdom) is
// kept in the user's cache folder (see fft_wisdom.h), so a later run finds them without planning.
#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace korvane {

enum class FftDirections { kForward, kInverse, kBoth };

template <typename T>
class RealFft {
 public:
  explicit RealFft(std::size_t n, FftDirections directions = FftDirections::kBoth);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  // n real values; forward() reads them, inverse() writes them.
  std::span<T> real() { return {real_, n_}; }
  // n / 2 + 1 bins; forward() writes them, inverse() reads them and may overwrite them.
  std::span<std::complex<T>> bins() { return {bins_, n_ / 2 + 1}; }

  // Only for a direction that was planned.
  void forward();
  void inverse();

 private:
  std::size_t n_;
  T* real_ = nullptr;
  std::complex<T>* bins_ = nullptr;
  void* forward_plan_ = nullptr;
  void* inverse_plan_ = nullptr;
};

extern template class RealFft<float>;
extern template class RealFft<double>;

}  // namespace korvane
