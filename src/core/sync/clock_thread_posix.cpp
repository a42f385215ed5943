// The MIDI clock thread's system calls on POSIX systems.
#ifndef _WIN32

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/sync/clock_thread.h"

namespace korvane {
namespace {

// Below a JACK server's usual 10 and its clients', above every ordinary thread.
constexpr int REALTIME_PRIORITY = 5;

}  // namespace

// The program's clock is steady_clock, which is CLOCK_MONOTONIC here: its seconds are deadlines
// for clock_nanosleep as they are, so a thread preempted before it sleeps still wakes on time.
void sleep_until_deadline(double t) {
  const double whole = std::floor(t);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = std::clamp(static_cast<long>((t - whole) * 1e9), 0L, 999'999'999L);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void raise_this_thread_priority() {
  // Granted to root and to members of an audio group with an rtprio limit.
  sched_param param{};
  param.sched_priority = REALTIME_PRIORITY;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace korvane

#endif  // !_WIN32
