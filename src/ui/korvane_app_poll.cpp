// KORVANEApp: the poll loop's pacing. While running, every pass drains the queues and computes
// the meters, but the live parts repaint at frame rate (FramePacer). Stopped, a pass that finds
// nothing to redraw, no flash to end, no reconnection to retry and no Link session rests the
// loop: the next pass comes when something wakes it (an event in the UI queue from any thread,
// START, the settings, a canvas with a new size) or after REST_POLL_MS. A window at rest then
// costs the event loop a few wake-ups a second instead of fifty.
#include "ui/korvane_app.h"

#include <utility>

namespace korvane {

void KORVANEApp::_init_poll_pacing() {
  _vu_canvas->set_pacer(&_pacer);
  _beat_canvas->set_pacer(&_pacer);
  _algo_monitor->set_pacer(&_pacer);
  _pacer.on_surface_change = [this] { _wake_poll(); };
  // Runs on the putting thread; posts only when the loop rests, so the reports of a run post
  // nothing. The window clears it before it goes.
  _ui_queue->set_waker([this] {
    if (_poll_resting.exchange(false)) {
      QMetaObject::invokeMethod(
          this, [this] { _wake_poll(); }, Qt::QueuedConnection);
    }
  });
}

void KORVANEApp::_end_poll_pass() {
  _in_poll_pass = false;
  const bool frames_waiting = _pacer.end_pass();
  const bool woken = std::exchange(_poll_woken, false);
  const bool rest = !_running && !woken && !frames_waiting && _vu_unchanged &&
                    _algo_monitor->unchanged() && !(_sender && _sender_retries) &&
                    !_link.enabled() && _env.clock() >= _metro->_beat_flash_until;
  if (rest) {
    _poll_resting.store(true);
    // An event put after this pass drained the queue saw a loop that did not rest and posted no
    // wake: it is handled at the normal pace.
    if (_ui_queue->size() == 0) {
      _poll_timer->start(REST_POLL_MS);
      return;
    }
  }
  _poll_resting.store(false);
  _poll_timer->start(POLL_MS);
}

void KORVANEApp::_wake_poll() {
  _poll_resting.store(false);
  if (_closing) return;
  _poll_woken = true;
  // A running pass arms the next one at the normal pace when it ends; one waiting in the error
  // box must not be joined by another. Otherwise a pass at the normal pace may be coming anyway.
  if (_in_poll_pass) return;
  if (_poll_timer->isActive() && _poll_timer->interval() <= POLL_MS) return;
  _poll_timer->start(0);
}

}  // namespace korvane
