// What the MIDI clock's thread needs from the system: sleeping to an absolute deadline on the
// program's clock, and a priority above ordinary threads where the system grants one. One file
// per platform: clock_thread_posix.cpp, clock_thread_win.cpp.
#pragma once

namespace korvane {

// Sleeps until `t` seconds on the program's clock (steady_seconds()); returns at once for a past
// deadline.
void sleep_until_deadline(double t);
// Asks for real-time scheduling of the calling thread; quietly keeps the ordinary one when
// refused.
void raise_this_thread_priority();

}  // namespace korvane
