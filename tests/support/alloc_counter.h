// Heap allocations and locks of one thread, counted for the real-time tests (alloc_counter.cpp
// replaces the allocator's entry points for the whole program that links it). A thread's calls
// count while g_counting is set and the thread is g_counted_thread.
#pragma once

#include <pthread.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_SANITIZER_RUNTIME 1
#endif
#endif

namespace alloc_counter {

#if defined(KORVANE_SANITIZER_RUNTIME)
inline constexpr bool LOCKS_COUNTED = false;
#else
inline constexpr bool LOCKS_COUNTED = true;
#endif

extern std::atomic<bool> g_counting;
extern std::atomic<long> g_allocations;
extern std::atomic<long> g_locks;
extern std::atomic<pthread_t> g_counted_thread;

}  // namespace alloc_counter
