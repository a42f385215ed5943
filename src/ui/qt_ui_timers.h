// The timer service of the window: one-shot precise QTimers on the UI thread. A fired or
// cancelled timer goes back to a pool and serves a later start: the blink loop and the metronome
// start a timer several times a second, and a new QTimer each time costs an allocation, a
// connection and a deferred delete, which wakes the event loop once more.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/beat/ui_timer.h"

namespace korvane {

class QtUiTimers : public UiTimers {
 public:
  explicit QtUiTimers(QObject* owner) : owner_(owner) {}
  ~QtUiTimers() override;
  Id start(int delay_ms, std::function<void()> fn) override;
  void cancel(Id id) override;
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Slot {
    QTimer* timer = nullptr;
    Id id = 0;  // the start it serves; 0 while in the pool
    std::function<void()> fn;
  };
  void fire(Slot* slot);

  QObject* owner_;
  Id next_ = 1;
  std::unordered_map<Id, Slot*> timers_;  // pending starts
  std::vector<Slot*> slots_;              // every slot, owned here
  std::vector<Slot*> free_;
};

}  // namespace korvane
