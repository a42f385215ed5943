// The window's timers on the real event loop: start_at fires at its due time to within a small
// fraction of a millisecond, never before it, where a whole-millisecond timer is up to a
// millisecond off. The figures go to the output.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/beat/metronome.h"
#include "core/clock.h"
#include "ui/qt_ui_timers.h"

namespace korvane {
namespace {

constexpr int TICKS = 300;
constexpr double STEP_SECS = 0.0173;  // no whole number of milliseconds

struct Spread {
  double earliest, median, p99;
};

// Fire minus due time of TICKS timers in a chain, each due STEP_SECS after the one before, as
// the metronome's ticks are. `arm` starts one for a due time.
Spread measure(QtUiTimers& timers,
               const std::function<void(double due, std::function<void()>)>& arm) {
  std::vector<double> errors;
  errors.reserve(TICKS);
  double due = steady_seconds() + 0.05;
  QEventLoop loop;
  std::function<void()> tick = [&] {
    errors.push_back(steady_seconds() - due);
    if (errors.size() == static_cast<std::size_t>(TICKS)) {
      loop.quit();
      return;
    }
    due += STEP_SECS;
    arm(due, tick);
  };
  arm(due, tick);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(TICKS));
  EXPECT_EQ(timers.pending(), 0u);
  if (errors.empty()) return {};
  std::sort(errors.begin(), errors.end());
  return {errors.front(), errors[errors.size() / 2], errors[errors.size() * 99 / 100]};
}

TEST(QtUiTimers, StartAtFiresAtItsDueTimeWithinAFractionOfAMillisecond) {
  QObject owner;
  QtUiTimers timers(&owner);
  const Spread exact = measure(
      timers, [&](double due, std::function<void()> fn) { timers.start_at(due, std::move(fn)); });
  // What the standard clock does: the delay truncated to whole milliseconds.
  const Spread whole = measure(timers, [&](double due, std::function<void()> fn) {
    timers.start(std::max(1, whole_ms(due - steady_seconds())), std::move(fn));
  });
  std::printf(
      "figures: start_at fire - due over %d ticks: median %.4f ms, p99 %.4f ms, "
      "earliest %.4f ms; whole-ms start: median %.4f ms, p99 %.4f ms, earliest %.4f ms\n",
      TICKS, exact.median * 1e3, exact.p99 * 1e3, exact.earliest * 1e3, whole.median * 1e3,
      whole.p99 * 1e3, whole.earliest * 1e3);
  EXPECT_GE(exact.earliest, 0.0);  // the spin ends at the due time, not before
  EXPECT_LT(exact.median, 0.00025);
  EXPECT_LT(exact.p99, 0.003);  // a loaded machine may hold the UI thread now and then
  EXPECT_LT(exact.median, std::abs(whole.median));
}

}  // namespace
}  // namespace korvane
