#include "core/log.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

namespace korvane::log {
namespace {

constexpr std::string_view PROGRAM = "korvane";

std::atomic<int> g_fd{-1};

// Never destroyed: a thread still running at exit may log after the statics have gone.
std::mutex& write_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The whole buffer, however many calls the output takes for it (a pipe that is nearly full);
// the lock around it keeps other lines out of the gaps.
void write_all(int fd, const char* data, std::size_t size) noexcept {
#ifdef _WIN32
  // A windowed program's standard error may be no file at all; the C runtime's _write would
  // call its invalid-parameter handler on that, WriteFile just fails.
  const HANDLE h =
      fd == 2 ? GetStdHandle(STD_ERROR_HANDLE) : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD done = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(size), &done, nullptr) || done == 0) return;
    data += done;
    size -= done;
  }
#else
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    data += done;
    size -= static_cast<std::size_t>(done);
  }
#endif
}

}  // namespace

void set_output(int fd) noexcept {
  g_fd.store(fd);
}

bool enabled() noexcept {
  return g_fd.load(std::memory_order_relaxed) >= 0;
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view text) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(since_epoch / 1000);
  auto millis = static_cast<int>(since_epoch % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  std::string out;
  out.reserve(sizeof stamp + PROGRAM.size() + 3 + text.size());
  out.append(stamp).append(PROGRAM).append(": ");
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  out.push_back('\n');
  return out;
}

void line(std::string_view text) noexcept {
  const int fd = g_fd.load();
  if (fd < 0) return;
  try {
    const std::string whole = format_line(std::chrono::system_clock::now(), text);
    std::lock_guard lock(write_mutex());
    write_all(fd, whole.data(), whole.size());
  } catch (...) {
    // Out of memory, or no lock to be had: the line is lost, the program goes on.
  }
}

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return value != value ? "nan" : (value > 0 ? "inf" : "-inf");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

bool ChangeThrottle::offer(double value, double now) {
  if (logged_) {
    if (std::abs(value - last_value_) < min_change_) return false;
    if (now - last_time_ < min_interval_) return false;
  }
  logged_ = true;
  last_value_ = value;
  last_time_ = now;
  return true;
}

}  // namespace korvane::log
