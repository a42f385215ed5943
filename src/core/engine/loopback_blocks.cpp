#include "core/engine/loopback_blocks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace korvane {

LoopbackBlockAssembler::LoopbackBlockAssembler(int channels, int sample_rate,
                                               std::int64_t silence_gap_ticks, std::int64_t now)
    : channels_(static_cast<std::size_t>(channels)),
      rate_(sample_rate),
      silence_gap_(silence_gap_ticks),
      next_(now),
      last_arrival_(now) {
  if (channels < 1) throw std::invalid_argument("channels " + std::to_string(channels));
  if (sample_rate < 1) throw std::invalid_argument("sample rate " + std::to_string(sample_rate));
}

void LoopbackBlockAssembler::reserve(std::size_t frames) {
  pending_.reserve(frames * channels_);
}

void LoopbackBlockAssembler::add_packet(std::span<const float> samples, std::size_t frames,
                                        std::optional<std::int64_t> start, std::int64_t now) {
  last_arrival_ = now;
  // After zeros stood in for a silence, the first packet may cover time they already filled;
  // that part is dropped, so the queue does not keep the zeros as extra delay.
  std::size_t skip = 0;
  if (filling_ && start && *start < next_) skip = std::min(frames, frames_in(next_ - *start));
  const std::size_t keep = frames - skip;
  if (samples.empty()) {
    pending_.insert(pending_.end(), keep * channels_, 0.0f);
  } else {
    const auto first = samples.begin() + static_cast<std::ptrdiff_t>(skip * channels_);
    pending_.insert(pending_.end(), first, first + static_cast<std::ptrdiff_t>(keep * channels_));
  }
  if (start) {
    const std::int64_t end = *start + duration(frames);
    // A packet wholly inside the zeros' time leaves their end where it was.
    next_ = skip > 0 ? std::max(next_, end) : end;
  } else {
    next_ += duration(keep);
  }
  timed_ = start.has_value();
  filling_ = false;
}

bool LoopbackBlockAssembler::fill_silence(std::size_t needed, std::int64_t now) {
  if (!filling_ && now - last_arrival_ <= silence_gap_) return false;
  filling_ = true;
  if (now - next_ > MAX_CATCH_UP_TICKS) next_ = now - MAX_CATCH_UP_TICKS;
  const std::size_t frames = std::min(needed, frames_in(now - next_));
  if (frames == 0) return false;
  pending_.insert(pending_.end(), frames * channels_, 0.0f);
  next_ += duration(frames);
  // Zeros stand for time just past: their time is as good as the clock.
  timed_ = true;
  return true;
}

double LoopbackBlockAssembler::take(std::size_t frames, std::span<float> out, std::int64_t now) {
  const std::size_t n = std::min(frames, frames_ready()) * channels_;
  std::copy_n(pending_.begin(), n, out.begin());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  if (!timed_) return 0.0;
  // The last frame taken was captured just before the frames still queued.
  const std::int64_t last = next_ - duration(frames_ready());
  return static_cast<double>(now - last) / TICKS_PER_SEC;
}

}  // namespace korvane
