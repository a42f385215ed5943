// TempoAnalysis: the tempo pipeline of one run, fed block by block, with no capture and no thread
// of its own. BPMEngine runs one on its analysis thread; the offline tool and the benchmark feed
// one directly.
//
// Every block yields one value of a spectral-flux onset function over five weighted bands, kept
// in a 12 s ring and tested against an adaptive threshold (on_beat, on_debug_odf). Every 0.35 s of
// audio, once the ring is full, the ring is autocorrelated, candidate beat periods are scored,
// octave errors corrected and the result smoothed (on_debug_acf_curve, on_debug_acf, on_bpm, in
// this order), and the phase of the tempo frequency predicts the next beat (on_beat_phase).
// Non-finite samples count as 0, so one bad block cannot silence detection for the rest of the
// run; preset values that would divide by zero (min, max or prior BPM at or below 0, or max <= min)
// make an update keep the last estimate. The arithmetic is that of core/analysis/tempo_math.h.
//
// Time: the caller dates each block by when its last sample was captured. The newest onset value
// describes audio half an analysis window before that, and the beat prediction allows for it.
//
// Threads: one thread feeds the blocks (and calls prepare); every callback runs on it. Only
// set_preset and preset may be called from another thread.
//
// Real-time rules: prepare (or else the first block) makes the FFT plans and tables; from then on
// process_block performs no heap allocation and takes no lock, tempo updates and preset changes
// included (the preset is published whole through a sequence lock, never seen half-applied).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/analysis/aligned_allocator.h"
#include "core/analysis/block_downmix.h"
#include "core/analysis/bounded_history.h"
#include "core/analysis/real_fft.h"
#include "core/analysis/seq_value.h"
#include "core/analysis/tempo_math.h"

namespace korvane {

// The genre preset's five values, as one tempo update reads them.
struct TempoPreset {
  double min_bpm = 60.0;
  double max_bpm = 200.0;
  double prior_bpm = 120.0;
  double mul2_gate = 155.0;  // above this tempo a strong double lag halves it
  double div2_gate = 90.0;   // below this tempo a strong half lag doubles it
};

struct AnalysisParams {
  int hop_size = 0;  // frames per block, which the frame rate is derived from
  int smoothing = 5;
  TempoPreset preset{};
  bool precise = false;  // the precise beat clock's analysis
};

struct AnalysisCallbacks {
  // Required: always given, called without a test.
  std::function<void()> on_beat;
  std::function<void(double bpm)> on_bpm;
  // The span is valid only during the call; one RMS level per input channel.
  std::function<void(std::span<const double> levels)> on_level;
  // Optional: skipped when empty.
  // Precise mode only: the unrounded tempo, just before each on_bpm that reports it rounded.
  std::function<void(double bpm)> on_exact_bpm;
  std::function<void(double beat_abs)> on_beat_phase;
  std::function<void(double flux, double thr, bool is_onset)> on_debug_odf;
  std::function<void(double conf, std::string_view fix)> on_debug_acf;
  std::function<void(std::span<const double> scores, std::span<const double> bpms)>
      on_debug_acf_curve;
};

class TempoAnalysis {
 public:
  // Tempo history capacity: max(4 * smoothing, 20), bounded so a wild setting cannot exhaust
  // memory.
  static constexpr int MIN_BPM_HISTORY = 20;
  static constexpr int MAX_BPM_HISTORY = 4096;

  TempoAnalysis(AnalysisParams params, AnalysisCallbacks callbacks);
  TempoAnalysis(const TempoAnalysis&) = delete;
  TempoAnalysis& operator=(const TempoAnalysis&) = delete;

  // Sets the pipeline up for `sample_rate` (plans, windows, the ring), anew. Allocates: for
  // before the stream starts. A failure leaves it un-set-up.
  void prepare(int sample_rate);
  // Sizes the downmix for blocks of `frames` x `channels` samples.
  void reserve(std::size_t frames, int channels);
  // Throws std::invalid_argument for channels < 1, sample_rate <= 0 or a hop_size <= 0.
  void check_block(int channels, int sample_rate) const;
  // One block: `interleaved` holds frames x channels samples, `block_time` is when its last sample
  // was captured. Sets up on the first block when prepare has not (at `sample_rate`; later blocks
  // go on with that set-up). A block without a whole frame does nothing. Checks as check_block.
  void process_block(std::span<const float> interleaved, int channels, int sample_rate,
                     double block_time);
  // Onset values made so far (one per block with samples).
  std::uint64_t frames_analysed() const { return _odf_ptr; }

  // From any thread, one writer at a time; the next tempo update reads the whole preset.
  void set_preset(const TempoPreset& preset);
  TempoPreset preset() const;  // the last one set, from any thread

  int hop_size() const { return _hop_size; }
  // Capacity of the tempo history: max(4 * smoothing, 20), at most MAX_BPM_HISTORY.
  std::size_t bpm_history_capacity() const { return _bpm_history.capacity(); }

 private:
  // `sum_sq`: the sum of the squares of the samples (as doubles, in order); not finite when a
  // sample is not.
  void _process_frame(std::span<const float> samples, int sample_rate, double sum_sq);
  // The same for a one-channel block, with the block's level reported on the way. False before
  // the first set-up, for a block with a non-finite sample or one as long as the analysis window:
  // those take _process_frame (nothing has been reported or advanced).
  bool _process_mono_frame(std::span<const float> samples);
  // After the onset value: the ring, and the tempo update when one is due.
  void _push_odf(double flux);
  void _slide_window(std::span<const float> samples, bool all_finite);
  // _slide_window(samples, true) when every sample is finite (hop < N_FFT); otherwise false, with
  // the window's position unchanged (the samples written are rewritten by _slide_window).
  bool _slide_window_if_finite(std::span<const float> samples);
  double _superflux_odf();
  // _superflux_odf once the window is already in the transform's input.
  double _flux_of_windowed_frame();
  void _detect_onset(double flux, double rms);
  // The onset test of a flux value already in the history, against its threshold.
  void _report_onset(double flux, double thr, double rms);
  void _update_bpm();
  void _try_update_history(std::span<const double> acf, double acf_peak, tempo::LagRange range,
                           double fr, const TempoPreset& preset);
  void _kalman_update(double z, bool reset);
  double _smoothed_bpm() const;
  // `window`: the windowed, mean-removed ODF window (n values), whose 2n-point spectrum the
  // prediction reads.
  void _emit_beat_phase(std::span<const double> window, std::size_t n, double fr, double final_bpm);

  const int _hop_size;
  const AnalysisCallbacks _callbacks;
  // Preset: written by set_preset (any one thread), read whole by the feeding thread once per
  // tempo update into _preset, which keeps the last whole copy when a write overlapped the read.
  SeqValue<TempoPreset> _preset_cell;
  TempoPreset _preset;

  // --- The feeding thread only, one block at a time; built by prepare (or on the first block),
  // never resized afterwards. ---

  BlockDownmix _downmix;
  // When the block being analysed ended (its last sample was captured).
  double _block_time = 0.0;
  // Frame timing.
  double _frame_rate = 1.0;
  std::int64_t _update_every = 1;
  double _odf_lag_secs = 0.0;  // how far before the block's end the newest onset value lies
  // Spectral analysis. _prev_spec holds a value once _have_prev_spec is set.
  AlignedVector<float> _fft_win;  // symmetric Hann, N_FFT coefficients
  // The analysis window: the last N_FFT samples, oldest first, are _sample_buf[_sample_pos ...
  // _sample_pos + N_FFT); the buffer holds every sample twice (2 N_FFT values).
  AlignedVector<float> _sample_buf;
  std::size_t _sample_pos = 0;
  std::vector<tempo::BandBins> _band_masks;
  std::vector<float> _prev_spec;  // previous max-filtered magnitudes
  bool _have_prev_spec = false;
  int _bins_used = 0;              // bins below the top band's end: the only ones read
  std::vector<float> _magnitudes;  // this frame's magnitudes
  std::vector<float> _max_spec;    // this frame's max-filtered magnitudes
  std::vector<float> _rise;        // per bin: max(magnitude - previous filtered one, 0)
  std::unique_ptr<RealFft<float>> _frame_fft;
  // Onset detection.
  BoundedHistory<double> _flux_buf{tempo::FLUX_HISTORY};
  double _last_beat = 0.0;
  // ODF ring: empty until set up; _odf_ptr counts the values written in this run.
  std::vector<double> _odf_ring;
  std::uint64_t _odf_ptr = 0;
  std::uint64_t _odf_pos = 0;       // _odf_ptr % the ring's length: where the next value goes
  std::uint64_t _update_phase = 0;  // _odf_ptr % _update_every
  // Tempo update: the ring's Hann window, the zero-padded transforms of a smooth length of at
  // least 2n (forward: the unrolled ring in, its spectrum out; inverse: the power spectrum in,
  // the autocorrelation out), and the lists handed to the curve callback.
  std::vector<double> _ring_win;
  std::unique_ptr<RealFft<double>> _ring_fft;
  std::unique_ptr<RealFft<double>> _acf_fft;
  std::vector<double> _acf;
  std::vector<double> _scores;
  std::vector<double> _curve_bpms;
  // Tempo history and filter.
  BoundedHistory<double> _bpm_history;
  std::vector<double> _history_tail;  // the newest history values, for the jump rule
  std::optional<double> _kalman_x;
  double _kalman_P = tempo::KALMAN_RESET_P;
};

}  // namespace korvane
