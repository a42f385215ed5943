// Names for the program's own threads, so that top -H, a debugger or a profiler tells them from
// the threads the audio libraries start (which keep the program's name).
#pragma once

namespace korvane {

// Names the calling thread; `name` is at most 15 characters (the limit on Linux). Failure is
// harmless and ignored.
void name_this_thread(const char* name) noexcept;

}  // namespace korvane
