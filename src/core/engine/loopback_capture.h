// Loopback capture: recording what an output device plays (WASAPI loopback on Windows, the sound
// server's monitor sources elsewhere). The engine's loopback back-end and the start-up device check
// use this interface; tests drive them through a fake.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {

struct LoopbackEndpoint {
  std::string name;
  bool is_loopback = false;
};

// A failure of the loopback layer. type_name() is the name shown in the "Loopback recording
// failed" message.
class LoopbackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* type_name() const { return "LoopbackError"; }
};

// An open recorder on one endpoint at one sample rate, delivering all its channels.
class LoopbackRecorder {
 public:
  virtual ~LoopbackRecorder() = default;
  virtual int channels() const = 0;
  // Waits until `frames` frames have arrived and writes frames * channels() interleaved samples
  // into `out` (whose size is at least that). Throws on failure.
  virtual void record(int frames, std::span<float> out) = 0;
  // Seconds between the capture of the last frame that record() returned and its return, as
  // far as the layer knows; 0 when it reports nothing.
  virtual double capture_latency_secs() const { return 0.0; }
  virtual void close() = 0;
};

class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;
  // Per-thread initialisation of the platform facility (COM on Windows: CoInitializeEx with no
  // reserved pointer and flags 0) and its counterpart; no-ops elsewhere.
  virtual void thread_init() = 0;
  virtual void thread_uninit() = 0;
  // Capture endpoints, loopback endpoints of output devices included. Throws on failure.
  virtual std::vector<LoopbackEndpoint> list_endpoints() = 0;
  // The same, or absent when the facility did not answer (a sound server not up yet, a failed
  // enumeration): "there is no such endpoint" told apart from "nobody could be asked".
  virtual std::optional<std::vector<LoopbackEndpoint>> list_endpoints_if_answered() {
    try {
      return list_endpoints();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Opens a recorder at `sample_rate` with no channel count requested. Throws on failure.
  virtual std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint& endpoint,
                                                 int sample_rate) = 0;
};

// The platform's layer (elsewhere than on Windows the sound server's monitor sources, none when
// no server runs). Throws when the facility cannot be loaded.
std::shared_ptr<LoopbackCapture> platform_loopback_capture();

}  // namespace korvane
