// The controller's callback adapters: they turn the engine's and the sender's reports into UI
// events or monitor data. They do constant work (the curve adapter sorts), never block on the
// UI and never touch a widget.
#pragma once

#include <atomic>
#include <memory>

#include "core/bpm_engine.h"
#include "core/clock.h"
#include "core/monitor_data.h"
#include "core/ui_events.h"

namespace korvane {

// Marks one run. STOP deactivates it, so a capture thread that outlives STOP's bounded wait can
// no longer put events for a run that has ended.
struct RunToken {
  std::atomic<bool> active{true};
};

// auto_lock_confidence is the threshold (fraction 0..1) read once at START; the settings window
// restarts a running engine when it changes.
EngineCallbacks make_engine_callbacks(std::shared_ptr<UiEventQueue> queue,
                                      std::shared_ptr<MonitorData> monitor,
                                      std::shared_ptr<RunToken> run, Clock clock,
                                      double auto_lock_confidence);

struct SenderCallbacks {
  std::function<void(const std::string& label)> on_send;
  std::function<void(const std::string& label, bool connected)> on_tcp_status;
};
SenderCallbacks make_sender_callbacks(std::shared_ptr<UiEventQueue> queue);

}  // namespace korvane
