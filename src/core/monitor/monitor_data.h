// What the engine's callbacks hand to the UI thread without the event queue: the level list,
// the onset-function trace, the tempo estimate's confidence and curve, and the raw BPM history.
// One writer (the analysis thread) and one reader (the UI thread). The writer never takes a lock
// and never allocates (its storage is allocated with the object, on the UI thread), so the audio
// thread never waits for the UI. Each run gets a fresh MonitorData, so a capture thread that
// outlives STOP writes only into its own run's object.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A sequence lock for one writer that must never block (the audio thread) and readers that
// retry when a write overlapped their copy. The protected data must itself be atomics read and
// written relaxed, so that a torn read is a retry and never undefined behaviour.
class SeqLock {
 public:
  template <typename Write>
  void write(Write&& w) {
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    w();
    seq_.store(s + 2, std::memory_order_release);
  }
  template <typename Read>
  void read(Read&& r) const {
    for (;;) {
      const std::uint64_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 & 1) continue;
      r();
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s1) return;
    }
  }

 private:
  std::atomic<std::uint64_t> seq_{0};
};

// The latest per-channel levels, replaced whole for every block. A sequence lock lets the
// audio thread write without blocking or allocating; the reader retries on a torn read.
class LevelSnapshot {
 public:
  static constexpr std::size_t MAX_CHANNELS = 64;

  void store(std::span<const double> levels);  // single writer
  std::vector<double> load() const;            // any reader
  // Into `out`, whose capacity is kept: no allocation once it has held MAX_CHANNELS values.
  void load_into(std::vector<double>& out) const;  // any reader

 private:
  SeqLock lock_;
  std::atomic<std::uint32_t> count_{0};
  std::array<std::atomic<double>, MAX_CHANNELS> values_{};
};

// The last values of the onset-detection trace, appended once per block by the audio thread
// without a lock (a sequence lock again); the reader copies all three lists consistently.
class OdfHistory {
 public:
  static constexpr std::size_t CAPACITY = 512;

  void append(double flux, double thr, bool is_onset);  // single writer
  void copy_to(std::vector<double>& flux, std::vector<double>& thr,
               std::vector<bool>& ons) const;  // any reader

 private:
  SeqLock lock_;
  std::atomic<std::uint64_t> count_{0};  // values ever appended
  std::array<std::atomic<double>, CAPACITY> flux_{};
  std::array<std::atomic<double>, CAPACITY> thr_{};
  std::array<std::atomic<bool>, CAPACITY> ons_{};
};

// The last CAPACITY values of one series, appended by one writer without a lock (a sequence
// lock); the reader copies them oldest first.
template <std::size_t CAPACITY>
class SeqHistory {
 public:
  void append(double v) {  // single writer
    lock_.write([&] {
      const std::uint64_t n = count_.load(std::memory_order_relaxed);
      values_[static_cast<std::size_t>(n % CAPACITY)].store(v, std::memory_order_relaxed);
      count_.store(n + 1, std::memory_order_relaxed);
    });
  }
  std::vector<double> copy() const {  // any reader
    std::vector<double> out;
    copy_to(out);
    return out;
  }
  // Into `out`, whose capacity is kept: no allocation once it has held CAPACITY values.
  void copy_to(std::vector<double>& out) const {  // any reader
    out.reserve(CAPACITY);
    lock_.read([&] {
      out.clear();
      const std::uint64_t n = count_.load(std::memory_order_relaxed);
      const std::uint64_t size = std::min<std::uint64_t>(n, CAPACITY);
      for (std::uint64_t i = n - size; i < n; ++i) {
        out.push_back(
            values_[static_cast<std::size_t>(i % CAPACITY)].load(std::memory_order_relaxed));
      }
    });
  }

 private:
  SeqLock lock_;
  std::atomic<std::uint64_t> count_{0};  // values ever appended
  std::array<std::atomic<double>, CAPACITY> values_{};
};

// The candidate-tempo curve (sorted by BPM) with its peak, replaced as one unit. A triple buffer:
// the writer fills its own buffer and swaps it in with one atomic exchange, the reader swaps the
// latest one out the same way, and neither ever waits for the other. The buffers are reserved at
// construction; a longer curve grows a buffer once, and from then on nothing allocates.
class CurveBuffer {
 public:
  static constexpr std::size_t RESERVED_POINTS = 2048;

  struct Curve {
    std::vector<double> bpms;    // ascending
    std::vector<double> scores;  // in the order of bpms
    double peak_bpm = 0.0;
  };

  CurveBuffer();
  // Single writer. Sorts the pairs by BPM (then score) and takes the peak on the scores as
  // reported; an empty curve changes nothing.
  void set(std::span<const double> scores, std::span<const double> bpms);
  // Single reader: the latest curve set; copy_to reuses the capacity of `out`.
  Curve copy() const;
  void copy_to(Curve& out) const;

 private:
  static constexpr std::uint8_t INDEX_MASK = 0x3;
  static constexpr std::uint8_t FRESH = 0x4;  // the middle buffer holds a curve not yet read

  std::array<Curve, 3> buffers_;
  std::vector<std::size_t> order_;  // the writer's sort permutation
  std::uint8_t back_ = 0;           // the writer's buffer
  mutable std::uint8_t front_ = 1;  // the reader's buffer
  mutable std::atomic<std::uint8_t> middle_{2};
};

// Octave-correction flag of a tempo estimate.
enum class OctaveFix : std::uint8_t { kNone, kDouble, kHalf, kFourThirds };
OctaveFix parse_octave_fix(std::string_view fix);  // "", "×2", "÷2", "4:3"
const char* octave_fix_text(OctaveFix fix);

struct MonitorData {
  static constexpr std::size_t ODF_HISTORY = 512;
  static constexpr std::size_t BPM_HISTORY = 120;

  struct OdfTrace {
    std::vector<double> flux, thr;
    std::vector<bool> ons;
  };
  using Curve = CurveBuffer::Curve;

  LevelSnapshot current_levels;
  std::atomic<double> acf_conf{0.0};
  std::atomic<OctaveFix> acf_fix{OctaveFix::kNone};
  std::atomic<bool> auto_locked{false};

  void append_odf(double flux, double thr, bool is_onset);
  OdfTrace odf_copy() const;  // three lists of equal length
  void append_bpm(double bpm);
  std::vector<double> bpm_history_copy() const;
  // The same copies into buffers the caller keeps, for a reader that copies 50 times a second.
  void odf_copy_to(OdfTrace& out) const;
  void bpm_history_copy_to(std::vector<double>& out) const;
  void curve_copy_to(Curve& out) const;  // one reader thread (the UI)
  // Sorts the pairs by BPM (then score) and takes the peak on the scores as reported.
  void set_curve(std::span<const double> scores, std::span<const double> bpms);
  Curve curve_copy() const;  // one reader thread (the UI)

 private:
  OdfHistory odf_;
  SeqHistory<BPM_HISTORY> bpm_history_;
  CurveBuffer curve_;
};

}  // namespace korvane
