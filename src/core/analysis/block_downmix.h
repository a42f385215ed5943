// BlockDownmix: the arithmetic of a block before the frame pipeline, one RMS level per channel and
// the mono downmix. reserve() sizes the buffers before a stream starts; a larger block grows them
// once, so the steady path never allocates.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace korvane {

class BlockDownmix {
 public:
  void reserve(std::size_t frames, int channels);
  // `interleaved` holds frames x channels samples, channels >= 1. Returns the mono signal: the
  // mean of the channels sample by sample, or with one channel a view of `interleaved` itself.
  // The result and levels() stay valid until the next call.
  std::span<const float> process(std::span<const float> interleaved, int channels);
  // Square root of the mean of the squares of each channel's samples (0 for an empty block).
  std::span<const double> levels() const { return {levels_.data(), n_levels_}; }
  // The sum of the squares of the mono signal's samples (as doubles, in order); not finite
  // exactly when a sample is not.
  double mono_sum_sq() const { return mono_sum_sq_; }
  // The levels of a one-channel block of `frames` samples from the sum of their squares, when
  // the caller has summed them itself.
  void set_mono_sum_sq(double sum_sq, std::size_t frames);

 private:
  std::vector<double> levels_;
  double mono_sum_sq_ = 0.0;
  std::size_t n_levels_ = 0;
  std::vector<float> mono_;
};

}  // namespace korvane
