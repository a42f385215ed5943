// Counts the heap allocations and locks of one thread (see alloc_counter.h): the C allocator's
// entry points and pthread_mutex_lock are replaced for the whole test program, so FFTW's and the
// C++ runtime's allocations both show. Sanitizer builds, whose runtime owns malloc (and, with
// ThreadSanitizer, the mutexes), count at operator new instead and do not count locks.
#include "support/alloc_counter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace alloc_counter {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_locks{0};
std::atomic<pthread_t> g_counted_thread{};

}  // namespace alloc_counter

namespace {

using namespace alloc_counter;

// Out of line so that a debugger can stop on a counted allocation or lock.
[[gnu::noinline]] void counted_allocation() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}
[[gnu::noinline, maybe_unused]] void counted_lock() {
  g_locks.fetch_add(1, std::memory_order_relaxed);
}

bool counted_thread() {
  return g_counting.load(std::memory_order_relaxed) &&
         pthread_equal(pthread_self(), g_counted_thread);
}

void note_allocation() {
  if (counted_thread()) counted_allocation();
}

}  // namespace

#if defined(KORVANE_SANITIZER_RUNTIME)
void* operator new(std::size_t size) {
  note_allocation();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#else
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t align, std::size_t size) {
  note_allocation();
  return __libc_memalign(align, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
  note_allocation();
  return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
  note_allocation();
  void* p = __libc_memalign(align, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

// std::mutex and every lock of the C++ runtime end here.
int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  using Lock = int (*)(pthread_mutex_t*);
  static std::atomic<Lock> real{nullptr};
  Lock f = real.load(std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real.store(f, std::memory_order_release);
  }
  if (counted_thread()) counted_lock();
  return f(m);
}
}
#endif
