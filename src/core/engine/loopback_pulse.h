// Loopback capture through PulseAudio's client library, which PipeWire systems serve as well
// (pipewire-pulse): every output sink has a monitor source that carries what the sink plays.
#pragma once
#ifndef _WIN32

#include "core/engine/loopback_capture.h"

namespace korvane {

// One loopback endpoint per output sink, named as the sink's description, the default sink
// first. Each call talks to the server on a connection and a main loop of its own, driven by
// the calling thread with deadlines, so no call waits on an absent or stuck server for long.
class PulseLoopbackCapture final : public LoopbackCapture {
 public:
  // The longest listing or opening waits for the server; past it the list is empty (no server
  // is not an error: the settings window then offers the inputs alone) or opening fails.
  static constexpr double SERVER_TIMEOUT_SECS = 1.0;
  // The longest a recorder waits for the next audio from a monitor before it reports the
  // stream as stalled. A running sink's monitor delivers every few milliseconds, silence
  // included; an idle null sink renders in blocks of up to 2 s.
  static constexpr double STALL_TIMEOUT_SECS = 2.5;

  void thread_init() override {}
  void thread_uninit() override {}
  // Never throws for want of a server: no answer within SERVER_TIMEOUT_SECS lists nothing.
  std::vector<LoopbackEndpoint> list_endpoints() override;
  // Absent when no server answered within SERVER_TIMEOUT_SECS.
  std::optional<std::vector<LoopbackEndpoint>> list_endpoints_if_answered() override;
  // A recorder on the monitor of the sink the endpoint names, float32 at `sample_rate` with
  // the sink's channels. Its close() may come from another thread while record() waits; record()
  // then throws LoopbackError at once.
  std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint& endpoint,
                                         int sample_rate) override;
};

}  // namespace korvane

#endif  // !_WIN32
