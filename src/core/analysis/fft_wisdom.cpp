#include "core/analysis/fft_wisdom.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the shell header depends on it.
#include <shlobj.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MAGIC = "korvane fftw wisdom 1\n";
// Far beyond what the engine's few lengths produce; a larger file is not ours.
constexpr std::uintmax_t MAX_FILE_BYTES = 4u << 20;

std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Per precision, under the planner lock: whether the file was read in this process, and the
// wisdom the file holds now (as read or last written), to write only what is new.
struct Cache {
  bool loaded = false;
  std::string on_disk;
};
// Never destroyed: a capture thread still setting up as the process exits may plan.
std::array<Cache, 2>& g_cache = *new std::array<Cache, 2>();

std::string_view version_of(FftPrecision p) {
  return p == FftPrecision::kFloat ? fftwf_version : fftw_version;
}

std::optional<fs::path> file_of(FftPrecision p) {
  const auto dir = fft_wisdom_default_dir();
  if (!dir) return std::nullopt;
  return fft_wisdom_file(*dir, p);
}

// Through a writer rather than into FFTW's own string, which exports twice (once to measure):
// each export hashes the names of all the planner's solvers, a good part of a millisecond.
// No exception may cross FFTW's frames: a text that could not be held is no export at all.
std::string export_wisdom(FftPrecision p) {
  struct Text {
    std::string s;
    bool failed = false;
  } text;
  const auto put = [](char c, void* data) {
    auto& t = *static_cast<Text*>(data);
    if (t.failed) return;
    try {
      t.s.push_back(c);
    } catch (...) {
      t.failed = true;
    }
  };
  text.s.reserve(8192);
  if (p == FftPrecision::kFloat) {
    fftwf_export_wisdom(put, &text);
  } else {
    fftw_export_wisdom(put, &text);
  }
  return text.failed ? std::string() : std::move(text.s);
}

bool import_wisdom(FftPrecision p, const std::string& wisdom) {
  return (p == FftPrecision::kFloat ? fftwf_import_wisdom_from_string(wisdom.c_str())
                                    : fftw_import_wisdom_from_string(wisdom.c_str())) != 0;
}

}  // namespace

std::optional<fs::path> fft_wisdom_dir(const char* xdg_cache_home, const char* home) {
  if (xdg_cache_home && *xdg_cache_home) {
    const fs::path p(xdg_cache_home);
    if (p.is_absolute()) return p / "korvane";
  }
  if (home && *home) {
    const fs::path p(home);
    if (p.is_absolute()) return p / ".cache" / "korvane";
  }
  return std::nullopt;
}

#ifdef _WIN32
std::optional<fs::path> fft_wisdom_dir(const wchar_t* local_app_data) {
  if (local_app_data && *local_app_data) {
    const fs::path p(local_app_data);
    if (p.is_absolute()) return p / "KORVANE" / "cache";
  }
  return std::nullopt;
}
#endif

std::optional<fs::path> fft_wisdom_default_dir() {
#ifdef _WIN32
  if (const wchar_t* v = _wgetenv(L"LOCALAPPDATA"); v && *v) return fft_wisdom_dir(v);
  PWSTR known = nullptr;
  std::optional<fs::path> dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) {
    dir = fft_wisdom_dir(known);
  }
  CoTaskMemFree(known);
  return dir;
#else
  return fft_wisdom_dir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
#endif
}

fs::path fft_wisdom_file(const fs::path& dir, FftPrecision precision) {
  return dir / (precision == FftPrecision::kFloat ? "fftw-wisdom-float" : "fftw-wisdom-double");
}

std::string fft_wisdom_file_text(std::string_view fftw_version, std::string_view wisdom) {
  std::string out(MAGIC);
  out += "fftw ";
  out += fftw_version;
  out += "\nbytes " + std::to_string(wisdom.size()) + "\nfnv1a " + hex(fnv1a(wisdom)) + "\n";
  out += wisdom;
  return out;
}

std::optional<std::string> fft_wisdom_from_file_text(std::string_view text,
                                                     std::string_view fftw_version) {
  // The header, line by line, must be exactly what fft_wisdom_file_text writes for the body.
  std::size_t pos = 0;
  const auto line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view l = text.substr(pos, end - pos);
    pos = end + 1;
    return l;
  };
  const auto magic = line();
  const auto version = line();
  const auto bytes = line();
  const auto hash = line();
  if (!magic || !version || !bytes || !hash) return std::nullopt;
  const std::string_view body = text.substr(pos);
  if (std::string(*magic) + "\n" != MAGIC || *version != "fftw " + std::string(fftw_version) ||
      *bytes != "bytes " + std::to_string(body.size()) || *hash != "fnv1a " + hex(fnv1a(body))) {
    return std::nullopt;
  }
  return std::string(body);
}

bool fft_wisdom_adds(std::string_view known, std::string_view now) {
  const auto lines = [](std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = std::min(text.find('\n', pos), text.size());
      out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  };
  std::vector<std::string_view> old_lines = lines(known);
  std::sort(old_lines.begin(), old_lines.end());
  for (const std::string_view l : lines(now)) {
    if (!std::binary_search(old_lines.begin(), old_lines.end(), l)) return true;
  }
  return false;
}

std::optional<std::string> read_fft_wisdom_file(const fs::path& file,
                                                std::string_view fftw_version) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size > MAX_FILE_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() != static_cast<std::streamsize>(text.size())) return std::nullopt;
  if (in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;  // grew meanwhile
  return fft_wisdom_from_file_text(text, fftw_version);
}

bool write_fft_wisdom_file(const fs::path& file, std::string_view fftw_version,
                           std::string_view wisdom) {
  std::error_code ec;
  const fs::path dir = file.parent_path();
  fs::create_directories(dir, ec);
#ifndef _WIN32
  // Our own folder made under a permissive umask (or by an older version) is closed to others;
  // a folder of someone else's is not written into, since it would not be read.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::chmod(dir.c_str(), st.st_mode & 0700);
  }
#endif
  if (!fft_wisdom_path_trusted(dir, true)) return false;
  // A name no other writer uses (another process or thread may be saving at the same moment);
  // the rename then replaces the old file in one step.
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path tmp = file;
  tmp += ".tmp-" + hex(fnv1a(std::to_string(stamp) + "/" + std::to_string(++counter) + "/" +
                             std::to_string(reinterpret_cast<std::uintptr_t>(&ec))));
  const std::string text = fft_wisdom_file_text(fftw_version, wisdom);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return false;
    }
  }
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

bool fft_wisdom_path_trusted(const fs::path& path, bool folder) {
#ifdef _WIN32
  (void)path;
  (void)folder;
  return true;
#else
  struct stat st {};
  // The folder may be reached through a link; the file itself must not be one.
  if ((folder ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

fs::path fft_wisdom_import_marker(const fs::path& file) {
  fs::path marker = file;
  marker += ".importing";
  return marker;
}

std::optional<std::string> load_fft_wisdom_file(
    const fs::path& file, std::string_view fftw_version,
    const std::function<bool(const std::string&)>& import) {
  if (!fft_wisdom_path_trusted(file.parent_path(), true)) return std::nullopt;
  std::error_code ec;
  const fs::path marker = fft_wisdom_import_marker(file);
  if (fs::exists(fs::symlink_status(marker, ec))) {
    // An earlier run died inside the import (or another process imports right now, which then
    // costs only a new planning): the file goes, and the planning writes a new one.
    fs::remove(file, ec);
    fs::remove(marker, ec);
    return std::nullopt;
  }
  if (!fft_wisdom_path_trusted(file, false)) return std::nullopt;
  std::optional<std::string> wisdom = read_fft_wisdom_file(file, fftw_version);
  if (!wisdom) return std::nullopt;
  {
    // Without its marker, a file that kills the import would kill every run after it.
    std::ofstream mark(marker, std::ios::binary | std::ios::trunc);
    if (!mark) return std::nullopt;
  }
  const bool imported = import(*wisdom);
  fs::remove(marker, ec);
  if (!imported) return std::nullopt;
  return wisdom;
}

FftPlannerLock::FftPlannerLock(FftPrecision precision, bool planning)
    : precision_(precision), planning_(planning) {
  planner_mutex().lock();
  if (!planning_) return;
  Cache& c = g_cache[static_cast<std::size_t>(precision_)];
  if (c.loaded) return;
  c.loaded = true;
  try {
    if (const auto file = file_of(precision_)) {
      // FFTW keeps its old wisdom when a text does not parse.
      const auto import = [this](const std::string& w) { return import_wisdom(precision_, w); };
      if (auto wisdom = load_fft_wisdom_file(*file, version_of(precision_), import)) {
        c.on_disk = std::move(*wisdom);
      }
    }
  } catch (...) {
    // Without the file, planning takes longer; nothing else changes.
  }
}

FftPlannerLock::~FftPlannerLock() {
  if (planning_) {
    try {
      Cache& c = g_cache[static_cast<std::size_t>(precision_)];
      std::string wisdom = export_wisdom(precision_);
      if (!wisdom.empty() && fft_wisdom_adds(c.on_disk, wisdom)) {
        if (const auto file = file_of(precision_)) {
          if (write_fft_wisdom_file(*file, version_of(precision_), wisdom)) {
            c.on_disk = std::move(wisdom);
          }
        }
      }
    } catch (...) {
      // A cache that cannot be written costs only the planning time of the next run.
    }
  }
  planner_mutex().unlock();
}

}  // namespace korvane
