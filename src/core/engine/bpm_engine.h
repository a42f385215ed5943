// BPMEngine: the tempo engine of one run: the capture back-ends (an input device through
// PortAudio, or the loopback layer) feeding one TempoAnalysis (core/analysis/tempo_analysis.h,
// where the analysis itself is described). START creates it with the run's settings and
// callbacks, `start` launches the capture thread, `stop` ends it (waiting at most 2 s).
//
// Threads:
//   - UI thread: constructor, start, stop, apply_preset.
//   - capture thread: _run; with the device back-end it only sleeps, watches the stream for a
//     stall and finally closes it; with the loopback back-end it records and analyses the blocks
//     itself.
//   - analysis thread (PortAudio's callback thread, or the capture thread for loopback): the
//     per-block step and every callback except on_error (capture thread).
//
// Time: a block is dated when its last sample was captured, on the constructor's Clock: the
// clock's reading when the block arrives, less the capture latency the device back-end gets from
// PortAudio (or the loopback layer reports; process_block assumes none).
//
// Real-time rules of the per-block step: the capture back-ends set the analysis up (FFT plans,
// tables) before their stream starts, so even the first block plans nothing (process_block sets up
// on its first block); once set up it performs no heap allocation and takes no lock, tempo updates
// and preset changes included; exceptions never escape into the audio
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

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/analysis/tempo_analysis.h"
#include "core/clock.h"
#include "core/engine/loopback_capture.h"

namespace korvane {

// The analysis's reports (on the analysis thread) and the capture's own.
struct EngineCallbacks : AnalysisCallbacks {
  // Required: always given, called without a test. On the capture thread.
  std::function<void(const std::string& message)> on_error;
  // Optional. Every block, before on_level: the engine's time of the block (when its last sample
  // was captured) and the clock's reading when the block reached the engine.
  std::function<void(double block_time, double read_time)> on_debug_capture;
};

// What a run is started with. The preset is the first one; apply_preset replaces it.
struct EngineParams {
  std::optional<int> device_index{};  // absent: the default input (device back-end)
  int buffer_size = 0;
  int hop_size = 0;  // frames per block
  int smoothing = 5;
  TempoPreset preset{};
  bool loopback = false;
  std::string sc_device_name{};  // the loopback endpoint's name
  bool precise = false;          // the precise beat clock's analysis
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
  static constexpr int MIN_BPM_HISTORY = TempoAnalysis::MIN_BPM_HISTORY;
  static constexpr int MAX_BPM_HISTORY = TempoAnalysis::MAX_BPM_HISTORY;

  BPMEngine(EngineParams params, EngineCallbacks callbacks, Clock clock = system_clock(),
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
  // Runs the per-block step the capture back-ends run (the block's dating, on_debug_capture, the
  // analysis) on the calling thread, with `interleaved` holding frames x channels samples. For
  // tests of the engine (offline analysis feeds a TempoAnalysis itself); not while capture runs
  // (an engine whose capture was started throws std::logic_error). Throws
  // std::invalid_argument for channels < 1, sample_rate <= 0 or an engine whose hop_size <= 0.
  // Times come from the constructor's Clock. A block without a whole frame does nothing.
  void process_block(std::span<const float> interleaved, int channels, int sample_rate);

  // From the UI thread: the next tempo update uses the whole new preset.
  void apply_preset(const TempoPreset& preset);
  TempoPreset preset() const;  // the last one applied

  // Parameter fields (read-only views for callers and tests); the five preset values are those
  // of preset().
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
