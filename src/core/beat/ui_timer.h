// UiTimers: one-shot timers on the UI thread, the only way the tempo control and the metronome
// schedule anything. The Qt window implements it with QTimer (Qt::PreciseTimer, so metronome ticks
// are not coalesced); tests and the offline tool use ManualTimers (core/beat/manual_timers.h), which
// fires them in simulated time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/clock.h"

namespace korvane {

class UiTimers {
 public:
  // Names one started timer; never 0, never reused within one service.
  using Id = std::uint64_t;

  virtual ~UiTimers() = default;

  // Calls `fn` once, on the UI thread, after `delay_ms` whole milliseconds (0 = as soon as the
  // event loop runs again; a negative delay counts as 0). The callback may start and cancel timers.
  virtual Id start(int delay_ms, std::function<void()> fn) = 0;

  // Calls `fn` once, on the UI thread, at `due_secs` on the service's clock (at once when that
  // has passed), to within less than a millisecond where the service can: the precise beat
  // clock's ticks. This fallback, for a service on the program's clock that has nothing finer,
  // rounds the delay up to whole milliseconds, so it is never early.
  virtual Id start_at(double due_secs, std::function<void()> fn) {
    const double ms = std::ceil((due_secs - steady_seconds()) * 1000.0);
    return start(static_cast<int>(std::clamp(ms, 0.0, 1e9)), std::move(fn));
  }

  // Drops a pending timer. An id that has fired, was cancelled or is unknown is ignored, so a
  // caller may cancel what it holds without asking first.
  virtual void cancel(Id id) = 0;
};

}  // namespace korvane
