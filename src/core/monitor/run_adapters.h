// The controller's callback adapters: they turn the engine's and the sender's reports into UI
// events or monitor data. They do constant work (the curve adapter sorts) and never touch a
// widget. The engine's adapters, on the audio thread, neither wait for the UI nor allocate.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "core/clock.h"
#include "core/engine/bpm_engine.h"
#include "core/monitor/monitor_data.h"
#include "core/monitor/ui_events.h"
#include "core/spsc_queue.h"

namespace korvane {

// One run, from START to STOP. Its engine events travel on a ring of its own, which the poll loop
// drains only while the run is current: STOP drops the run, and with it whatever the ended run had
// queued or is still queueing. STOP also deactivates it, so a capture thread that outlives STOP's
// bounded wait can no longer put events for a run that has ended.
struct RunToken {
  // Some 100 s of engine events (about ten a second) while the UI thread does not drain; beyond
  // that the newest are dropped (and counted) rather than the audio thread waiting.
  static constexpr std::size_t ENGINE_EVENT_CAPACITY = 1024;

  std::atomic<bool> active{true};
  // The auto-lock threshold (fraction 0..1; 0 or less: off). Written by the UI thread (START, a
  // Save while running), read by the analysis thread at every tempo estimate.
  std::atomic<double> auto_lock_confidence{0.0};
  // Producer: the engine's analysis thread. Consumer: the UI thread.
  SpscQueue<EngineEvent> engine_events{ENGINE_EVENT_CAPACITY};
};

// "bpm", "onset" and "beat_phase" go to the run's ring; "error" (capture thread) goes to `queue`.
// auto_lock_confidence is the threshold (fraction 0..1) the run starts with, kept in `run`, where
// a Save while running replaces it.
EngineCallbacks make_engine_callbacks(std::shared_ptr<UiEventQueue> queue,
                                      std::shared_ptr<MonitorData> monitor,
                                      std::shared_ptr<RunToken> run, Clock clock,
                                      double auto_lock_confidence);

struct SenderCallbacks {
  std::function<void(const std::string& label)> on_send;
  std::function<void(const std::string& label, bool connected)> on_tcp_status;
  // Cleared when the sender is replaced: its reconnect thread may still end an attempt and
  // report, and that report would overwrite what the new sender said of the same target.
  std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(true);
};
SenderCallbacks make_sender_callbacks(std::shared_ptr<UiEventQueue> queue);

}  // namespace korvane
