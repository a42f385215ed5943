// PollLoop: the pacing of the window's poll loop. While running, every pass drains the queues and
// computes the meters, but the live parts repaint at frame rate (FramePacer). Stopped, a pass
// that finds nothing to redraw and a controller with nothing to do rests the loop: the next pass
// comes when something wakes it (an event in the UI queue from any thread, START, the settings, a
// canvas with a new size) or after REST_MS. A window at rest then costs the event loop a few
// wake-ups a second instead of fifty.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstddef>
#include <functional>

#include "ui/frame_pacer.h"

namespace korvane {

class PollLoop {
 public:
  static constexpr int REST_MS = 500;

  // `pass` is one pass of the loop; it calls begin_pass and end_pass. `interval_ms` is the normal
  // pace.
  PollLoop(QObject* owner, int interval_ms, std::function<void()> pass);

  void begin_pass();
  // `rest_allowed`: nothing the pass drew or the controller holds keeps the loop awake;
  // `queued`: the events waiting in the UI queue now.
  void end_pass(bool rest_allowed, std::size_t queued);
  // Asks for a pass at once (any wake from the UI thread).
  void wake();
  // For the UI queue's waker, on any thread: posts a wake only when the loop rests, so the
  // reports of a run post nothing.
  void wake_from_any_thread();
  // On any thread: a pass as soon as the UI thread gets to it, resting or not (a MIDI
  // controller's press); posts every time.
  void hurry_from_any_thread();
  // No pass after this one.
  void close();

  bool resting() const { return resting_.load(); }
  bool closed() const { return closed_; }
  FramePacer& pacer() { return pacer_; }

 private:
  QObject* owner_;
  int interval_ms_;
  QTimer* timer_;
  FramePacer pacer_;
  std::atomic<bool> resting_{false};  // read by the queue's waker on any thread
  bool woken_ = false;                // a wake came since the last pass ended
  bool in_pass_ = false;              // a pass runs (perhaps waiting in a modal box)
  bool closed_ = false;
};

}  // namespace korvane
