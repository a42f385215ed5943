// The MIDI clock thread's system calls on Windows.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <thread>

#include "core/sync/clock_thread.h"

namespace korvane {

// steady_clock is the program's clock; sleep_until waits for its time point.
void sleep_until_deadline(double t) {
  using namespace std::chrono;
  std::this_thread::sleep_until(
      steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(t))));
}

void raise_this_thread_priority() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

}  // namespace korvane

#endif  // _WIN32
