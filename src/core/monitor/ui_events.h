// The UI events: reports from the analysis, capture and reconnect threads travel to the UI thread
// as events; only the poll loop takes them, draining its queues on every pass. The engine's three
// kinds (bpm, onset, beat phase) come from the audio thread, which must never wait or allocate:
// they travel on the run's own bounded ring (RunToken, core/monitor/run_adapters.h). The others come from
// threads that may wait and travel on the mutex FIFO below.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace korvane {

struct RunToken;

struct BpmEvent {
  double bpm;          // as reported by the engine, rounded to 0.1
  double conf = 0.0;   // the analysis's confidence 0..1 when it reported this value
  double exact = 0.0;  // the unrounded tempo behind `bpm` (precise beat clock); 0 = not given
};
struct OnsetEvent {
  double time;  // when the adapter received the onset
};
struct BeatPhaseEvent {
  double beat_abs;  // predicted time of the next beat
};
struct TargetSendEvent {
  std::string label;
};
struct TcpStatusEvent {
  std::string label;
  bool connected;
};
struct ErrorEvent {
  std::string message;
  // The run that failed: an ended run's failure must not stop the run that replaced it (the
  // settings window's Save stops and starts within one poll interval).
  std::weak_ptr<const RunToken> run;
};

using UiEvent =
    std::variant<BpmEvent, OnsetEvent, BeatPhaseEvent, TargetSendEvent, TcpStatusEvent, ErrorEvent>;

// The kinds the engine reports; plain values, so a slot of the ring is copied without allocating.
using EngineEvent = std::variant<BpmEvent, OnsetEvent, BeatPhaseEvent>;

inline UiEvent to_ui_event(const EngineEvent& e) {
  return std::visit([](const auto& v) -> UiEvent { return v; }, e);
}

// Unbounded thread-safe FIFO for the events of the capture, UI and reconnect threads; any thread
// puts, the UI thread takes.
class UiEventQueue {
 public:
  void put(UiEvent e) {
    std::lock_guard lock(mutex_);
    q_.push_back(std::move(e));
    if (waker_) waker_();
  }
  // Called by every put, on the putting thread and under the queue's lock, so once this has
  // returned with an empty function no call is running or follows. Lets a resting poll loop
  // wake for an event; it must only post, never take from the queue.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }
  // Asks for a poll pass at once, resting or not, for something handed over elsewhere: a MIDI
  // controller's TAP is timed by the pass that handles it. Without a hurrier, the waker's wake.
  // Called like the waker, under the queue's lock, and cleared the same way.
  void hurry() {
    std::lock_guard lock(mutex_);
    if (hurrier_) {
      hurrier_();
    } else if (waker_) {
      waker_();
    }
  }
  void set_hurrier(std::function<void()> hurrier) {
    std::lock_guard lock(mutex_);
    hurrier_ = std::move(hurrier);
  }
  std::optional<UiEvent> try_get() {
    std::lock_guard lock(mutex_);
    if (q_.empty()) return std::nullopt;
    UiEvent e = std::move(q_.front());
    q_.pop_front();
    return e;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return q_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<UiEvent> q_;
  std::function<void()> waker_;
  std::function<void()> hurrier_;
};

}  // namespace korvane
