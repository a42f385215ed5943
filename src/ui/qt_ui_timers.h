// The timer service of the window: one-shot precise QTimers on the UI thread.
#pragma once

#include <QObject>
#include <QTimer>
#include <unordered_map>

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
  QObject* owner_;
  Id next_ = 1;
  std::unordered_map<Id, QTimer*> timers_;
};

}  // namespace korvane
