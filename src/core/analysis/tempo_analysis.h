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
// Precise mode (AnalysisParams::precise) starts sooner and locks finer (the arithmetic is that of
// core/analysis/precise_tempo.h): updates begin after 4 s of signal (2 s of silence in a row start
// the count anew) on a window that grows from those 4 s to the whole ring; the period is refined
// over the autocorrelation's harmonics with the window's taper undone; the filter starts only from
// three raw estimates in a row that agree within 2 % (and starts again from three that agree but
// sit more than 4 % off it); from 8 s of window on, a 6 s window watches for a change of tempo
// that is no simple ratio of the current one and restarts the growing window at 6 s when four
// estimates in a row agree on one; the phase comes from four harmonics of the newest 6 s. Every
// on_bpm is preceded by on_exact_bpm, and nothing is reported before the filter has a value.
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

#include <array>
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
#include "core/analysis/precise_tempo.h"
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
  // The precise beat clock's analysis (see the class comment); false: the standard one.
  bool precise = false;
};

struct AnalysisCallbacks {
  // Required: always given, called without a test.
  std::function<void()> on_beat;
  std::function<void(double bpm)> on_bpm;
  // The span is valid only during the call; one RMS level per input channel.
  std::function<void(std::span<const double> levels)> on_level;
  // Optional: skipped when empty.
  // Precise mode only, right before each on_bpm: the unrounded value on_bpm reports to 0.1.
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
  // After the onset value: the ring, and the tempo update when one is due. `rms`: the block's
  // level, which precise mode counts signal by.
  void _push_odf(double flux, double rms);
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

  // --- Precise mode ---
  // A Hann window of one length and its normalised autocorrelation, remade when the length
  // changes (into storage of the ring's length, made by prepare).
  struct WindowTables {
    std::size_t m = 0;
    std::vector<double> hann;
    std::vector<double> acf;
  };
  enum class EstimateKind : std::uint8_t { kSilent, kUnusable, kRejected, kTempo };
  struct RawTempo {
    EstimateKind kind = EstimateKind::kUnusable;
    double bpm = 0.0;  // refined, in the preset's range
    double peak_score = 0.0;
    double noise = 0.0;
    double confidence = 0.0;
    tempo::OctaveFix fix = tempo::OctaveFix::kNone;
  };
  void _count_signal(double rms);
  void _update_precise();
  const WindowTables& _window_tables(WindowTables& tables, std::size_t m);
  // The raw tempo of the newest m values (the debug curve and a rejection reported when `report`).
  RawTempo _estimate_raw(std::size_t m, const TempoPreset& preset, bool report);
  // An accepted estimate into the seeding run, the history and the filter.
  void _take_estimate(const RawTempo& est);
  // The short window's estimate into its run; true when the run restarted the analysis.
  bool _watch_change(const TempoPreset& preset);
  // The filter's value, when it has one, through on_exact_bpm and on_bpm.
  void _report_filter();
  void _emit_precise_phase(std::size_t m, double bpm);

  const bool _precise;
  std::uint64_t _signal_frames = 0;  // frames of signal since the count last started
  std::uint64_t _quiet_frames = 0;   // consecutive frames at or below MIN_RMS
  std::uint64_t _fast_start_frames = 1;
  std::uint64_t _quiet_reset_frames = 1;
  std::uint64_t _watch_frames = 1;
  std::size_t _short_len = 1;  // values in the change watch's (and the phase's) window
  WindowTables _main_tables;
  WindowTables _short_tables;
  std::vector<double> _phase_buf;
  std::array<double, tempo::SEED_RUN> _seed_run{};  // the newest raw estimates, oldest first
  std::size_t _seed_count = 0;
  std::array<double, tempo::CHANGE_RUN> _change_run{};  // the short window's, likewise
  std::size_t _change_count = 0;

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
