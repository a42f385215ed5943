// FFTW's wisdom (its record of the plans it has made) kept across runs, so that a later START or
// analysis finds its plans without planning again. The plans are estimated ones (real_fft.h), and
// the wisdom of an estimated plan names that same plan, so the results are the same either way;
// only the time spent planning goes.
//
// One file per precision in the user's cache folder: $XDG_CACHE_HOME/korvane/, else
// ~/.cache/korvane/ (no file at all when neither gives an absolute path); on Windows
// %LOCALAPPDATA%\KORVANE\cache\ (the user's Local AppData folder when the variable is unset).
// A header names the FFTW version and the length and a checksum of the body; a file that does
// not match in every respect (cut short, altered, from another FFTW) is ignored and later
// replaced. Files are written to a temporary name and renamed over the old one, so a reader
// never sees half a file.
//
// FFTW trusts what it imports: a body that passes the checks and still is hostile aborts the
// process inside FFTW's parser. So a file is read only from a folder and a file of the user's own
// that nobody else may write, and a marker next to the file is set while FFTW reads it: a run
// that died there leaves the marker behind, and the next one deletes the file instead of reading
// it again (the planning then makes a new one).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

enum class FftPrecision { kFloat, kDouble };

// Holds FFTW's planner lock (one for the whole process: the planner is not thread-safe). With
// `planning`, the first lock of each precision in the process first reads that precision's
// wisdom file, and unlocking writes the file again when the planner's wisdom has grown.
class FftPlannerLock {
 public:
  explicit FftPlannerLock(FftPrecision precision, bool planning = true);
  ~FftPlannerLock();
  FftPlannerLock(const FftPlannerLock&) = delete;
  FftPlannerLock& operator=(const FftPlannerLock&) = delete;

 private:
  FftPrecision precision_;
  bool planning_;
};

// The folder for the wisdom files, from the two variables' values (absent: none).
std::optional<std::filesystem::path> fft_wisdom_dir(const char* xdg_cache_home, const char* home);
#ifdef _WIN32
// The same on Windows, from LOCALAPPDATA's value (absent, or not an absolute path: none).
std::optional<std::filesystem::path> fft_wisdom_dir(const wchar_t* local_app_data);
#endif
// The folder of this process's wisdom files, from its environment now.
std::optional<std::filesystem::path> fft_wisdom_default_dir();
std::filesystem::path fft_wisdom_file(const std::filesystem::path& dir, FftPrecision precision);

// The file's text: the header for `fftw_version`, then `wisdom`.
std::string fft_wisdom_file_text(std::string_view fftw_version, std::string_view wisdom);
// The wisdom in `text` when its header matches `fftw_version` and the body in full.
std::optional<std::string> fft_wisdom_from_file_text(std::string_view text,
                                                     std::string_view fftw_version);
// Whether `now` (an export of the planner's wisdom) holds a line that `known` lacks. FFTW lists
// its wisdom in the order of its hash table, which depends on the order it was learnt in: the
// same wisdom, read from the file and planned with, comes out in another order.
bool fft_wisdom_adds(std::string_view known, std::string_view now);
// Reads a file's wisdom (absent when missing, too large or not matching); writes one
// atomically (false on failure, leaving any old file as it was).
std::optional<std::string> read_fft_wisdom_file(const std::filesystem::path& file,
                                                std::string_view fftw_version);
bool write_fft_wisdom_file(const std::filesystem::path& file, std::string_view fftw_version,
                           std::string_view wisdom);

// Whether `path` may be read as the cache: it belongs to this user, nobody else may write it, and
// it is a folder (`folder`) or a regular file that is not a symbolic link. Always true on Windows,
// where the cache lies in the user's own profile.
bool fft_wisdom_path_trusted(const std::filesystem::path& path, bool folder);
// The marker that is there while `file` is being imported.
std::filesystem::path fft_wisdom_import_marker(const std::filesystem::path& file);
// Hands `file`'s wisdom to `import` (FFTW's import; true when it took the text) when the folder
// and the file are trusted and the file is intact, with the marker set around the call; deletes
// the file when an earlier import of it never returned. The wisdom imported, or absent.
std::optional<std::string> load_fft_wisdom_file(
    const std::filesystem::path& file, std::string_view fftw_version,
    const std::function<bool(const std::string&)>& import);

}  // namespace korvane
