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

QtUiTimers::Slot* QtUiTimers::take_slot() {
  if (!free_.empty()) {
    Slot* slot = free_.back();
    free_.pop_back();
    return slot;
  }
  Slot* slot = new Slot;
  slot->timer = new QTimer(owner_);
  slot->timer->setSingleShot(true);
  // Metronome ticks must not be coalesced with other timers.
  slot->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(slot->timer, &QTimer::timeout, owner_, [this, slot] { fire(slot); });
  slots_.push_back(slot);
  return slot;
}

UiTimers::Id QtUiTimers::arm(Slot* slot, int delay_ms, double due, std::function<void()> fn) {
  const Id id = next_++;
  slot->id = id;
  slot->fn = std::move(fn);
  slot->due = due;
  timers_.emplace(id, slot);
  slot->timer->start(std::max(0, delay_ms));
  return id;
}

UiTimers::Id QtUiTimers::start(int delay_ms, std::function<void()> fn) {
  return arm(take_slot(), delay_ms, -1.0, std::move(fn));
}

UiTimers::Id QtUiTimers::start_at(double due_secs, std::function<void()> fn) {
  // The whole milliseconds that end at least SPIN_LEAD_SECS before the due time; fire() spins
  // the rest.
  const double lead = (due_secs - clock_() - SPIN_LEAD_SECS) * 1000.0;
  const int delay_ms = lead > 0.0 ? static_cast<int>(std::min(lead, 1e9)) : 0;
  return arm(take_slot(), delay_ms, due_secs, std::move(fn));
}

void QtUiTimers::fire(Slot* slot) {
  if (slot->id == 0) return;  // cancelled after its timeout was queued
  timers_.erase(slot->id);
  slot->id = 0;
  // The slot is free before the function runs, which may start timers (and take this slot);
  // the function itself is moved out first.
  std::function<void()> fn = std::move(slot->fn);
  slot->fn = nullptr;
  const double due = slot->due;
  free_.push_back(slot);
  if (due >= 0.0) {
    // Normally under SPIN_LEAD_SECS plus the timer's own jitter; bounded in any case.
    const double spin_end = clock_() + SPIN_MAX_SECS;
    for (double now = clock_(); now < due && now < spin_end; now = clock_()) {
    }
  }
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
