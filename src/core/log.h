// The program's log: one line per event that matters to whoever runs the show (START and STOP,
// the device opened, the tempo sent, the tracker's state, TCP targets up and down, audio errors,
// the settings file), each with the local time:
//
//   2027-01-02 22:26:23.123 korvane: START
//
// A line goes out whole in one write, under a lock, so lines of several threads never mix. The
// audio callback must not log (the lock and the write may wait); the capture thread's own code
// may. Off until the program names its output, so the tests and the offline tool stay quiet.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvane::log {

// Lines go to this file descriptor from now on (2: standard error); -1 turns the log off.
void set_output(int fd) noexcept;
bool enabled() noexcept;

// The text of one line, its line break included. Line breaks and other control characters in
// `text` become spaces, so one event stays one line.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view text);

// Writes one line stamped with the current time; nothing when the log is off. Never throws.
void line(std::string_view text) noexcept;

// "120.0": a number with `decimals` places, for the lines' figures.
std::string fixed(double value, int decimals);

// One line from its pieces (strings and string views); the text is built only when the log is on.
template <typename... Pieces>
void event(const Pieces&... pieces) noexcept {
  if (!enabled()) return;
  try {
    std::string text;
    (text.append(std::string_view(pieces)), ...);
    line(text);
  } catch (...) {
    // Out of memory: the line is lost, the program goes on.
  }
}

// A value that may change many times a second (the tempo sent) is logged at most once per
// `min_interval_secs`: a change within that time waits for the next offer after it, which logs
// the latest value when it still differs from the last one logged by at least `min_change`.
class ChangeThrottle {
 public:
  ChangeThrottle(double min_interval_secs, double min_change)
      : min_interval_(min_interval_secs), min_change_(min_change) {}
  // Whether `value` at `now` (seconds, any monotonic clock) is to be logged; if so it counts as
  // logged.
  bool offer(double value, double now);
  // Forgets the last value (a new run logs its first value at once).
  void reset() { logged_ = false; }

 private:
  double min_interval_;
  double min_change_;
  bool logged_ = false;
  double last_value_ = 0.0;
  double last_time_ = 0.0;
};

}  // namespace korvane::log
