// ManualTimers: a UiTimers service that runs in simulated time, for tests and for the offline
// tool. It owns the simulated clock: time only moves through advance_to/advance (which fire what
// falls due on the way) and stall (which does not, like a UI thread that is busy). Single-threaded:
// every call, and every clock() read, belongs to the one thread that drives the simulation.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "core/beat/ui_timer.h"
#include "core/clock.h"

namespace korvane {

class ManualTimers final : public UiTimers {
 public:
  explicit ManualTimers(double start_secs = 0.0) : now_(start_secs) {}

  Id start(int delay_ms, std::function<void()> fn) override;
  // Fires at exactly `due_secs` (now() when that has passed), lateness added as for start().
  Id start_at(double due_secs, std::function<void()> fn) override;
  void cancel(Id id) override;

  double now() const { return now_; }
  // A Clock that reads now(); valid while this object lives.
  Clock clock() const {
    return [this] { return now_; };
  }

  // Moves time to `t` (never backwards), firing every timer whose deadline is at or before `t`
  // in deadline order, ties in start order, timers started by the callbacks included. A callback
  // sees now() at its deadline, or at the current time when it was already overdue.
  void advance_to(double t);
  void advance(double dt) { advance_to(now_ + dt); }
  // Fires the overdue timers without moving time, as the event loop does after a stall.
  void run_due() { advance_to(now_); }
  // Moves time by `dt` without firing anything: the UI thread was held up.
  void stall(double dt) { now_ += dt; }

  // Extra seconds added to each timer's deadline when it starts, to model a late event loop.
  // Empty (the default) means every timer fires exactly on time.
  void set_lateness(std::function<double()> late_secs) { lateness_ = std::move(late_secs); }

  std::size_t pending() const { return timers_.size(); }
  std::optional<double> next_deadline() const;

 private:
  struct Pending {
    Id id;
    double deadline;
    std::function<void()> fn;
  };

  std::vector<Pending>::iterator earliest();

  double now_;
  Id next_id_ = 1;
  std::vector<Pending> timers_;  // few at a time, so a linear search serves
  std::function<double()> lateness_;
};

}  // namespace korvane
