#include "ui/poll_loop.h"

#include <utility>

namespace korvane {

PollLoop::PollLoop(QObject* owner, int interval_ms, std::function<void()> pass)
    : owner_(owner), interval_ms_(interval_ms), timer_(new QTimer(owner)) {
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_, &QTimer::timeout, owner, std::move(pass));
  pacer_.on_surface_change = [this] { wake(); };
}

void PollLoop::begin_pass() {
  in_pass_ = true;
  pacer_.begin_pass();
}

void PollLoop::end_pass(bool rest_allowed, std::size_t queued) {
  in_pass_ = false;
  const bool frames_waiting = pacer_.end_pass();
  const bool woken = std::exchange(woken_, false);
  if (closed_) return;
  if (rest_allowed && !woken && !frames_waiting) {
    resting_.store(true);
    // An event put after this pass drained the queue saw a loop that did not rest and posted no
    // wake: it is handled at the normal pace.
    if (queued == 0) {
      timer_->start(REST_MS);
      return;
    }
  }
  resting_.store(false);
  timer_->start(interval_ms_);
}

void PollLoop::wake() {
  resting_.store(false);
  if (closed_) return;
  woken_ = true;
  // A running pass arms the next one at the normal pace when it ends; one waiting in the error
  // box must not be joined by another. Otherwise a pass at the normal pace may be coming anyway.
  if (in_pass_) return;
  if (timer_->isActive() && timer_->interval() <= interval_ms_) return;
  timer_->start(0);
}

void PollLoop::wake_from_any_thread() {
  if (resting_.exchange(false)) {
    QMetaObject::invokeMethod(
        owner_, [this] { wake(); }, Qt::QueuedConnection);
  }
}

void PollLoop::hurry_from_any_thread() {
  resting_.store(false);
  QMetaObject::invokeMethod(
      owner_,
      [this] {
        // A running pass (perhaps waiting in a box) is followed at the normal pace.
        if (closed_ || in_pass_) return;
        woken_ = true;
        timer_->start(0);
      },
      Qt::QueuedConnection);
}

void PollLoop::close() {
  closed_ = true;
  timer_->stop();
}

}  // namespace korvane
