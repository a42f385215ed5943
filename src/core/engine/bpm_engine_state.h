// BPMEngine::State: everything the capture thread touches, the run's analysis included. Internal
// to the engine's implementation (bpm_engine.cpp). The capture thread shares ownership of State,
// so a thread that outlives stop's bounded wait, or the engine object, still analyses its last
// block safely.
#pragma once

#include <portaudio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/analysis/tempo_analysis.h"
#include "core/engine/bpm_engine.h"

namespace korvane {

struct BPMEngine::State {
  static constexpr std::size_t BLOCK_ERROR_CAPACITY = 512;

  State(EngineParams params_, EngineCallbacks callbacks_, Clock clock_,
        std::shared_ptr<LoopbackCapture> loopback_capture_);

  // Parameters, fixed at construction (params.preset is the first preset; the current one is the
  // analysis's).
  const EngineParams params;
  const std::function<void(const std::string& message)> on_error;
  const std::function<void(double block_time, double read_time)> on_debug_capture;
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

  // The analysis: the analysis thread only, but set_preset from the UI thread.
  TempoAnalysis analysis;

  // Per-block step (analysis thread).
  int _stream_rate_hz = 0;  // set by the capture thread before its stream starts
  // The device stream's reported input latency: the fallback when the host gives no capture
  // times. Set before the stream starts.
  double _input_latency_secs = 0.0;
  // A failure inside PortAudio's callback, handed to the capture thread; fixed storage, because
  // the callback may neither allocate nor throw while recording it.
  std::array<char, BLOCK_ERROR_CAPACITY> _block_error{};
  std::atomic<bool> _block_failed{false};
  // Blocks the device has delivered, counted by the callback; the capture thread watches it to
  // notice a stream that has stopped delivering.
  std::atomic<std::uint64_t> _blocks_delivered{0};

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

  static int _pa_callback(const void* input, void* output, unsigned long frames,
                          const PaStreamCallbackTimeInfo* time_info,
                          PaStreamCallbackFlags status_flags, void* user_data);
};

}  // namespace korvane
