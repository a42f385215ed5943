#include "core/engine/bpm_engine.h"

#include <portaudio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include "core/engine/audio_devices.h"
#include "core/engine/audio_messages.h"
#include "core/engine/bpm_engine_state.h"
#include "core/text/py_quote.h"
#include "core/thread_name.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define KORVANE_HAVE_CXXABI 1
#endif

namespace korvane {
namespace {

constexpr int FALLBACK_SAMPLE_RATE_HZ = 44100;
// Spelled in UTF-8 bytes (the dash is U+2014) so no compiler's execution character set alters it.
constexpr const char* LOOPBACK_FAILED_MESSAGE =
    "Loopback recording failed \xE2\x80\x94 try a different device in Settings.";

// The class name without namespaces (and without MSVC's "class " prefix), as the loopback
// failure message shows it: std::runtime_error -> "runtime_error".
std::string unqualified_type_name(const std::type_info& type) {
  std::string name = type.name();
#ifdef KORVANE_HAVE_CXXABI
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled) name = demangled;
  std::free(demangled);
#endif
  for (const char* prefix : {"class ", "struct "}) {
    if (name.starts_with(prefix)) name.erase(0, std::strlen(prefix));
  }
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

struct Failure {
  std::string type_name;
  std::string message;
};

// Must be called inside a catch block: names the exception being handled.
Failure current_failure() {
  try {
    throw;
  } catch (const LoopbackError& e) {
    return {e.type_name(), e.what()};
  } catch (const std::exception& e) {
    return {unqualified_type_name(typeid(e)), e.what()};
  } catch (...) {
#ifdef KORVANE_HAVE_CXXABI
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      return {unqualified_type_name(*type), "unknown error"};
    }
#endif
    return {"unknown", "unknown error"};
  }
}

// PortAudio's text for an error; for a host error the host's own text says more.
std::string pa_error_text(PaError err) {
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host && host->errorText && host->errorText[0] != '\0') return host->errorText;
  }
  return Pa_GetErrorText(err);
}

// Opening errors whose PortAudio text is generic get the value that was refused.
std::string open_error_text(PaError err, PaDeviceIndex device, const PaDeviceInfo& info,
                            int rate_hz, int hop_size) {
  std::string text = pa_error_text(err);
  const std::string dev = "device " + std::to_string(device) + " '" + info.name + "'";
  switch (err) {
    case paInvalidChannelCount:
      return text + " (" + dev + " has " + std::to_string(info.maxInputChannels) +
             " input channels)";
    case paInvalidSampleRate:
      return text + " (" + std::to_string(rate_hz) + " Hz on " + dev + ")";
    case paInvalidDevice:
    case paDeviceUnavailable:
      return text + " (" + dev + ")";
    case paInsufficientMemory:
    case paBufferTooBig:
      return text + " (block of " + std::to_string(hop_size) + " frames)";
    default:
      return text;
  }
}

// A device stream that has stopped delivering: what the operator can do comes first.
std::string stream_stopped_message(const char* device_name, const std::string& reason) {
  return std::string("The audio input '") + (device_name ? device_name : "") +
         "' stopped delivering sound (" + reason +
         "). Check that the device is connected and its audio server is running, then press "
         "START.";
}

std::string seconds_text(double secs) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", secs);
  return buf;
}

void copy_message(std::array<char, BPMEngine::State::BLOCK_ERROR_CAPACITY>& dst,
                  const char* text) noexcept {
  const std::size_t n = std::min(std::strlen(text), dst.size() - 1);
  std::memcpy(dst.data(), text, n);
  dst[n] = '\0';
}

// A latency as the engine can use it: finite, not negative, below the fault limit; else absent.
std::optional<double> usable_age(double age) {
  if (!std::isfinite(age) || age > BPMEngine::MAX_CAPTURE_AGE_SECS) return std::nullopt;
  return std::max(age, 0.0);
}

}  // namespace

double capture_age_secs(double stream_now, double adc_time, double block_secs,
                        double input_latency) {
  if (adc_time != 0.0) {
    if (const auto age = usable_age(stream_now - (adc_time + block_secs))) return *age;
  }
  return usable_age(input_latency).value_or(0.0);
}

// ---------------------------------------------------------------------------------------------
// State (bpm_engine_state.h): everything the capture thread touches. The engine and its capture
// thread share it, so a thread that outlives stop's wait, or the engine itself, finishes safely on
// its own.

BPMEngine::State::State(EngineParams params_, EngineCallbacks callbacks_, Clock clock_,
                        std::shared_ptr<LoopbackCapture> loopback_capture_)
    : params(std::move(params_)),
      on_error(std::move(callbacks_.on_error)),
      on_debug_capture(std::move(callbacks_.on_debug_capture)),
      clock(std::move(clock_)),
      loopback_capture(std::move(loopback_capture_)),
      analysis({params.hop_size, params.smoothing, params.preset, params.precise},
               static_cast<AnalysisCallbacks&&>(std::move(callbacks_))) {}

void BPMEngine::State::_report_error(const std::string& message) noexcept {
  if (_error_reported) return;
  _error_reported = true;
  log_audio_error(message);
  try {
    on_error(message);
  } catch (...) {
    // The receiver failed; the capture thread still has to end cleanly.
  }
}

void BPMEngine::State::_mark_thread_ended() noexcept {
  std::lock_guard lock(_thread_mutex);
  _thread_ended = true;
  _thread_cv.notify_all();
}

namespace {

// One capture at a time in the process: a run's capture thread waits here, on its own thread, for
// the one before it to have closed its stream (a device opens once; PortAudio's set-up is not
// re-entrant), so STOP never waits for a slow close and START never opens beside one. A run
// stopped while it waits opens nothing.
std::mutex& capture_slot_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: a late capture thread may use it
  return *mutex;
}
std::condition_variable& capture_slot_cv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
bool g_capture_slot_taken = false;  // guarded by capture_slot_mutex()
int g_capture_threads = 0;          // started and not yet ended; guarded by capture_slot_mutex()

enum class SlotWait { kTaken, kStopped, kBusy };

SlotWait take_capture_slot(const std::atomic<bool>& running) {
  using Steady = std::chrono::steady_clock;
  const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                         std::chrono::duration<double>(
                                             BPMEngine::CAPTURE_SLOT_WAIT_SECS));
  std::unique_lock lock(capture_slot_mutex());
  // In short steps: the stop flag is not under this mutex, so a stop cannot wake the wait.
  while (g_capture_slot_taken) {
    if (!running.load()) return SlotWait::kStopped;
    if (Steady::now() >= until) return SlotWait::kBusy;
    capture_slot_cv().wait_for(lock, std::chrono::milliseconds(BPMEngine::DEVICE_POLL_MS));
  }
  if (!running.load()) return SlotWait::kStopped;
  g_capture_slot_taken = true;
  return SlotWait::kTaken;
}

void give_capture_slot() noexcept {
  {
    std::lock_guard lock(capture_slot_mutex());
    g_capture_slot_taken = false;
  }
  capture_slot_cv().notify_all();
}

}  // namespace

void BPMEngine::State::_run() noexcept {
  SlotWait slot = SlotWait::kStopped;
  try {
    slot = take_capture_slot(_running);
  } catch (...) {
    return;  // the slot's mutex failed: there is no capture to end
  }
  if (slot == SlotWait::kStopped) return;
  if (slot == SlotWait::kBusy) {
    // Said, so that a run that can never capture does not pass for one that hears silence.
    try {
      _report_error("The audio input is still held by the last run: its stream did not close "
                    "within " +
                    seconds_text(BPMEngine::CAPTURE_SLOT_WAIT_SECS) +
                    " (the audio server may have stopped answering)");
    } catch (...) {
    }
    return;
  }
  struct SlotRelease {
    ~SlotRelease() { give_capture_slot(); }
  } release;
  try {
    if (params.hop_size <= 0) {
      _report_error("Invalid block length: " + std::to_string(params.hop_size) + " frames");
    } else if (params.loopback) {
      _run_loopback();
    } else {
      _run_portaudio();
    }
  } catch (...) {
    // Only message formatting can get here (for example out of memory).
    try {
      _report_error(current_failure().message);
    } catch (...) {
      // Not even the message could be made; the thread ends silently rather than terminating.
    }
  }
}

void BPMEngine::State::_block_step(std::span<const float> interleaved, int channels,
                                   int sample_rate, double read_time, double capture_age) {
  // A block without a whole frame is no block: no capture report, no level, no analysis frame.
  if (interleaved.size() < static_cast<std::size_t>(std::max(channels, 1))) return;
  const double block_time = read_time - capture_age;
  if (on_debug_capture) on_debug_capture(block_time, read_time);
  analysis.process_block(interleaved, channels, sample_rate, block_time);
}

// ---------------------------------------------------------------------------------------------
// Device back-end

int BPMEngine::State::_pa_callback(const void* input, void* /*output*/, unsigned long frames,
                                   const PaStreamCallbackTimeInfo* time_info,
                                   PaStreamCallbackFlags /*status_flags*/, void* user_data) {
  auto* s = static_cast<State*>(user_data);
  if (s->_block_failed.load(std::memory_order_acquire)) return paAbort;
  // The first block names the thread that the host library runs the analysis on.
  if (s->_blocks_delivered.fetch_add(1, std::memory_order_relaxed) == 0) {
    name_this_thread("kv-capture");
  }
  // An input-only stream always passes input; without it there is nothing to analyse.
  if (!input) return paContinue;
  // Nothing may escape into PortAudio: a failure hands its message (copied while the exception
  // still lives) to the capture thread and ends the stream.
  try {
    // The program's clock and the stream's, read at the same moment, map the stream's capture
    // time onto the program's clock. currentTime is the stream's time as the callback starts
    // (what Pa_GetStreamTime would give; PortAudio allows no such call inside the callback).
    const double read_time = s->clock();
    const double age = time_info
                           ? capture_age_secs(time_info->currentTime, time_info->inputBufferAdcTime,
                                              static_cast<double>(frames) / s->_stream_rate_hz,
                                              s->_input_latency_secs)
                           : usable_age(s->_input_latency_secs).value_or(0.0);
    s->_block_step({static_cast<const float*>(input), static_cast<std::size_t>(frames)}, 1,
                   s->_stream_rate_hz, read_time, age);
    return paContinue;
  } catch (const std::exception& e) {
    copy_message(s->_block_error, e.what());
  } catch (...) {
    copy_message(s->_block_error, "unknown error in the audio callback");
  }
  s->_block_failed.store(true, std::memory_order_release);
  return paAbort;
}

void BPMEngine::State::_run_portaudio() {
  std::optional<PortAudioSession> session;
  try {
    session.emplace();
  } catch (const std::exception& e) {
    _report_error(e.what());
    return;
  }

  PaDeviceIndex device = params.device_index ? static_cast<PaDeviceIndex>(*params.device_index)
                                             : Pa_GetDefaultInputDevice();
  if (!params.device_index && device == paNoDevice) {
    _report_error("No default input device");
    return;
  }
  const PaDeviceInfo* info =
      device >= 0 && device < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(device) : nullptr;
  if (!info) {
    _report_error(std::string(Pa_GetErrorText(paInvalidDevice)) + " (device index " +
                  std::to_string(device) + ")");
    return;
  }
  const double default_rate = info->defaultSampleRate;
  _stream_rate_hz = std::isfinite(default_rate) && default_rate >= 1.0 && default_rate < 1e9
                        ? static_cast<int>(default_rate)
                        : FALLBACK_SAMPLE_RATE_HZ;
  // A block that takes longer to fill than the stall watch waits would be taken for a dead
  // device; it is a block length no run can use.
  const double block_secs = static_cast<double>(params.hop_size) / _stream_rate_hz;
  if (block_secs > MAX_BLOCK_SECS) {
    _report_error("Invalid block length: " + std::to_string(params.hop_size) + " frames (" +
                  seconds_text(block_secs) + " at " + std::to_string(_stream_rate_hz) +
                  " Hz; a block may last at most " + seconds_text(MAX_BLOCK_SECS) + ")");
    return;
  }

  PaStreamParameters in{};
  in.device = device;
  in.channelCount = 1;
  in.sampleFormat = paFloat32;
  // The whole analysis runs inside the callback; the larger host buffer absorbs the occasional
  // slower block (a tempo update) without overflowing.
  in.suggestedLatency = info->defaultHighInputLatency;
  in.hostApiSpecificStreamInfo = nullptr;

  analysis.reserve(static_cast<std::size_t>(params.hop_size), 1);
  _block_failed.store(false);

  PaStream* stream = nullptr;
  PaError err = Pa_OpenStream(&stream, &in, nullptr, _stream_rate_hz,
                              static_cast<unsigned long>(params.hop_size), paNoFlag,
                              &State::_pa_callback, this);
  if (err != paNoError) {
    _report_error(open_error_text(err, device, *info, _stream_rate_hz, params.hop_size));
    return;
  }
  const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream);
  _input_latency_secs = stream_info ? stream_info->inputLatency : 0.0;
  // The analysis is set up here, where the rate is known and time does not matter: the plans and
  // tables would otherwise be made in the first callback, which must not take longer than a block.
  try {
    analysis.prepare(_stream_rate_hz);
  } catch (const std::exception& e) {
    Pa_CloseStream(stream);
    _report_error(e.what());
    return;
  }
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    const std::string text = pa_error_text(err);
    Pa_CloseStream(stream);
    _report_error(text);
    return;
  }
  // Named only now: the threads the host library started for the stream keep the program's name.
  name_this_thread("kv-engine");
  log_device_opened(info->name ? info->name : "", host_api_name(info->hostApi), _stream_rate_hz,
                    params.hop_size, _input_latency_secs);

  // The watch runs on real time whatever clock the analysis uses: it measures the device.
  using Steady = std::chrono::steady_clock;
  // Counted from when a block can have been filled, so a long block is not a stall.
  const auto stall_after = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(STALL_SECS + block_secs));
  std::uint64_t blocks_seen = 0;
  auto last_progress = Steady::now();
  std::optional<std::string> stalled;
  while (_running.load() && !_block_failed.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(DEVICE_POLL_MS));
    const std::uint64_t blocks = _blocks_delivered.load(std::memory_order_relaxed);
    const auto now = Steady::now();
    if (blocks != blocks_seen) {
      blocks_seen = blocks;
      last_progress = now;
    }
    const PaError active = Pa_IsStreamActive(stream);
    if (active != 1 && _running.load() && !_block_failed.load(std::memory_order_acquire)) {
      stalled = active < 0 ? stream_stopped_message(info->name, pa_error_text(active))
                           : stream_stopped_message(info->name, "the stream was ended");
      break;
    }
    if (now - last_progress > stall_after) {
      stalled = stream_stopped_message(info->name, "no sound for " + seconds_text(STALL_SECS));
      break;
    }
  }

  if (_block_failed.load(std::memory_order_acquire) || stalled) {
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    _report_error(stalled ? *stalled : std::string(_block_error.data()));
    return;
  }
  // Input only: nothing is lost by dropping the blocks in flight, and aborting is quicker.
  const PaError stop_err = Pa_AbortStream(stream);
  const PaError close_err = Pa_CloseStream(stream);
  if (stop_err != paNoError && stop_err != paStreamIsStopped) {
    _report_error(pa_error_text(stop_err));
  } else if (close_err != paNoError) {
    _report_error(pa_error_text(close_err));
  }
}

// ---------------------------------------------------------------------------------------------
// Loopback back-end

void BPMEngine::State::_run_loopback() {
  std::shared_ptr<LoopbackCapture> layer = loopback_capture;
  if (!layer) {
    try {
      layer = platform_loopback_capture();
    } catch (...) {
      _report_error(current_failure().message);
      return;
    }
    if (!layer) {
      _report_error("Loopback capture is not available");
      return;
    }
  }
  name_this_thread("kv-engine");
  layer->thread_init();
  // Uninitialises on every way out, after the error (if any) has been reported.
  struct ThreadUninit {
    LoopbackCapture& layer;
    ~ThreadUninit() {
      try {
        layer.thread_uninit();
      } catch (...) {
        // The thread is ending; a failure to release the facility cannot be acted on.
      }
    }
  } uninit{*layer};
  try {
    _run_loopback_with(*layer);
  } catch (...) {
    _report_error(current_failure().message);
  }
}

void BPMEngine::State::_run_loopback_with(LoopbackCapture& layer) {
  const std::vector<LoopbackEndpoint> endpoints = layer.list_endpoints();
  const auto endpoint = std::find_if(endpoints.begin(), endpoints.end(), [&](const auto& e) {
    return e.is_loopback && e.name == params.sc_device_name;
  });
  if (endpoint == endpoints.end()) {
    _report_error("Loopback device not found: " + py_quote(params.sc_device_name));
    return;
  }

  const auto frames = static_cast<std::size_t>(params.hop_size);
  std::vector<float> samples;
  Failure last_failure;
  for (const int rate : LOOPBACK_RATES) {
    std::unique_ptr<LoopbackRecorder> recorder;
    try {
      recorder = layer.open(*endpoint, rate);
      if (!recorder) throw LoopbackError("no recorder at " + std::to_string(rate) + " Hz");
      const int channels = recorder->channels();
      if (channels < 1) {
        throw LoopbackError("the endpoint offers " + std::to_string(channels) + " channels");
      }
      samples.resize(frames * static_cast<std::size_t>(channels));
      analysis.reserve(frames, channels);
      log_device_opened(endpoint->name, "loopback", rate, params.hop_size,
                        recorder->capture_latency_secs());
      // Set up before the first block, as for a device stream. Once a block has been analysed,
      // a later rate goes on with that analysis: its window and tempo history stay.
      if (analysis.frames_analysed() == 0) analysis.prepare(rate);
      while (_running.load()) {
        recorder->record(params.hop_size, samples);
        _block_step(samples, channels, rate, clock(),
                    usable_age(recorder->capture_latency_secs()).value_or(0.0));
      }
    } catch (...) {
      last_failure = current_failure();
      if (recorder) {
        try {
          recorder->close();
        } catch (...) {
          // Already failing; the failure that counts is the one above.
        }
      }
      continue;
    }
    try {
      recorder->close();
    } catch (...) {
      // Capture has ended as asked; a recorder that fails to close has nothing left to report.
    }
    return;
  }
  _report_error(std::string(LOOPBACK_FAILED_MESSAGE) + "\n(" + last_failure.type_name + ": " +
                last_failure.message + ")");
}

// ---------------------------------------------------------------------------------------------
// BPMEngine

BPMEngine::BPMEngine(EngineParams params, EngineCallbacks callbacks, Clock clock,
                     std::shared_ptr<LoopbackCapture> loopback_capture)
    : s_(std::make_shared<State>(std::move(params), std::move(callbacks), std::move(clock),
                                 std::move(loopback_capture))) {}

BPMEngine::~BPMEngine() {
  stop();
}

void BPMEngine::start() {
  if (s_->_thread_started) return;
  s_->_thread_started = true;
  s_->_running.store(true);
  {
    std::lock_guard lock(capture_slot_mutex());
    ++g_capture_threads;
  }
  try {
    std::thread([s = s_] {
      s->_run();
      s->_mark_thread_ended();
      {
        std::lock_guard lock(capture_slot_mutex());
        --g_capture_threads;
      }
      capture_slot_cv().notify_all();
    }).detach();
  } catch (...) {
    {
      std::lock_guard lock(capture_slot_mutex());
      --g_capture_threads;
    }
    s_->_running.store(false);
    s_->_thread_awaited = true;  // there is no thread to wait for
    throw;
  }
}

bool BPMEngine::wait_for_captures(double timeout_secs) {
  std::unique_lock lock(capture_slot_mutex());
  return capture_slot_cv().wait_for(lock, std::chrono::duration<double>(timeout_secs),
                                    [] { return g_capture_threads == 0; });
}

void BPMEngine::stop_in_background() {
  s_->_running.store(false);
  s_->_thread_awaited = true;  // nobody waits: the thread shares the state and ends on its own
}

void BPMEngine::stop() {
  s_->_running.store(false);
  if (!s_->_thread_started || s_->_thread_awaited) return;
  s_->_thread_awaited = true;
  std::unique_lock lock(s_->_thread_mutex);
  s_->_thread_cv.wait_for(lock, std::chrono::duration<double>(STOP_WAIT_SECS),
                          [this] { return s_->_thread_ended; });
}

void BPMEngine::process_block(std::span<const float> interleaved, int channels, int sample_rate) {
  if (s_->_thread_started) {
    throw std::logic_error("process_block on an engine whose capture has been started");
  }
  s_->analysis.check_block(channels, sample_rate);
  // The caller's clock is the audio time itself: no capture latency.
  s_->_block_step(interleaved, channels, sample_rate, s_->clock(), 0.0);
}

void BPMEngine::apply_preset(const TempoPreset& preset) {
  s_->analysis.set_preset(preset);
}

TempoPreset BPMEngine::preset() const {
  return s_->analysis.preset();
}

std::optional<int> BPMEngine::device_index() const {
  return s_->params.device_index;
}
int BPMEngine::buffer_size() const {
  return s_->params.buffer_size;
}
int BPMEngine::hop_size() const {
  return s_->params.hop_size;
}
int BPMEngine::smoothing() const {
  return s_->params.smoothing;
}
bool BPMEngine::loopback() const {
  return s_->params.loopback;
}
const std::string& BPMEngine::sc_device_name() const {
  return s_->params.sc_device_name;
}
double BPMEngine::min_bpm() const {
  return preset().min_bpm;
}
double BPMEngine::max_bpm() const {
  return preset().max_bpm;
}
double BPMEngine::prior_bpm() const {
  return preset().prior_bpm;
}
double BPMEngine::mul2_gate() const {
  return preset().mul2_gate;
}
double BPMEngine::div2_gate() const {
  return preset().div2_gate;
}
std::size_t BPMEngine::bpm_history_capacity() const {
  return s_->analysis.bpm_history_capacity();
}
bool BPMEngine::running() const {
  return s_->_running.load();
}

}  // namespace korvane
