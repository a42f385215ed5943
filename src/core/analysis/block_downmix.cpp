#include "core/analysis/block_downmix.h"

#include <algorithm>
#include <cmath>

namespace korvane {

void BlockDownmix::reserve(std::size_t frames, int channels) {
  const auto n = static_cast<std::size_t>(std::max(channels, 1));
  if (levels_.size() < n) levels_.resize(n);
  if (n > 1 && mono_.size() < frames) mono_.resize(frames);
}

namespace {

// One pass over the frames for every sum of a block: each channel's sum of squares (into `acc`),
// the mono mean and its sum of squares. Each sum still runs in frame order; they only share the
// loop. N: the channel count when known at compile time (0: `channels`).
template <std::size_t N>
double downmix_pass(const float* in, std::size_t frames, std::size_t channels, double* acc,
                    float* mono) {
  const std::size_t n = N ? N : channels;
  for (std::size_t c = 0; c < n; ++c) acc[c] = 0.0;
  double mono_sq = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = in + f * n;
    double sum = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
      const double v = frame[c];
      acc[c] += v * v;
      sum += v;
    }
    if (mono) {
      const float m = static_cast<float>(sum / static_cast<double>(n));
      mono[f] = m;
      const double mv = m;
      mono_sq += mv * mv;
    }
  }
  return mono_sq;
}

}  // namespace

void BlockDownmix::set_mono_sum_sq(double sum_sq, std::size_t frames) {
  if (levels_.empty()) levels_.resize(1);
  n_levels_ = 1;
  mono_sum_sq_ = sum_sq;
  levels_[0] = frames > 0 ? std::sqrt(sum_sq / static_cast<double>(frames)) : 0.0;
}

std::span<const float> BlockDownmix::process(std::span<const float> interleaved, int channels) {
  const auto n = static_cast<std::size_t>(std::max(channels, 1));
  const std::size_t frames = interleaved.size() / n;
  reserve(frames, static_cast<int>(n));
  n_levels_ = n;
  double* acc = levels_.data();
  const float* in = interleaved.data();
  if (n == 1) {
    downmix_pass<1>(in, frames, 1, acc, nullptr);
    mono_sum_sq_ = acc[0];
  } else if (n == 2) {
    mono_sum_sq_ = downmix_pass<2>(in, frames, 2, acc, mono_.data());
  } else {
    mono_sum_sq_ = downmix_pass<0>(in, frames, n, acc, mono_.data());
  }
  for (std::size_t c = 0; c < n; ++c) {
    levels_[c] = frames > 0 ? std::sqrt(acc[c] / static_cast<double>(frames)) : 0.0;
  }
  if (n == 1) return interleaved.first(frames);
  return {mono_.data(), frames};
}

}  // namespace korvane
