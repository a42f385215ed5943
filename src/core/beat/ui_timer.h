// UiTimers: one-shot timers on the UI thread, the only way the tempo control and the metronome
// schedule anything. The Qt window implements it with QTimer (Qt::PreciseTimer, so metronome ticks
// are not coalesced); tests and the offline tool use ManualTimers (core/beat/manual_timers.h), which
// fires them in simulated time.
#pragma once

#include <cstdint>
#include <functional>

namespace korvane {

class UiTimers {
 public:
  // Names one started timer; never 0, never reused within one service.
  using Id = std::uint64_t;

  virtual ~UiTimers() = default;

  // Calls `fn` once, on the UI thread, after `delay_ms` whole milliseconds (0 = as soon as the
  // event loop runs again; a negative delay counts as 0). The callback may start and cancel timers.
  virtual Id start(int delay_ms, std::function<void()> fn) = 0;

  // Drops a pending timer. An id that has fired, was cancelled or is unknown is ignored, so a
  // caller may cancel what it holds without asking first.
  virtual void cancel(Id id) = 0;
};

}  // namespace korvane
