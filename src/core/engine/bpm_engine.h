// BPMEngine: the tempo engine of one run. START creates it with the run's settings and
// callbacks, `start` launches the capture thread, `stop` ends it (waiting at most 2 s).
//
// Threads:
//   - UI thread: constructor, start, stop, apply_preset.
//   - capture thread: _run; with the device back-end it only sleeps and finally closes the
//     stream; with the loopback back-end it records and analyses the blocks itself.
//   - analysis thread (PortAudio's callback thread, or the capture thread for loopback): the
//     per-block step and every callback except on_error (capture thread).
//
// Analysis (the frame pipeline, on the analysis thread): every block yields one value of a
// spectral-flux onset function over five weighted bands, kept in a 12 s ring and tested against an
// adaptive threshold (on_beat, on_debug_odf). Every 0.35 s of audio, once the ring is full, the
// ring is autocorrelated, candidate beat periods are scored, octave errors corrected and the
// result smoothed (on_debug_acf_curve, on_debug_acf, on_bpm, in this order), and the phase of the
// tempo frequency predicts the next beat (on_beat_phase). Non-finite samples count as 0, so one bad
// block cannot silence detection for the rest of the run; preset values that would divide by zero
// (min, max or prior BPM at or below 0, or max <= min) make an update keep the last estimate.
//
// Time: a block is dated when its last sample was captured, on the constructor's Clock: the
// clock's reading when the block arrives, less the capture latency the device back-end gets from
// PortAudio (or the loopback layer reports; process_block assumes none). The newest onset value
// describes audio half an analysis window before that, and the beat prediction allows for it.
//
// Real-time rules of the per-block step: the capture back-ends set the analysis up (FFT plans,
// tables) before their stream starts, so even the first block plans nothing (process_block sets up
// on its first block); once set up it performs no heap allocation and takes no lock, tempo updates
// included; exceptions never escape into the audio
// system (they are caught, reported once through on_error, and capture ends). With loopback capture
// a failing block counts as a failure of the current sample rate, so the next rate is tried, and
// only when all rates have failed is one message reported.
//
// Errors: every failure of a run reaches on_error at most once, on the capture thread, and ends
// the run (the thread returns; the stop flag stays as it is until stop).
//
// The capture thread shares ownership of the engine's state, so an engine destroyed while a
// capture thread outlives stop's 2 s wait (or was never waited for: stop_in_background) is safe:
// the thread finishes on its own. One capture runs at a time in the process: a started engine's
// capture thread first waits for the previous one to end, and gives up when stopped meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/engine/loopback_capture.h"
#include "core/engine/tempo_math.h"

namespace korvane {

struct EngineCallbacks {
  // Required: always given, called without a test.
  std::function<void()> on_beat;
  std::function<void(double bpm)> on_bpm;
  std::function<void(const std::string& message)> on_error;
  // The span is valid only during the call; one RMS level per input channel.
  std::function<void(std::span<const double> levels)> on_level;
  // Optional: skipped when empty.
  std::function<void(double beat_abs)> on_beat_phase;
  std::function<void(double flux, double thr, bool is_onset)> on_debug_odf;
  std::function<void(double conf, std::string_view fix)> on_debug_acf;
  std::function<void(std::span<const double> scores, std::span<const double> bpms)>
      on_debug_acf_curve;
  // Every block, before on_level: the engine's time of the block (when its last sample was
  // captured) and the clock's reading when the block reached the engine.
  std::function<void(double block_time, double read_time)> on_debug_capture;
};

// Capture latency of a device block: how long before the moment the callback reads the clock
// the block's last sample was captured. From PortAudio's times on the stream's own clock:
// stream_now (the stream time at that moment: the callback's currentTime) and adc_time
// (inputBufferAdcTime, the capture time of the block's FIRST sample). The block ends block_secs
// (frames / rate) after adc_time: the same "end of block" the offline clock reads, so the onset
// value's half-window lag holds exactly. A host that gives no times (adc_time 0), or times that
// make no sense, gets the stream's reported input latency instead. Never negative: a block is
// not analysed before it was captured.
double capture_age_secs(double stream_now, double adc_time, double block_secs,
                        double input_latency);

// The arithmetic of the per-block step that both capture back-ends share: one RMS level per
// channel and the mono downmix. reserve() sizes the buffers when a stream opens; a larger block
// grows them once, so the steady path never allocates.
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

class BPMEngine {
 public:
  static constexpr double STOP_WAIT_SECS = 2.0;
  static constexpr int DEVICE_POLL_MS = 50;
  // A device stream that delivers no block for this long has stopped (its audio server died, the
  // device was unplugged, or the host ended the stream): the run ends with an error.
  static constexpr double STALL_SECS = 1.5;
  // The longest block (hop_size at the stream's rate) a device run accepts: a longer one would
  // leave the stall watch nothing to tell a slow block from a dead device by.
  static constexpr double MAX_BLOCK_SECS = STALL_SECS;
  // How long a run's capture waits for the last run's stream to close before it says so and
  // ends: an audio server that hangs can hold that close for good.
  static constexpr double CAPTURE_SLOT_WAIT_SECS = 10.0;
  static constexpr int LOOPBACK_RATES[] = {44100, 48000, 96000, 192000};
  // A capture latency beyond this is a clock fault, not a latency: the fallback is used.
  static constexpr double MAX_CAPTURE_AGE_SECS = 1.0;
  // Tempo history capacity: max(4 * smoothing, 20), bounded so a wild setting cannot exhaust
  // memory.
  static constexpr int MIN_BPM_HISTORY = 20;
  static constexpr int MAX_BPM_HISTORY = 4096;
  // Analysis constants (their meaning: core/tempo_math.h).
  static constexpr int N_FFT = tempo::N_FFT;
  static constexpr double MIN_BEAT_GAP = tempo::MIN_BEAT_GAP;
  static constexpr double MIN_RMS = tempo::MIN_RMS;
  static constexpr double ODF_SECS = tempo::ODF_SECS;
  static constexpr double UPDATE_SECS = tempo::UPDATE_SECS;
  static constexpr int LOOKBACK = tempo::LOOKBACK;
  static constexpr const auto& SUB_BANDS = tempo::SUB_BANDS;
  static constexpr double _KALMAN_Q = tempo::KALMAN_Q;
  static constexpr double _KALMAN_R = tempo::KALMAN_R;

  BPMEngine(std::optional<int> device_index, int buffer_size, int hop_size, int smoothing,
            EngineCallbacks callbacks, double min_bpm = 60.0, double max_bpm = 200.0,
            double prior_bpm = 120.0, double mul2_gate = 155.0, double div2_gate = 90.0,
            bool loopback = false, std::string sc_device_name = "", Clock clock = system_clock(),
            std::shared_ptr<LoopbackCapture> loopback_capture = nullptr);
  ~BPMEngine();
  BPMEngine(const BPMEngine&) = delete;
  BPMEngine& operator=(const BPMEngine&) = delete;

  // Starts the capture thread; an engine runs once, so a second start does nothing.
  void start();
  // Clears the stop flag and waits for the capture thread, at most STOP_WAIT_SECS (only the first
  // call waits; stop without start returns at once).
  void stop();
  // Clears the stop flag and returns at once: the capture thread closes its stream on its own
  // (it shares the state) and the next engine's capture waits for it on its own thread. The
  // destructor then does not wait either.
  void stop_in_background();
  // Waits until every capture thread of the process has ended, at most `timeout_secs`; true when
  // they have. For the process's exit, so that no capture thread meets the static objects' end.
  static bool wait_for_captures(double timeout_secs);
  // Runs the per-block step the capture back-ends run (levels, downmix, analysis) on the calling
  // thread, with `interleaved` holding frames x channels samples. For offline analysis and tests;
  // not while capture runs (an engine whose capture was started throws std::logic_error). Throws
  // std::invalid_argument for channels < 1, sample_rate <= 0 or an engine whose hop_size <= 0.
  // Times come from the constructor's Clock. A block without a whole frame does nothing.
  void process_block(std::span<const float> interleaved, int channels, int sample_rate);

  void apply_preset(double min_bpm, double max_bpm, double prior_bpm, double mul2_gate,
                    double div2_gate);

  // Parameter fields (read-only views for callers and tests).
  std::optional<int> device_index() const;
  int buffer_size() const;
  int hop_size() const;
  int smoothing() const;
  bool loopback() const;
  const std::string& sc_device_name() const;
  double min_bpm() const;
  double max_bpm() const;
  double prior_bpm() const;
  double mul2_gate() const;
  double div2_gate() const;
  // Capacity of the tempo history: max(4 * smoothing, 20), at most MAX_BPM_HISTORY.
  std::size_t bpm_history_capacity() const;
  bool running() const;

  struct State;  // shared with the capture thread; defined in the implementation

 private:
  std::shared_ptr<State> s_;
};

}  // namespace korvane
