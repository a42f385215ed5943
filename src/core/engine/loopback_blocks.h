// Blocks of fixed length from the packets of a loopback stream. Such a stream delivers packets
// only while the output plays something; in silence it delivers nothing, yet the engine needs its
// blocks at the pace of the clock. The assembler queues the packets' frames and, once no packet
// has arrived for the silence gap, supplies zeros for the time that passes. It keeps the capture
// time of its newest frame so that a block's latency can be told.
//
// Times are in 100-ns units on one monotonic clock (the platform's packet time stamps and its
// "now"), passed in by the caller. One thread uses an assembler. After reserve(), adding packets
// and taking blocks no longer allocate while a block and a packet fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

class LoopbackBlockAssembler {
 public:
  static constexpr std::int64_t TICKS_PER_SEC = 10'000'000;
  // Lost time beyond this (a suspended machine, a stalled thread) is not made up with zeros.
  static constexpr std::int64_t MAX_CATCH_UP_TICKS = TICKS_PER_SEC;

  // `now` is the time the stream started; no packet before it counts as silence.
  LoopbackBlockAssembler(int channels, int sample_rate, std::int64_t silence_gap_ticks,
                         std::int64_t now);

  void reserve(std::size_t frames);

  // A packet of `frames` frames taken at `now`: `samples` holds frames * channels interleaved
  // values, or is empty for a packet the platform marks silent. `start` is the capture time of
  // its first frame, when the platform gives a valid one.
  void add_packet(std::span<const float> samples, std::size_t frames,
                  std::optional<std::int64_t> start, std::int64_t now);

  // Called when no packet is ready at `now`. Once the stream counts as silent, appends zeros up
  // to `now`, at most `needed` frames. Returns whether it appended any.
  bool fill_silence(std::size_t needed, std::int64_t now);

  std::size_t frames_ready() const { return pending_.size() / channels_; }

  // Moves the oldest `frames` frames (at most frames_ready()) into `out`. Returns the seconds
  // between the capture of the last of them and `now`, or 0 when the packets carry no times.
  double take(std::size_t frames, std::span<float> out, std::int64_t now);

  // The capture time of the frame after the newest one queued.
  std::int64_t next_frame_time() const { return next_; }

 private:
  std::int64_t duration(std::size_t frames) const {
    return static_cast<std::int64_t>(frames) * TICKS_PER_SEC / rate_;
  }
  std::size_t frames_in(std::int64_t ticks) const {
    return ticks <= 0 ? 0 : static_cast<std::size_t>(ticks * rate_ / TICKS_PER_SEC);
  }

  std::size_t channels_;
  std::int64_t rate_;
  std::int64_t silence_gap_;
  // Frames received or supplied but not yet taken, interleaved.
  std::vector<float> pending_;
  std::int64_t next_;
  // When the last packet arrived. Silence is judged by arrivals rather than packet times, so a
  // device whose time stamps run late is not taken for silent.
  std::int64_t last_arrival_;
  // Whether next_ comes from the packets' times or the clock, not from a count of frames.
  bool timed_ = false;
  // Whether zeros are being supplied for a silent output.
  bool filling_ = false;
};

}  // namespace korvane
