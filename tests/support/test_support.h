// Shared helpers for the tests: private temporary folders and a settable clock.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "core/clock.h"

namespace korvane::test {

// A fresh folder under TMPDIR (the test run's own), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A clock that only moves when told to; safe to read from any thread.
class FakeClock {
 public:
  explicit FakeClock(double start = 1000.0) : now_(start) {}
  double now() const { return now_.load(); }
  void set(double t) { now_.store(t); }
  void advance(double dt) { now_.store(now_.load() + dt); }
  Clock clock() {
    return [this] { return now(); };
  }

 private:
  std::atomic<double> now_;
};

// Environment variable or a fallback.
std::string env_or(const char* name, const std::string& fallback);

}  // namespace korvane::test
