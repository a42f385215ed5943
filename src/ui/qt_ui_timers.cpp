#include "ui/qt_ui_timers.h"

#include <algorithm>

namespace korvane {

QtUiTimers::~QtUiTimers() {
  for (auto& [id, t] : timers_) delete t;
}

UiTimers::Id QtUiTimers::start(int delay_ms, std::function<void()> fn) {
  const Id id = next_++;
  auto* t = new QTimer(owner_);
  t->setSingleShot(true);
  // Metronome ticks must not be coalesced with other timers.
  t->setTimerType(Qt::PreciseTimer);
  QObject::connect(t, &QTimer::timeout, owner_, [this, id, t, fn = std::move(fn)] {
    timers_.erase(id);
    t->deleteLater();
    fn();
  });
  timers_.emplace(id, t);
  t->start(std::max(0, delay_ms));
  return id;
}

void QtUiTimers::cancel(Id id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

}  // namespace korvane
