#include "ui/qt_ui_timers.h"

#include <algorithm>
#include <utility>

namespace korvane {

QtUiTimers::~QtUiTimers() {
  for (Slot* s : slots_) {
    delete s->timer;
    delete s;
  }
}

UiTimers::Id QtUiTimers::start(int delay_ms, std::function<void()> fn) {
  Slot* slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = new Slot;
    slot->timer = new QTimer(owner_);
    slot->timer->setSingleShot(true);
    // Metronome ticks must not be coalesced with other timers.
    slot->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(slot->timer, &QTimer::timeout, owner_, [this, slot] { fire(slot); });
    slots_.push_back(slot);
  }
  const Id id = next_++;
  slot->id = id;
  slot->fn = std::move(fn);
  timers_.emplace(id, slot);
  slot->timer->start(std::max(0, delay_ms));
  return id;
}

void QtUiTimers::fire(Slot* slot) {
  if (slot->id == 0) return;  // cancelled after its timeout was queued
  timers_.erase(slot->id);
  slot->id = 0;
  // The slot is free before the function runs, which may start timers (and take this slot);
  // the function itself is moved out first.
  std::function<void()> fn = std::move(slot->fn);
  slot->fn = nullptr;
  free_.push_back(slot);
  fn();
}

void QtUiTimers::cancel(Id id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  Slot* slot = it->second;
  slot->timer->stop();
  slot->id = 0;
  slot->fn = nullptr;
  timers_.erase(it);
  free_.push_back(slot);
}

}  // namespace korvane
