// BPMEngine::State: everything the capture thread touches, the analysis included. Internal to the
// engine's implementation files (capture in bpm_engine.cpp, analysis in bpm_engine_analysis.cpp).
//
// The analysis state lives here rather than on BPMEngine itself because the capture thread shares
// ownership of State: a thread that outlives stop's bounded wait, or the engine object, still
// analyses its last block safely. The documented analysis members (_process_frame, _setup,
// _slide_window, _superflux_odf, _detect_onset, _update_bpm, _try_update_history,
// _correct_octave, _kalman_update, _smoothed_bpm, _emit_beat_phase) are therefore members of State.
#pragma once

#include <portaudio.h>

#include <array>
#include <atomic>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/aligned_allocator.h"
#include "core/engine/bounded_history.h"
#include "core/engine/bpm_engine.h"
#include "core/engine/real_fft.h"
#include "core/engine/tempo_math.h"

namespace korvane {

struct BPMEngine::State {
  static constexpr std::size_t BLOCK_ERROR_CAPACITY = 512;

  State(std::optional<int> device_index_, int buffer_size_, int hop_size_, int smoothing_,
        EngineCallbacks callbacks_, double min_bpm_, double max_bpm_, double prior_bpm_,
        double mul2_gate_, double div2_gate_, bool loopback_, std::string sc_device_name_,
        Clock clock_, std::shared_ptr<LoopbackCapture> loopback_capture_);

  // Parameters, fixed at construction.
  const std::optional<int> device_index;
  const int buffer_size;
  const int hop_size;
  const int smoothing;
  const EngineCallbacks callbacks;
  // Preset values: written by apply_preset on the UI thread, read by the analysis thread once per
  // tempo update.
  std::atomic<double> min_bpm;
  std::atomic<double> max_bpm;
  std::atomic<double> prior_bpm;
  std::atomic<double> mul2_gate;
  std::atomic<double> div2_gate;
  const bool loopback;
  const std::string sc_device_name;
  const Clock clock;
  const std::shared_ptr<LoopbackCapture> loopback_capture;  // null: the platform's layer

  // Run control. _running: written by the UI thread, read by the capture thread.
  std::atomic<bool> _running{false};
  // The capture thread (detached): _thread_started and _thread_awaited belong to the UI thread;
  // the thread sets _thread_ended under _thread_mutex when it returns.
  bool _thread_started = false;
  bool _thread_awaited = false;
  std::mutex _thread_mutex;
  std::condition_variable _thread_cv;
  bool _thread_ended = false;
  // Capture thread only: on_error is called at most once per run.
  bool _error_reported = false;

  // Per-block step (analysis thread).
  BlockDownmix _downmix;
  int _stream_rate_hz = 0;  // set by the capture thread before its stream starts
  // The device stream's reported input latency: the fallback when the host gives no capture
  // times. Set before the stream starts.
  double _input_latency_secs = 0.0;
  // The engine's "now" for the block being analysed: when its last sample was captured, on the
  // engine's clock.
  double _block_time = 0.0;
  // A failure inside PortAudio's callback, handed to the capture thread; fixed storage, because
  // the callback may neither allocate nor throw while recording it.
  std::array<char, BLOCK_ERROR_CAPACITY> _block_error{};
  std::atomic<bool> _block_failed{false};
  // Blocks the device has delivered, counted by the callback; the capture thread watches it to
  // notice a stream that has stopped delivering.
  std::atomic<std::uint64_t> _blocks_delivered{0};

  // --- Analysis: the analysis thread only, one block at a time; built by _setup (by the capture
  // thread before its stream starts, or else on the first block), never resized afterwards. ---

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
  // ODF ring: empty until the first block; _odf_ptr counts the values written in this run.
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

  // The five preset values as one update reads them.
  struct Preset {
    double min_bpm, max_bpm, prior_bpm, mul2_gate, div2_gate;
  };

  void _run() noexcept;
  void _run_portaudio();
  void _run_loopback();
  void _run_loopback_with(LoopbackCapture& layer);
  // `read_time`: the clock's reading when the block arrived; `capture_age`: how long before
  // that its last sample was captured.
  void _block_step(std::span<const float> interleaved, int channels, int sample_rate,
                   double read_time, double capture_age);
  void _report_error(const std::string& message) noexcept;
  void _mark_thread_ended() noexcept;

  // `sum_sq`: the sum of the squares of the samples (as doubles, in order); not finite when a
  // sample is not.
  void _process_frame(std::span<const float> samples, int sample_rate, double sum_sq);
  // The same for a one-channel block, with the block's level reported on the way. False before
  // the first set-up, for a block with a non-finite sample or one as long as the analysis window:
  // those take _process_frame (nothing has been reported or advanced).
  bool _process_mono_frame(std::span<const float> samples);
  // After the onset value: the ring, and the tempo update when one is due.
  void _push_odf(double flux);
  void _setup(int sample_rate);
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
                           double fr, std::size_t n, const Preset& preset);
  tempo::OctaveChoice _correct_octave(std::int64_t peak_lag, std::span<const double> acf,
                                      tempo::LagRange range, double fr, const Preset& preset);
  void _kalman_update(double z, bool reset);
  double _smoothed_bpm() const;
  // `window`: the windowed, mean-removed ODF window (n values), whose 2n-point spectrum the
  // prediction reads.
  void _emit_beat_phase(std::span<const double> window, std::size_t n, double fr, double final_bpm);

  static int _pa_callback(const void* input, void* output, unsigned long frames,
                          const PaStreamCallbackTimeInfo* time_info,
                          PaStreamCallbackFlags status_flags, void* user_data);
};

}  // namespace korvane
