/*
 * Moves analysis results from one writer thread to the reader. Levels and the onset trace go
 * through sequence locks, where the reader starts its copy again if a write overlapped it. Curves
 * go through three buffers whose indices are swapped atomically, so a curve is filled and copied
 * outside any retry. MonitorData forwards to these stores, and its by-value copies are built on
 * the variants that fill a caller's buffer.
 */
#include "core/monitor/monitor_data.h"

#include <algorithm>
#include <compare>
#include <numeric>

namespace korvane {

void LevelSnapshot::store(std::span<const double> levels) {
  lock_.write([&] {
    // Channels past MAX_CHANNELS are dropped: 70 levels store the first 64.
    const std::size_t n = std::min(levels.size(), MAX_CHANNELS);
    for (std::size_t i = 0; i < n; ++i) values_[i].store(levels[i], std::memory_order_relaxed);
    count_.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  });
}

std::vector<double> LevelSnapshot::load() const {
  std::vector<double> out;
  load_into(out);
  return out;
}

void LevelSnapshot::load_into(std::vector<double>& out) const {
  // Reserving before the read section keeps allocation out of the part that may be repeated.
  out.reserve(MAX_CHANNELS);
  lock_.read([&] {
    // The lambda can run several times, so each attempt must discard what a torn one pushed.
    out.clear();
    const std::size_t n = count_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) out.push_back(values_[i].load(std::memory_order_relaxed));
  });
}

// Text that matches none of the three forms, including empty text, becomes kNone.
OctaveFix parse_octave_fix(std::string_view fix) {
  if (fix == "\u00d72") return OctaveFix::kDouble;
  if (fix == "\u00f72") return OctaveFix::kHalf;
  if (fix == "4:3") return OctaveFix::kFourThirds;
  return OctaveFix::kNone;
}

const char* octave_fix_text(OctaveFix fix) {
  switch (fix) {
    case OctaveFix::kDouble:
      return "\u00d72";
    case OctaveFix::kHalf:
      return "\u00f72";
    case OctaveFix::kFourThirds:
      return "4:3";
    case OctaveFix::kNone:
      break;
  }
  return "";
}

void OdfHistory::append(double flux, double thr, bool is_onset) {
  lock_.write([&] {
    const std::uint64_t n = count_.load(std::memory_order_relaxed);
    // The count never wraps back to zero at CAPACITY; only the slot does, so value number 513 (n =
    // 512) overwrites slot 0.
    const std::size_t slot = static_cast<std::size_t>(n % CAPACITY);
    flux_[slot].store(flux, std::memory_order_relaxed);
    thr_[slot].store(thr, std::memory_order_relaxed);
    ons_[slot].store(is_onset, std::memory_order_relaxed);
    count_.store(n + 1, std::memory_order_relaxed);
  });
}

void OdfHistory::copy_to(std::vector<double>& flux, std::vector<double>& thr,
                         std::vector<bool>& ons) const {
  lock_.read([&] {
    const std::uint64_t n = count_.load(std::memory_order_relaxed);
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(n, CAPACITY));
    flux.clear();
    thr.clear();
    ons.clear();
    for (std::size_t i = 0; i < size; ++i) {
      // Starts at the oldest value kept. With n = 514, size is 512 and the slots run 2 to 511,
      // then 0 and 1.
      const std::size_t slot = static_cast<std::size_t>((n - size + i) % CAPACITY);
      flux.push_back(flux_[slot].load(std::memory_order_relaxed));
      thr.push_back(thr_[slot].load(std::memory_order_relaxed));
      ons.push_back(ons_[slot].load(std::memory_order_relaxed));
    }
  });
}

void MonitorData::append_odf(double flux, double thr, bool is_onset) {
  odf_.append(flux, thr, is_onset);
}

MonitorData::OdfTrace MonitorData::odf_copy() const {
  OdfTrace t;
  odf_copy_to(t);
  return t;
}

void MonitorData::odf_copy_to(OdfTrace& out) const {
  out.flux.reserve(OdfHistory::CAPACITY);
  out.thr.reserve(OdfHistory::CAPACITY);
  out.ons.reserve(OdfHistory::CAPACITY);
  odf_.copy_to(out.flux, out.thr, out.ons);
}

void MonitorData::append_bpm(double bpm) {
  bpm_history_.append(bpm);
}

std::vector<double> MonitorData::bpm_history_copy() const {
  return bpm_history_.copy();
}

void MonitorData::bpm_history_copy_to(std::vector<double>& out) const {
  bpm_history_.copy_to(out);
}

void MonitorData::set_curve(std::span<const double> scores, std::span<const double> bpms) {
  curve_.set(scores, bpms);
}

MonitorData::Curve MonitorData::curve_copy() const {
  return curve_.copy();
}

void MonitorData::curve_copy_to(Curve& out) const {
  curve_.copy_to(out);
}

CurveBuffer::CurveBuffer() {
  for (Curve& c : buffers_) {
    c.bpms.reserve(RESERVED_POINTS);
    c.scores.reserve(RESERVED_POINTS);
  }
  order_.reserve(RESERVED_POINTS);
}

void CurveBuffer::set(std::span<const double> scores, std::span<const double> bpms) {
  // Unpaired trailing values are ignored.
  const std::size_t n = std::min(scores.size(), bpms.size());
  if (n == 0) return;
  // First of equal maxima, on the scores as reported.
  std::size_t peak = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (scores[i] > scores[peak]) peak = i;
  }
  // Sorting indices rather than values lets one permutation reorder both lists. For bpms 120, 90,
  // 60 with scores 1, 5, 5 it becomes 2, 1, 0, while the peak stays at input index 1, which is 90
  // BPM.
  order_.resize(n);
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  // A total order, so a NaN from a damaged estimate cannot break the sort. std::sort works in
  // place; a stable sort would allocate.
  std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    const auto by_bpm = std::strong_order(bpms[a], bpms[b]);
    if (by_bpm != 0) return by_bpm < 0;
    return std::strong_order(scores[a], scores[b]) < 0;
  });
  // Only the writer touches this buffer until the exchange below hands it over.
  Curve& c = buffers_[back_];
  c.bpms.resize(n);
  c.scores.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.bpms[i] = bpms[order_[i]];
    c.scores[i] = scores[order_[i]];
  }
  // `peak` indexes the input, not the sorted lists, so it must be looked up in `bpms`.
  c.peak_bpm = bpms[peak];
  // Publish: the filled buffer becomes the middle one, the previous middle the next to fill.
  back_ = middle_.exchange(static_cast<std::uint8_t>(back_ | FRESH), std::memory_order_acq_rel) &
          INDEX_MASK;
}

CurveBuffer::Curve CurveBuffer::copy() const {
  Curve out;
  copy_to(out);
  return out;
}

void CurveBuffer::copy_to(Curve& out) const {
  // Without FRESH the front buffer is already the latest, and swapping would bring back an older
  // one. The relaxed load is only a hint; the exchange does the synchronising. The index handed
  // back carries no FRESH bit, so a repeated copy returns the same curve.
  if (middle_.load(std::memory_order_relaxed) & FRESH) {
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & INDEX_MASK;
  }
  const Curve& latest = buffers_[front_];
  out.bpms.assign(latest.bpms.begin(), latest.bpms.end());
  out.scores.assign(latest.scores.begin(), latest.scores.end());
  out.peak_bpm = latest.peak_bpm;
}

}  // namespace korvane
