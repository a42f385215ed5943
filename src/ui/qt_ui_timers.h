// The timer service of the window: one-shot precise QTimers on the UI thread. A fired or
// cancelled timer goes back to a pool and serves a later start: the blink loop and the metronome
// start a timer several times a second, and a new QTimer each time costs an allocation, a
// connection and a deferred delete, which wakes the event loop once more.
//
// start_at (the precise beat clock's ticks) gets a sub-millisecond deadline from a precise QTimer
// over the whole milliseconds up to about SPIN_LEAD_SECS before the due time, then a spin on the
// program's clock until it is due: Qt's timers count whole milliseconds, and a tick rounded to
// them would wander by up to a millisecond against the exact beat.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/beat/ui_timer.h"
#include "core/clock.h"

namespace korvane {

class QtUiTimers : public UiTimers {
 public:
  static constexpr double SPIN_LEAD_SECS = 0.001;
  // The spin never holds the UI thread longer than this, even if the timer fired early.
  static constexpr double SPIN_MAX_SECS = 0.002;

  // `clock` is the program's clock, which start_at's due times are on.
  explicit QtUiTimers(QObject* owner, Clock clock = system_clock())
      : owner_(owner), clock_(std::move(clock)) {}
  ~QtUiTimers() override;
  Id start(int delay_ms, std::function<void()> fn) override;
  Id start_at(double due_secs, std::function<void()> fn) override;
  void cancel(Id id) override;
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Slot {
    QTimer* timer = nullptr;
    Id id = 0;  // the start it serves; 0 while in the pool
    std::function<void()> fn;
    double due = -1.0;  // start_at's due time, spun to; negative for start()
  };
  Slot* take_slot();
  Id arm(Slot* slot, int delay_ms, double due, std::function<void()> fn);
  void fire(Slot* slot);

  QObject* owner_;
  Clock clock_;
  Id next_ = 1;
  std::unordered_map<Id, Slot*> timers_;  // pending starts
  std::vector<Slot*> slots_;              // every slot, owned here
  std::vector<Slot*> free_;
};

}  // namespace korvane
