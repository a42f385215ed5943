// The frame pipeline, tempo update and beat-phase step, built from the arithmetic of
// core/analysis/tempo_math.h. Everything here runs on the feeding thread (set_preset and preset
// excepted); after prepare nothing allocates.
#include "core/analysis/tempo_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/analysis/simd_kernels.h"

namespace korvane {
namespace {

using namespace tempo;

// NaN or infinite samples would reach the ring and the filter and stay there for the whole run.
inline float finite_or_zero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

std::size_t history_capacity(int smoothing) {
  const long long wanted = 4LL * smoothing;
  return static_cast<std::size_t>(std::clamp<long long>(wanted, TempoAnalysis::MIN_BPM_HISTORY,
                                                        TempoAnalysis::MAX_BPM_HISTORY));
}

}  // namespace

TempoAnalysis::TempoAnalysis(AnalysisParams params, AnalysisCallbacks callbacks)
    : _precise(params.precise),
      _hop_size(params.hop_size),
      _callbacks(std::move(callbacks)),
      _preset_cell(params.preset),
      _preset(params.preset),
      _bpm_history(history_capacity(params.smoothing)) {}

void TempoAnalysis::set_preset(const TempoPreset& preset) {
  _preset_cell.store(preset);
}

TempoPreset TempoAnalysis::preset() const {
  return _preset_cell.load();
}

void TempoAnalysis::reserve(std::size_t frames, int channels) {
  _downmix.reserve(frames, channels);
}

void TempoAnalysis::check_block(int channels, int sample_rate) const {
  if (channels < 1) throw std::invalid_argument("channel count " + std::to_string(channels));
  if (sample_rate <= 0) throw std::invalid_argument("sample rate " + std::to_string(sample_rate));
  if (_hop_size <= 0) {
    throw std::invalid_argument("block length " + std::to_string(_hop_size) + " frames");
  }
}

void TempoAnalysis::process_block(std::span<const float> interleaved, int channels, int sample_rate,
                                  double block_time) {
  check_block(channels, sample_rate);
  // A block without a whole frame is no block: no level report, no analysis frame.
  if (interleaved.size() < static_cast<std::size_t>(channels)) return;
  _block_time = block_time;
  // One channel, once set up: the level's sum runs inside the analysis (on_level still comes
  // first of the block's results).
  if (channels == 1 && _process_mono_frame(interleaved)) return;
  const std::span<const float> mono = _downmix.process(interleaved, channels);
  _callbacks.on_level(_downmix.levels());
  _process_frame(mono, sample_rate, _downmix.mono_sum_sq());
}

// ---------------------------------------------------------------------------------------------
// Frame pipeline

void TempoAnalysis::_process_frame(std::span<const float> samples, int sample_rate, double sum_sq) {
  if (samples.empty()) return;
  // The sum of squares is finite exactly when every sample is: a float squared cannot overflow a
  // double. Then it is already the sum this loop would make, and the samples need no cleaning.
  const bool all_finite = std::isfinite(sum_sq);
  if (!all_finite) {
    sum_sq = 0.0;
    for (const float s : samples) {
      const double v = finite_or_zero(s);
      sum_sq += v * v;
    }
  }
  const double rms = std::sqrt(sum_sq / static_cast<double>(samples.size()));

  if (_odf_ring.empty()) prepare(sample_rate);
  _slide_window(samples, all_finite);
  const double flux = _superflux_odf();
  _detect_onset(flux, rms);
  _push_odf(flux, rms);
}

bool TempoAnalysis::_process_mono_frame(std::span<const float> samples) {
  const std::size_t hop = samples.size();
  if (_odf_ring.empty() || hop == 0 || hop >= static_cast<std::size_t>(N_FFT) ||
      !_slide_window_if_finite(samples)) {
    return false;
  }
  // The threshold reads the LOOKBACK - 1 values before this frame's, all known already.
  constexpr std::size_t RECENT = LOOKBACK - 1;
  const bool thr_ready = _flux_buf.size() >= RECENT;
  Segments recent;
  if (thr_ready) {
    const auto p = _flux_buf.pieces(_flux_buf.size() - RECENT, RECENT);
    recent = {p.a, p.head, p.b, RECENT - p.head};
  }
  const BlockSums sums =
      apply_window_and_sum(_sample_buf.data() + _sample_pos, _fft_win.data(),
                           _frame_fft->real().data(), N_FFT, samples.data(), hop, recent);
  _downmix.set_mono_sum_sq(sums.squares, hop);
  _callbacks.on_level(_downmix.levels());
  const double rms = std::sqrt(sums.squares / static_cast<double>(hop));

  const double flux = _flux_of_windowed_frame();
  _flux_buf.push(flux);
  if (thr_ready) {
    _report_onset(flux, onset_threshold_from_sums(sums.recent, sums.recent_dev, RECENT), rms);
  } else if (_callbacks.on_debug_odf) {
    _callbacks.on_debug_odf(flux, 0.0, false);
  }
  _push_odf(flux, rms);
  return true;
}

void TempoAnalysis::_push_odf(double flux, double rms) {
  // Counters that wrap instead of two divisions per block: _odf_pos is _odf_ptr % n and
  // _update_phase is _odf_ptr % _update_every.
  const std::uint64_t n = _odf_ring.size();
  _odf_ring[_odf_pos] = flux;
  ++_odf_ptr;
  if (++_odf_pos == n) _odf_pos = 0;
  if (++_update_phase == static_cast<std::uint64_t>(_update_every)) _update_phase = 0;
  if (_precise) {
    _count_signal(rms);
    if (_update_phase == 0) _update_precise();
    return;
  }
  if (_odf_ptr >= n && _update_phase == 0) _update_bpm();
}

void TempoAnalysis::prepare(int sample_rate) {
  const FrameTiming timing = frame_timing(sample_rate, _hop_size);
  _frame_rate = timing.frame_rate;
  _update_every = timing.update_every;
  _odf_lag_secs = odf_centre_lag_secs(sample_rate);
  const std::size_t n = timing.ring_len;

  _fft_win.resize(N_FFT);
  for (int j = 0; j < N_FFT; ++j) {
    _fft_win[j] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / (N_FFT - 1)));
  }
  _sample_buf.assign(2 * N_FFT, 0.0f);
  _sample_pos = 0;
  _band_masks.clear();
  for (const SubBand& band : SUB_BANDS) {
    if (const auto bins = band_bins(band, sample_rate)) _band_masks.push_back(*bins);
  }
  _bins_used = 0;
  for (const BandBins& b : _band_masks) _bins_used = std::max(_bins_used, b.end);
  _prev_spec.assign(N_BINS, 0.0f);
  _magnitudes.assign(N_BINS, 0.0f);
  _max_spec.assign(N_BINS, 0.0f);
  _rise.assign(N_BINS, 0.0f);
  _have_prev_spec = false;
  _frame_fft = std::make_unique<RealFft<float>>(N_FFT, FftDirections::kForward);

  _ring_win.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    _ring_win[t] = n == 1 ? 1.0
                          : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(t) /
                                                 static_cast<double>(n - 1));
  }
  // Any transform length of at least 2n - 1 keeps the circular wrap-around out of the first n
  // lags; a smooth one is several times faster than 2n itself and never allocates.
  const std::size_t acf_len = smooth_fft_length(2 * n);
  _ring_fft = std::make_unique<RealFft<double>>(acf_len, FftDirections::kForward);
  _acf_fft = std::make_unique<RealFft<double>>(acf_len, FftDirections::kInverse);
  _acf.assign(n, 0.0);
  _scores.assign(n, 0.0);
  _curve_bpms.assign(n, 0.0);
  _history_tail.assign(JUMP_WINDOW, 0.0);
  _odf_pos = 0;
  _update_phase = 0;
  if (_precise) {
    const auto frames_of = [&](double secs) {
      return static_cast<std::uint64_t>(std::max(1.0, std::ceil(secs * _frame_rate)));
    };
    _fast_start_frames = frames_of(FAST_START_SECS);
    _quiet_reset_frames = frames_of(QUIET_RESET_SECS);
    _watch_frames = frames_of(CHANGE_WATCH_SECS);
    _short_len = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::trunc(SHORT_WINDOW_SECS * _frame_rate)), 1, n);
    for (WindowTables* t : {&_main_tables, &_short_tables}) {
      t->m = 0;
      t->hann.assign(n, 0.0);
      t->acf.assign(n, 0.0);
    }
    _phase_buf.assign(_short_len, 0.0);
    _signal_frames = 0;
    _quiet_frames = 0;
  }
  // Last, so that a failure above leaves the analysis un-set-up and the next block tries again.
  _odf_ring.assign(n, 0.0);
}

void TempoAnalysis::_slide_window(std::span<const float> samples, bool all_finite) {
  const std::size_t hop = samples.size();
  constexpr auto N = static_cast<std::size_t>(N_FFT);
  float* ring = _sample_buf.data();
  // Each sample goes to both halves, so the window is always N contiguous values from
  // _sample_pos: nothing has to be moved along.
  const auto put = [&](std::size_t at, const float* src, std::size_t count) {
    for (float* dst : {ring + at, ring + at + N}) {
      if (all_finite) {
        std::memcpy(dst, src, count * sizeof(float));
      } else {
        for (std::size_t j = 0; j < count; ++j) dst[j] = finite_or_zero(src[j]);
      }
    }
  };
  if (hop >= N) {
    put(0, samples.data() + (hop - N), N);
    _sample_pos = 0;
    return;
  }
  const std::size_t first = std::min(hop, N - _sample_pos);
  put(_sample_pos, samples.data(), first);
  if (first < hop) put(0, samples.data() + first, hop - first);
  _sample_pos = (_sample_pos + hop) % N;
}

bool TempoAnalysis::_slide_window_if_finite(std::span<const float> samples) {
  const std::size_t hop = samples.size();
  constexpr auto N = static_cast<std::size_t>(N_FFT);
  float* ring = _sample_buf.data();
  const std::size_t first = std::min(hop, N - _sample_pos);
  bool finite =
      copy_twice_checking_finite(samples.data(), first, ring + _sample_pos, ring + _sample_pos + N);
  if (first < hop) {
    finite &= copy_twice_checking_finite(samples.data() + first, hop - first, ring, ring + N);
  }
  if (finite) _sample_pos = (_sample_pos + hop) % N;
  return finite;
}

double TempoAnalysis::_superflux_odf() {
  apply_window(_sample_buf.data() + _sample_pos, _fft_win.data(), _frame_fft->real().data(), N_FFT);
  return _flux_of_windowed_frame();
}

double TempoAnalysis::_flux_of_windowed_frame() {
  _frame_fft->forward();

  // Only the bins the bands read are needed (plus one neighbour for the maximum filter); above
  // 8 kHz nothing is read, which saves most of the spectrum at the usual rates. The maximum
  // filter (a partial that drifts by a bin between frames then counts as no change, which keeps
  // vibrato out of the flux) and each bin's rise over the previous frame go in one pass.
  const int used = _bins_used;
  magnitudes(_frame_fft->bins().data(), std::min(used + 1, N_BINS), _magnitudes.data());
  max_filter_and_rise(_magnitudes.data(), _prev_spec.data(), used, N_BINS, _max_spec.data(),
                      _rise.data());

  double flux = 0.0;
  if (_have_prev_spec) {
    // Each band's sum runs in bin order, so its rounding is the reference's; two bands at a time
    // (the widest two first) only overlap their independent chains of additions.
    const float* rise = _rise.data();
    const std::size_t bands = _band_masks.size();
    std::array<double, SUB_BANDS.size()> sums{};
    for (std::size_t b = bands; b >= 2; b -= 2) {
      const BandBins& x = _band_masks[b - 1];
      const BandBins& y = _band_masks[b - 2];
      const int both = std::min(x.end - x.first, y.end - y.first);
      double sx = 0.0, sy = 0.0;
      for (int i = 0; i < both; ++i) {
        sx += rise[x.first + i];
        sy += rise[y.first + i];
      }
      for (int k = x.first + both; k < x.end; ++k) sx += rise[k];
      for (int k = y.first + both; k < y.end; ++k) sy += rise[k];
      sums[b - 1] = sx;
      sums[b - 2] = sy;
    }
    if (bands % 2 == 1) {
      double s0 = 0.0;
      for (int k = _band_masks[0].first; k < _band_masks[0].end; ++k) s0 += rise[k];
      sums[0] = s0;
    }
    for (std::size_t b = 0; b < bands; ++b) {
      const BandBins& band = _band_masks[b];
      flux += band.weight * (sums[b] / (band.end - band.first));
    }
  }
  _prev_spec.swap(_max_spec);
  _have_prev_spec = true;
  // Samples near the float limit can overflow the transform; such a frame counts as no change.
  return std::isfinite(flux) ? flux : 0.0;
}

void TempoAnalysis::_detect_onset(double flux, double rms) {
  _flux_buf.push(flux);
  const std::size_t size = _flux_buf.size();
  if (size < static_cast<std::size_t>(LOOKBACK)) {
    if (_callbacks.on_debug_odf) _callbacks.on_debug_odf(flux, 0.0, false);
    return;
  }
  // The LOOKBACK - 1 values before the current one; the current value never sets its own bar.
  std::array<double, LOOKBACK - 1> recent;
  _flux_buf.copy_range(size - LOOKBACK, recent.size(), recent.data());
  _report_onset(flux, onset_threshold(recent), rms);
}

void TempoAnalysis::_report_onset(double flux, double thr, double rms) {
  const double now = _block_time;
  const bool onset = is_onset(flux, thr, rms, now, _last_beat);
  if (_callbacks.on_debug_odf) _callbacks.on_debug_odf(flux, thr, onset);
  if (onset) {
    _last_beat = now;
    _callbacks.on_beat();
  }
}

// ---------------------------------------------------------------------------------------------
// Tempo update

void TempoAnalysis::_update_bpm() {
  const std::size_t n = _odf_ring.size();
  const double fr = _frame_rate;

  // The last n values, oldest first, into the transform's input (its upper half stays zero).
  // The sums run in index order as they always have; only passes whose sums are independent
  // share a loop (the copy and the mean; the variance and the windowed mean).
  const std::span<double> y = _ring_fft->real().first(n);
  const std::size_t idx = static_cast<std::size_t>(_odf_pos);
  double mean = 0.0;
  {
    const double* ring = _odf_ring.data();
    double* out = y.data();
    for (std::size_t i = idx; i < n; ++i) {
      const double v = ring[i];
      *out++ = v;
      mean += v;
    }
    for (std::size_t i = 0; i < idx; ++i) {
      const double v = ring[i];
      *out++ = v;
      mean += v;
    }
  }
  mean /= static_cast<double>(n);
  // The window is applied while the variance is summed; a silent ring returns before the
  // transform, whose input the next update writes afresh.
  double var = 0.0;
  double win_mean = 0.0;
  {
    double* __restrict v = y.data();
    const double* __restrict w = _ring_win.data();
    for (std::size_t t = 0; t < n; ++t) {
      const double d = v[t] - mean;
      var += d * d;
      const double windowed = v[t] * w[t];
      v[t] = windowed;
      win_mean += windowed;
    }
  }
  var /= static_cast<double>(n);
  if (var < SILENCE_VARIANCE) {
    if (_kalman_x) _callbacks.on_bpm(round_to_tenth(*_kalman_x));
    return;
  }
  win_mean /= static_cast<double>(n);
  subtract(y.data(), n, win_mean);

  // Autocorrelation through the zero-padded transform: the padding keeps the circular
  // wrap-around out of the first n lags.
  _ring_fft->forward();
  const std::span<const std::complex<double>> spectrum = _ring_fft->bins();
  const std::span<std::complex<double>> power = _acf_fft->bins();
  power_spectrum(spectrum.data(), spectrum.size(), power.data());
  _acf_fft->inverse();
  const std::span<const double> raw = _acf_fft->real();
  const double scale = 1.0 / static_cast<double>(_acf_fft->size());
  // Scaled, then normalised by the scaled zero lag: the same two roundings per value, one pass.
  const double acf_peak = raw[0] * scale;
  scale_and_divide(raw.data(), n, scale, acf_peak, acf_peak > ENERGY_FLOOR, _acf.data());

  // The whole preset of one set_preset; should a write overlap every attempt, the last one.
  if (const std::optional<TempoPreset> latest = _preset_cell.try_load()) _preset = *latest;
  const TempoPreset& preset = _preset;
  if (preset_usable(preset.min_bpm, preset.max_bpm, preset.prior_bpm)) {
    const LagRange range = lag_range(fr, n, preset.min_bpm, preset.max_bpm);
    if (!range.empty()) _try_update_history(_acf, acf_peak, range, fr, preset);
  }

  if (!_bpm_history.empty()) {
    const double final_bpm = _smoothed_bpm();
    _callbacks.on_bpm(round_to_tenth(final_bpm));
    _emit_beat_phase(y, n, fr, final_bpm);
  }
}

void TempoAnalysis::_try_update_history(std::span<const double> acf, double acf_peak,
                                        LagRange range, double fr, const TempoPreset& preset) {
  const std::size_t m = range.size();
  const std::span<double> scores = std::span<double>(_scores).first(m);
  const CandidateScores cand = score_candidates(acf, range, fr * 60.0 / preset.prior_bpm, scores);

  if (_callbacks.on_debug_acf_curve) {
    const std::span<double> bpms = std::span<double>(_curve_bpms).first(m);
    for (std::size_t i = 0; i < m; ++i) {
      bpms[i] = lag_to_bpm(static_cast<double>(range.lo + static_cast<std::int64_t>(i)), fr,
                           preset.min_bpm, preset.max_bpm);
    }
    _callbacks.on_debug_acf_curve(scores, bpms);
  }

  if (scores[cand.peak] < REJECTION_RATIO * cand.noise || acf_peak <= ENERGY_FLOOR) {
    if (_callbacks.on_debug_acf) {
      _callbacks.on_debug_acf(cand.confidence, octave_fix_text(OctaveFix::kNone));
    }
    return;
  }

  const OctaveChoice choice = correct_octave(range.lo + static_cast<std::int64_t>(cand.peak), acf,
                                             range, fr, preset.mul2_gate, preset.div2_gate);
  const auto peak = static_cast<std::size_t>(choice.lag - range.lo);
  const double bpm =
      lag_to_bpm(refine_lag(scores, peak, range.lo), fr, preset.min_bpm, preset.max_bpm);

  const std::size_t tail = std::min(_bpm_history.size(), JUMP_WINDOW);
  for (std::size_t i = 0; i < tail; ++i) {
    _history_tail[i] = _bpm_history[_bpm_history.size() - tail + i];
  }
  const JumpDecision jump = apply_jump_rule(bpm, std::span<const double>(_history_tail).first(tail),
                                            scores[peak], cand.noise);
  _bpm_history.push(jump.bpm);
  _kalman_update(jump.bpm, jump.reset);
  if (_callbacks.on_debug_acf) {
    _callbacks.on_debug_acf(cand.confidence, octave_fix_text(choice.fix));
  }
}

void TempoAnalysis::_kalman_update(double z, bool reset) {
  KalmanState s{_kalman_x, _kalman_P};
  kalman_step(s, z, reset);
  _kalman_x = s.x;
  _kalman_P = s.P;
}

double TempoAnalysis::_smoothed_bpm() const {
  return _kalman_x.value_or(0.0);
}

// ---------------------------------------------------------------------------------------------
// Beat phase

void TempoAnalysis::_emit_beat_phase(std::span<const double> window, std::size_t n, double fr,
                                     double final_bpm) {
  if (!_callbacks.on_beat_phase) return;
  // The phase of the 2n-point spectrum of the window at the tempo: only the two bins around it.
  const std::optional<BeatPhase> phase = beat_phase_of_window(window.first(n), fr, final_bpm);
  if (!phase) return;
  _callbacks.on_beat_phase(
      next_beat_abs(_block_time, static_cast<double>(n) / fr, *phase, _odf_lag_secs));
}

// ---------------------------------------------------------------------------------------------
// Precise mode

void TempoAnalysis::_count_signal(double rms) {
  if (rms > MIN_RMS) {
    _quiet_frames = 0;
    ++_signal_frames;
    return;
  }
  // A pause starts the count anew: what follows it may be other music.
  if (++_quiet_frames >= _quiet_reset_frames) _signal_frames = 0;
}

void TempoAnalysis::_report_filter() {
  if (!_kalman_x) return;
  if (_callbacks.on_exact_bpm) _callbacks.on_exact_bpm(*_kalman_x);
  _callbacks.on_bpm(round_to_tenth(*_kalman_x));
}

void TempoAnalysis::_update_precise() {
  const std::size_t n = _odf_ring.size();
  if (_signal_frames < _fast_start_frames) {
    // Too little signal to estimate from: what the silent ring does.
    if (_odf_ptr >= n) _report_filter();
    return;
  }
  const std::size_t m = static_cast<std::size_t>(
      std::min<std::uint64_t>({static_cast<std::uint64_t>(n), _signal_frames, _odf_ptr}));

  if (const std::optional<TempoPreset> latest = _preset_cell.try_load()) _preset = *latest;
  const TempoPreset preset = _preset;
  const RawTempo est = _estimate_raw(m, preset, true);
  if (est.kind == EstimateKind::kSilent) {
    _report_filter();
    return;
  }
  if (est.kind == EstimateKind::kRejected) _seed_count = 0;
  if (est.kind == EstimateKind::kTempo) {
    _take_estimate(est);
    if (_callbacks.on_debug_acf) _callbacks.on_debug_acf(est.confidence, octave_fix_text(est.fix));
  }
  if (m >= _watch_frames && _watch_change(preset)) return;
  if (!_kalman_x) return;
  const double bpm = *_kalman_x;
  _report_filter();
  _emit_precise_phase(m, bpm);
}

const TempoAnalysis::WindowTables& TempoAnalysis::_window_tables(WindowTables& tables,
                                                                 std::size_t m) {
  if (tables.m != m) {
    const std::span<double> hann = std::span<double>(tables.hann).first(m);
    hann_window(hann);
    window_acf(hann, *_ring_fft, *_acf_fft, tables.acf);
    tables.m = m;
  }
  return tables;
}

TempoAnalysis::RawTempo TempoAnalysis::_estimate_raw(std::size_t m, const TempoPreset& preset,
                                                     bool report) {
  const std::size_t n = _odf_ring.size();
  const double fr = _frame_rate;
  const WindowTables& tables = _window_tables(report ? _main_tables : _short_tables, m);

  // The newest m values, oldest first, and zeros up to the transform's length.
  const std::span<double> input = _ring_fft->real();
  const std::span<double> y = input.first(m);
  const std::size_t first = (static_cast<std::size_t>(_odf_pos) + n - m) % n;
  const std::size_t head = std::min(m, n - first);
  std::copy_n(_odf_ring.begin() + static_cast<std::ptrdiff_t>(first), head, y.begin());
  std::copy_n(_odf_ring.begin(), m - head, y.begin() + static_cast<std::ptrdiff_t>(head));
  std::fill(input.begin() + static_cast<std::ptrdiff_t>(m), input.end(), 0.0);
  double mean = 0.0;
  for (const double v : y) mean += v;
  mean /= static_cast<double>(m);
  double var = 0.0;
  double win_mean = 0.0;
  for (std::size_t t = 0; t < m; ++t) {
    const double d = y[t] - mean;
    var += d * d;
    y[t] *= tables.hann[t];
    win_mean += y[t];
  }
  var /= static_cast<double>(m);
  RawTempo out;
  if (var < SILENCE_VARIANCE) {
    out.kind = EstimateKind::kSilent;
    return out;
  }
  subtract(y.data(), m, win_mean / static_cast<double>(m));

  _ring_fft->forward();
  power_spectrum(_ring_fft->bins().data(), _ring_fft->bins().size(), _acf_fft->bins().data());
  _acf_fft->inverse();
  const std::span<const double> raw = _acf_fft->real();
  const double scale = 1.0 / static_cast<double>(_acf_fft->size());
  const double acf_peak = raw[0] * scale;
  scale_and_divide(raw.data(), m, scale, acf_peak, acf_peak > ENERGY_FLOOR, _acf.data());
  const std::span<const double> acf = std::span<const double>(_acf).first(m);

  if (!preset_usable(preset.min_bpm, preset.max_bpm, preset.prior_bpm)) return out;
  const LagRange range = lag_range(fr, m, preset.min_bpm, preset.max_bpm);
  if (range.empty()) return out;
  const std::span<double> scores = std::span<double>(_scores).first(range.size());
  const CandidateScores cand = score_candidates(acf, range, fr * 60.0 / preset.prior_bpm, scores);
  if (report && _callbacks.on_debug_acf_curve) {
    const std::span<double> bpms = std::span<double>(_curve_bpms).first(range.size());
    for (std::size_t i = 0; i < bpms.size(); ++i) {
      bpms[i] = lag_to_bpm(static_cast<double>(range.lo + static_cast<std::int64_t>(i)), fr,
                           preset.min_bpm, preset.max_bpm);
    }
    _callbacks.on_debug_acf_curve(scores, bpms);
  }
  out.confidence = cand.confidence;
  if (scores[cand.peak] < REJECTION_RATIO * cand.noise || acf_peak <= ENERGY_FLOOR) {
    if (report && _callbacks.on_debug_acf) {
      _callbacks.on_debug_acf(cand.confidence, octave_fix_text(OctaveFix::kNone));
    }
    out.kind = EstimateKind::kRejected;
    return out;
  }
  const OctaveChoice choice = correct_octave(range.lo + static_cast<std::int64_t>(cand.peak), acf,
                                             range, fr, preset.mul2_gate, preset.div2_gate);
  const auto peak = static_cast<std::size_t>(choice.lag - range.lo);
  const double lag_f = refine_lag(scores, peak, range.lo);
  const double period = refine_period(acf, std::span<const double>(tables.acf).first(m), lag_f);
  out.kind = EstimateKind::kTempo;
  out.bpm = lag_to_bpm(period, fr, preset.min_bpm, preset.max_bpm);
  out.peak_score = scores[peak];
  out.noise = cand.noise;
  out.fix = choice.fix;
  return out;
}

void TempoAnalysis::_take_estimate(const RawTempo& est) {
  if (_seed_count == SEED_RUN) {
    std::rotate(_seed_run.begin(), _seed_run.begin() + 1, _seed_run.end());
    _seed_run.back() = est.bpm;
  } else {
    _seed_run[_seed_count++] = est.bpm;
  }

  const std::size_t tail = std::min(_bpm_history.size(), JUMP_WINDOW);
  for (std::size_t i = 0; i < tail; ++i) {
    _history_tail[i] = _bpm_history[_bpm_history.size() - tail + i];
  }
  const JumpDecision jump = apply_jump_rule(
      est.bpm, std::span<const double>(_history_tail).first(tail), est.peak_score, est.noise);
  _bpm_history.push(jump.bpm);

  // Three raw estimates in a row that agree start the filter, and start it again when they sit
  // well off it: one lucky update neither starts it nor has to be filtered away.
  if (_seed_count == SEED_RUN && agree(_seed_run)) {
    const double median = median3(_seed_run);
    if (!_kalman_x || std::abs(median / *_kalman_x - 1.0) > RESEED_RATIO) {
      _kalman_x = median;
      _kalman_P = KALMAN_R;
      return;
    }
  }
  if (_kalman_x) _kalman_update(jump.bpm, jump.reset);
}

bool TempoAnalysis::_watch_change(const TempoPreset& preset) {
  const RawTempo est = _estimate_raw(_short_len, preset, false);
  if (est.kind != EstimateKind::kTempo) {
    _change_count = 0;
    return false;
  }
  if (_change_count == CHANGE_RUN) {
    std::rotate(_change_run.begin(), _change_run.begin() + 1, _change_run.end());
    _change_run.back() = est.bpm;
  } else {
    _change_run[_change_count++] = est.bpm;
  }
  if (_change_count < CHANGE_RUN || !_kalman_x || !agree(_change_run)) return false;
  const double ratio =
      median4({_change_run[0], _change_run[1], _change_run[2], _change_run[3]}) / *_kalman_x;
  if (std::abs(ratio - 1.0) <= CHANGE_RATIO || related_tempo(ratio)) return false;
  // The music changed: the long window still holds the old tempo, so start again from the short
  // window's length.
  _signal_frames = _short_len;
  _bpm_history.clear();
  _kalman_x.reset();
  _kalman_P = KALMAN_RESET_P;
  _seed_count = 0;
  _change_count = 0;
  return true;
}

void TempoAnalysis::_emit_precise_phase(std::size_t m, double bpm) {
  if (!_callbacks.on_beat_phase) return;
  const std::size_t n = _odf_ring.size();
  const std::size_t w = std::min(_short_len, m);
  // The main window's tables hold the Hann window of length m already.
  const WindowTables& tables = w == m ? _main_tables : _window_tables(_short_tables, w);
  const std::span<double> s = std::span<double>(_phase_buf).first(w);
  const std::size_t first = (static_cast<std::size_t>(_odf_pos) + n - w) % n;
  double mean = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    const std::size_t i = first + j;
    s[j] = _odf_ring[i < n ? i : i - n];
    mean += s[j];
  }
  mean /= static_cast<double>(w);
  for (std::size_t j = 0; j < w; ++j) s[j] = (s[j] - mean) * tables.hann[j];
  const std::optional<double> offset = beat_offset(s, _frame_rate, bpm);
  if (!offset) return;
  _callbacks.on_beat_phase(beat_after(_block_time, *offset, 60.0 / bpm, _odf_lag_secs));
}

}  // namespace korvane
