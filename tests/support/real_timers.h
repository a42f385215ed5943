// Timers on the real clock, as the event loop's: a deadline counts from the moment the timer
// starts, so a callback that runs late starts its successors from the late moment too. (Simulated
// timers would date them from the missed deadline and fire them early by the lateness.)
// start_at's timers fire at their due time: the loop sleeps short steps until one is less than a
// millisecond away, then spins on the clock for it, as the window's timers do.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "core/beat/ui_timer.h"
#include "core/clock.h"

namespace korvane::test {

class RealTimers final : public UiTimers {
 public:
  Id start(int delay_ms, std::function<void()> fn) override {
    pending_.push_back(
        {next_id_, steady_seconds() + std::max(0, delay_ms) / 1000.0, std::move(fn)});
    return next_id_++;
  }
  Id start_at(double due_secs, std::function<void()> fn) override {
    pending_.push_back({next_id_, due_secs, std::move(fn), true});
    return next_id_++;
  }
  void cancel(Id id) override {
    std::erase_if(pending_, [id](const Pending& p) { return p.id == id; });
  }
  // Fires what falls due, earliest first, until `end` or until `stop` holds (checked between
  // passes).
  void run_until(double end, const std::function<bool()>& stop = {}) {
    while (steady_seconds() < end && !(stop && stop())) {
      for (;;) {
        auto due = std::min_element(
            pending_.begin(), pending_.end(),
            [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; });
        if (due == pending_.end() || due->deadline > steady_seconds()) break;
        std::function<void()> fn = std::move(due->fn);
        pending_.erase(due);
        fn();
      }
      const bool exact_due_soon =
          std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) {
            return p.exact && p.deadline - steady_seconds() < SPIN_LEAD_SECS;
          });
      if (exact_due_soon) continue;
#ifdef _WIN32
      // Windows sleeps whole milliseconds: a shorter sleep only yields, and the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
#else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
#endif
    }
  }

 private:
  struct Pending {
    Id id;
    double deadline;
    std::function<void()> fn;
    bool exact = false;  // start_at's: spun to
  };
  static constexpr double SPIN_LEAD_SECS = 0.0012;
  Id next_id_ = 1;
  std::vector<Pending> pending_;
};

}  // namespace korvane::test
