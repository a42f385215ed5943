// The program's one clock: seconds as double from a monotonic clock. Every class that reads the
// time takes a Clock so tests and the offline tool can pass their own.
#pragma once

#include <chrono>
#include <functional>

namespace korvane {

using Clock = std::function<double()>;

inline double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline Clock system_clock() { return &steady_seconds; }

}  // namespace korvane
