#include "core/beat/manual_timers.h"

#include <algorithm>
#include <utility>

namespace korvane {

UiTimers::Id ManualTimers::start(int delay_ms, std::function<void()> fn) {
  double deadline = now_ + std::max(0, delay_ms) / 1000.0;
  if (lateness_) deadline += lateness_();
  const Id id = next_id_++;
  timers_.push_back(Pending{id, deadline, std::move(fn)});
  return id;
}

UiTimers::Id ManualTimers::start_at(double due_secs, std::function<void()> fn) {
  double deadline = std::max(now_, due_secs);
  if (lateness_) deadline += lateness_();
  const Id id = next_id_++;
  timers_.push_back(Pending{id, deadline, std::move(fn)});
  return id;
}

void ManualTimers::cancel(Id id) {
  std::erase_if(timers_, [id](const Pending& p) { return p.id == id; });
}

std::vector<ManualTimers::Pending>::iterator ManualTimers::earliest() {
  // Ids grow with start order, so comparing them breaks deadline ties in that order.
  return std::min_element(timers_.begin(), timers_.end(), [](const Pending& a, const Pending& b) {
    return a.deadline < b.deadline || (a.deadline == b.deadline && a.id < b.id);
  });
}

std::optional<double> ManualTimers::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return std::min_element(
             timers_.begin(), timers_.end(),
             [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; })
      ->deadline;
}

void ManualTimers::advance_to(double t) {
  for (;;) {
    auto it = earliest();
    if (it == timers_.end() || it->deadline > t) break;
    now_ = std::max(now_, it->deadline);
    // Taken out before the call: the callback may start or cancel timers, which moves the vector.
    std::function<void()> fn = std::move(it->fn);
    timers_.erase(it);
    fn();
  }
  now_ = std::max(now_, t);
}

}  // namespace korvane
