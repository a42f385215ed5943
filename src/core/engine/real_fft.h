// Real FFTs of a fixed length on FFTW plans made once, at construction, with their own aligned
// buffers: the audio thread only fills a buffer and executes. Forward is unscaled
// (X[k] = sum x[t] e^{-2 pi i k t / N}, k = 0 ... N/2); inverse is unscaled too (the caller applies
// 1/N). Planning and destroying take a process-wide lock, because FFTW's planner is not
// thread-safe; executing needs none.
#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace korvane {

template <typename T>
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  // n real values; forward() reads them, inverse() writes them.
  std::span<T> real() { return {real_, n_}; }
  // n / 2 + 1 bins; forward() writes them, inverse() reads them and may overwrite them.
  std::span<std::complex<T>> bins() { return {bins_, n_ / 2 + 1}; }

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
