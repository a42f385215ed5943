#include "core/config/config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/log.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the shell header depends on it.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shlobj.h>
#include <sys/stat.h>
#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "ole32.lib")
#endif
#else
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace korvane {

namespace {

#ifdef _WIN32
constexpr std::string_view NEWLINE = "\r\n";
#else
constexpr std::string_view NEWLINE = "\n";
#endif

constexpr const char* SETTINGS_FOLDER_NAME = "KORVANE";
constexpr const char* SETTINGS_FILE_NAME = "korvane.json";
constexpr const char* OLD_SETTINGS_FILE_NAME = ".korvane.json";
// A save writes "<file>.tmp-<pid>-<counter>" beside the file it replaces.
constexpr std::string_view TEMP_INFIX = ".tmp-";
constexpr const char* BAD_SUFFIX = ".bad";
// Links followed before a chain counts as a loop (the usual system limit).
constexpr int MAX_LINK_HOPS = 40;

json::Object preset(int min_bpm, int max_bpm, int prior_bpm, int div2_gate, int mul2_gate) {
  json::Object p;
  p.set("min_bpm", Number::whole(min_bpm));
  p.set("max_bpm", Number::whole(max_bpm));
  p.set("prior_bpm", Number::whole(prior_bpm));
  p.set("div2_gate", Number::whole(div2_gate));
  p.set("mul2_gate", Number::whole(mul2_gate));
  return p;
}

fs::path home_folder() {
#ifdef _WIN32
  PWSTR profile = nullptr;
  fs::path home;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) {
    home = fs::path(profile);
  }
  CoTaskMemFree(profile);
  return home;
#else
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  // No HOME (a service, a stripped environment): the account database still knows it.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path();
#endif
}

ConfigPaths paths_in(const fs::path& cfg_dir, const fs::path& home) {
  ConfigPaths p;
  p.cfg_dir = cfg_dir;
  p.config_file = cfg_dir / SETTINGS_FILE_NAME;
  p.old_config = home / OLD_SETTINGS_FILE_NAME;
  return p;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // The link itself counts: a settings file that is a symbolic link is never overwritten by
  // the move.
  return fs::exists(fs::symlink_status(p, ec));
}

// The failure text for a save: the file and the system's reason.
[[noreturn]] void throw_save_error(const fs::path& target, const std::string& cause) {
  log::event("settings not saved: ", target.string(), ": ", cause);
  throw std::runtime_error("cannot write settings file " + target.string() + ": " + cause);
}

// Writes `text` to a new file at `tmp` and forces it to disk. Returns an error text, empty on
// success; the caller removes the file on failure.
std::string write_durably(const fs::path& tmp, const std::string& text, const fs::path& target) {
#ifdef _WIN32
  const int fd = _wopen(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
  if (fd < 0) return std::strerror(errno);

  std::string error;
#ifndef _WIN32
  // Keep the old file's permissions: a user who made the settings private keeps them private.
  // The owner's read and write stay, or a file that could not be read would be written back
  // unreadable and found unusable at every start.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
  }
#else
  (void)target;
#endif
  std::size_t done = 0;
  while (done < text.size() && error.empty()) {
    const std::size_t chunk = std::min<std::size_t>(text.size() - done, 1 << 20);
#ifdef _WIN32
    const int n = _write(fd, text.data() + done, static_cast<unsigned>(chunk));
#else
    const ssize_t n = ::write(fd, text.data() + done, chunk);
#endif
    if (n < 0) {
      if (errno != EINTR) error = std::strerror(errno);
      continue;
    }
    if (n == 0) error = "no data could be written";
    done += static_cast<std::size_t>(n);
  }
#ifdef _WIN32
  if (error.empty() && _commit(fd) != 0) error = std::strerror(errno);
  if (_close(fd) != 0 && error.empty()) error = std::strerror(errno);
#else
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
#endif
  return error;
}

long own_pid() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

// A unique name beside `file`: a rename from it stays within one file system, and two saves
// (or two processes) never share a temporary file.
fs::path temp_path_beside(const fs::path& file) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = file;
  tmp += std::string(TEMP_INFIX) + std::to_string(own_pid()) + "-" +
         std::to_string(counter.fetch_add(1));
  return tmp;
}

// Decimal digits as to_string writes them (no sign, no leading zero), within `max`.
template <class T>
std::optional<T> plain_number(std::string_view digits, T max) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  T v{};
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (ec != std::errc() || ptr != end || v > max) return std::nullopt;
  return v;
}

// The writer's process id when `name` is exactly a temporary name for `base` (see
// temp_path_beside), nothing otherwise.
std::optional<long> temp_file_pid(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + TEMP_INFIX.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), TEMP_INFIX.size()) != TEMP_INFIX) {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(base.size() + TEMP_INFIX.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<long> pid = plain_number<long>(rest.substr(0, dash), 0x7fffffffL);
  if (!pid || *pid <= 0) return std::nullopt;
  if (!plain_number<unsigned>(rest.substr(dash + 1), std::numeric_limits<unsigned>::max())) {
    return std::nullopt;
  }
  return pid;
}

// True only when the system says no such process exists; any doubt counts as alive.
bool process_gone(long pid) {
#ifdef _WIN32
  // No such process gives ERROR_INVALID_PARAMETER; access denied means it runs.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  // A handle held elsewhere keeps an ended process's object alive.
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
#else
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// Removes the temporary files beside `file` whose writer has gone: a save killed between
// creating and renaming its file leaves it there, as large as the settings.
void remove_stale_temp_files(const fs::path& file) {
  const std::string base = file.filename().string();
  if (base.empty()) return;
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<long> pid = temp_file_pid(it->path().filename().string(), base);
    if (!pid) continue;
    std::error_code st_ec;
    // Saves write regular files only; a link or folder of that name is someone else's.
    if (!fs::is_regular_file(fs::symlink_status(it->path(), st_ec))) continue;
    if (*pid == own_pid() || !process_gone(*pid)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) log::event("removed ", it->path().string());
  }
}

// The file that `file` leads to through any chain of symbolic links (the path itself when it
// is no link). The result need not exist. Returns an error text in `error` for a loop or a link
// that cannot be read.
fs::path link_target(const fs::path& file, std::string& error) {
  fs::path p = file;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    if (hops == MAX_LINK_HOPS) {
      error = std::strerror(ELOOP);
      return p;
    }
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) {
      error = ec.message();
      return p;
    }
    // A relative link is relative to its own folder.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
}

// Writes `text` to `tmp` and renames it over `dest`. Returns an error text, empty on success;
// nothing is left at `tmp` either way.
std::string replace_with(const fs::path& dest, const fs::path& tmp, const std::string& text,
                         const fs::path& perms_from) {
  std::string error = write_durably(tmp, text, perms_from);
  std::error_code ec;
  if (error.empty()) {
    fs::rename(tmp, dest, ec);
    if (ec) error = ec.message();
  }
  if (!error.empty()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return error;
  }
#ifndef _WIN32
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dir_fd = ::open(dest.parent_path().empty() ? "." : dest.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
#endif
  return {};
}

// The whole contents of a regular file, or nothing when it cannot be read.
std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[1 << 14];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return text;
}

// Copies the unusable settings file to bad_file_path(), replacing an older copy. `bytes` are
// its contents when they could be read; otherwise the file is kept by a second name. Returns an
// error text, empty on success.
std::string keep_unusable(const fs::path& config_file, const std::optional<std::string>& bytes) {
  const fs::path bad = bad_file_path(config_file);
  // Named like a save's temporary file, so that start-up removes it after a kill.
  const fs::path tmp = temp_path_beside(config_file);
  std::string error;
  const fs::path source = link_target(config_file, error);
  if (!error.empty()) return error;
  if (bytes) return replace_with(bad, tmp, *bytes, source);
  std::error_code ec;
  fs::create_hard_link(source, tmp, ec);
  if (!ec) fs::rename(tmp, bad, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ec.message();
  }
  return {};
}

// Settings files found unusable whose copy failed: saving over them waits until a copy exists.
class UnkeptFiles {
 public:
  void add(const fs::path& p) {
    std::lock_guard lock(mutex_);
    files_.insert(p);
  }
  void remove(const fs::path& p) {
    std::lock_guard lock(mutex_);
    files_.erase(p);
  }
  bool contains(const fs::path& p) {
    std::lock_guard lock(mutex_);
    return files_.count(p) > 0;
  }

 private:
  std::mutex mutex_;
  std::set<fs::path> files_;
};

UnkeptFiles& unkept_files() {
  static UnkeptFiles files;
  return files;
}

}  // namespace

json::Object OscTarget::defaults() {
  json::Object t;
  t.set(NAME, "");
  t.set(IP, "127.0.0.1");
  t.set(PORT, Number::whole(8000));
  t.set(BPM_PATH, "/bpm");
  t.set(BEAT_PATH, "/beat");
  t.set(SEND_BPM, true);
  t.set(SEND_BEAT, true);
  t.set(SEND_RESYNC, true);
  t.set(RESYNC_PATH, "/resync");
  t.set(ENABLED, true);
  t.set(PROTOCOL, "udp");
  t.set(BPM_NORMALIZE, false);
  t.set(BPM_NORM_MIN, Number::real(20.0));
  t.set(BPM_NORM_MAX, Number::real(500.0));
  return t;
}

const json::Object& DEFAULT_PRESETS() {
  static const json::Object presets = [] {
    json::Object p;
    p.set("Auto", preset(60, 200, 120, 90, 155));
    p.set("Rock / Live", preset(65, 155, 100, 95, 128));
    p.set("Ballad / Slow", preset(50, 105, 72, 60, 105));
    p.set("Dance / House", preset(115, 145, 126, 80, 155));
    p.set("Hip-Hop / R&B", preset(70, 115, 90, 80, 115));
    p.set("Techno / D&B", preset(130, 185, 158, 90, 185));
    p.set("Latin", preset(85, 125, 100, 90, 128));
    return p;
  }();
  return presets;
}

json::Object Config::to_json() const {
  json::Object o;
  o.set("audio_device_index",
        audio_device_index ? json::Value(*audio_device_index) : json::Value(nullptr));
  o.set("audio_device_name", audio_device_name);
  o.set("audio_loopback", audio_loopback);
  o.set("autostart", autostart);
  o.set("buffer_size", buffer_size);
  o.set("hop_size", hop_size);
  o.set("smoothing", smoothing);
  o.set("multiplier_override_secs", multiplier_override_secs);
  o.set("tap_override_secs", tap_override_secs);
  o.set("lock_override_secs", lock_override_secs);
  o.set("auto_lock_confidence", auto_lock_confidence);
  o.set("preset", preset);
  o.set("presets", presets);
  o.set("min_bpm", min_bpm);
  o.set("max_bpm", max_bpm);
  o.set("prior_bpm", prior_bpm);
  o.set("mul2_gate", mul2_gate);
  o.set("div2_gate", div2_gate);
  o.set("targets", targets);
  if (link_enabled) o.set("link_enabled", *link_enabled);
  if (midi_clock_port) o.set("midi_clock_port", *midi_clock_port);
  if (beat_clock) o.set("beat_clock", *beat_clock);
  if (midi_controls) o.set("midi_controls", *midi_controls);
  return o;
}

Config Config::from_json(const json::Object& obj) {
  Config c;
  // A hand-edited value of the wrong kind would only fail later, far from its cause; the
  // field's default is the safer reading. Numbers keep whichever kind the file gives.
  const auto take_number = [](const json::Value& v, Number& field) {
    if (v.is_number()) field = v.as_number();
  };
  const auto take_string = [](const json::Value& v, std::string& field) {
    if (v.is_string()) field = v.as_string();
  };
  const auto take_bool = [](const json::Value& v, bool& field) {
    if (v.is_bool()) field = v.as_bool();
  };
  for (const auto& [key, v] : obj) {
    if (key == "audio_device_index") {
      if (v.is_null()) c.audio_device_index.reset();
      if (v.is_number()) c.audio_device_index = v.as_number();
    } else if (key == "audio_device_name") {
      take_string(v, c.audio_device_name);
    } else if (key == "audio_loopback") {
      take_bool(v, c.audio_loopback);
    } else if (key == "autostart") {
      take_bool(v, c.autostart);
    } else if (key == "buffer_size") {
      take_number(v, c.buffer_size);
    } else if (key == "hop_size") {
      take_number(v, c.hop_size);
    } else if (key == "smoothing") {
      take_number(v, c.smoothing);
    } else if (key == "multiplier_override_secs") {
      take_number(v, c.multiplier_override_secs);
    } else if (key == "tap_override_secs") {
      take_number(v, c.tap_override_secs);
    } else if (key == "lock_override_secs") {
      take_number(v, c.lock_override_secs);
    } else if (key == "auto_lock_confidence") {
      take_number(v, c.auto_lock_confidence);
    } else if (key == "preset") {
      take_string(v, c.preset);
    } else if (key == "presets") {
      if (v.is_object()) c.presets = v.as_object();
    } else if (key == "min_bpm") {
      take_number(v, c.min_bpm);
    } else if (key == "max_bpm") {
      take_number(v, c.max_bpm);
    } else if (key == "prior_bpm") {
      take_number(v, c.prior_bpm);
    } else if (key == "mul2_gate") {
      take_number(v, c.mul2_gate);
    } else if (key == "div2_gate") {
      take_number(v, c.div2_gate);
    } else if (key == "targets") {
      if (v.is_array()) c.targets = v.as_array();
    } else if (key == "link_enabled") {
      if (v.is_bool()) c.link_enabled = v.as_bool();
    } else if (key == "midi_clock_port") {
      if (v.is_string()) c.midi_clock_port = v.as_string();
    } else if (key == "beat_clock") {
      if (v.is_string()) c.beat_clock = v.as_string();
    } else if (key == "midi_controls") {
      if (v.is_object()) c.midi_controls = v.as_object();
    }
  }
  return c;
}

bool precise_beat_clock(const Config& cfg) {
  return cfg.beat_clock == BEAT_CLOCK_PRECISE;
}

ConfigPaths config_paths_for_home(const fs::path& home) {
#ifdef _WIN32
  // Where the settings go when APPDATA is not set.
  return paths_in(home / SETTINGS_FOLDER_NAME, home);
#else
  return paths_in(home / ".config" / SETTINGS_FOLDER_NAME, home);
#endif
}

const ConfigPaths& default_config_paths() {
  static const ConfigPaths paths = [] {
    const fs::path home = home_folder();
#ifdef _WIN32
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata) {
      return paths_in(fs::path(appdata) / SETTINGS_FOLDER_NAME, home);
    }
#endif
    return config_paths_for_home(home);
  }();
  return paths;
}

void run_startup_actions(const ConfigPaths& paths) {
  // Failures are left for later: without a folder the program runs on defaults, and the first
  // save reports why it cannot write.
  std::error_code ec;
  fs::create_directories(paths.cfg_dir, ec);
  if (path_exists(paths.old_config) && !path_exists(paths.config_file)) {
    fs::rename(paths.old_config, paths.config_file, ec);
    log::event(ec ? "cannot move the old settings file " : "moved the old settings file ",
               paths.old_config.string(), " to ", paths.config_file.string());
  }
  try {
    remove_stale_temp_files(paths.config_file);
    std::string error;
    const fs::path target = link_target(paths.config_file, error);
    if (error.empty() && target != paths.config_file) remove_stale_temp_files(target);
  } catch (const std::exception&) {
    // A name that cannot be converted, or no memory: the stale files stay where they are.
  }
}

fs::path bad_file_path(const fs::path& config_file) {
  fs::path bad = config_file;
  bad += BAD_SUFFIX;
  return bad;
}

std::string LoadReport::status_text() const {
  if (!unusable()) return {};
  if (kept()) {
    return "Settings file unreadable \u2014 kept as " + kept_as.filename().string() +
           "; defaults in use";
  }
  return "Settings file unreadable \u2014 cannot keep it as " +
         bad_file_path(file).filename().string() + ", so it is not overwritten; defaults in use";
}

namespace {

// Says what load_config found, once it has finished whichever way it returns.
struct LoggedLoad {
  const LoadReport& r;
  ~LoggedLoad() {
    if (!log::enabled()) return;
    try {
      const std::string file = r.file.string();
      switch (r.state) {
        case LoadReport::FileState::kNone:
          log::event("settings: no file at ", file, "; defaults in use");
          break;
        case LoadReport::FileState::kUsed:
          log::event("settings: read ", file);
          break;
        case LoadReport::FileState::kUnusable:
          log::event("settings: ", file, " ", r.problem,
                     r.kept() ? "; kept as " : "; cannot keep it as ",
                     (r.kept() ? r.kept_as : bad_file_path(r.file)).string(),
                     r.kept() ? "" : " (" + r.keep_error + "), so it is not overwritten",
                     "; defaults in use");
          break;
      }
    } catch (...) {
      // A name that cannot be converted, or no memory: no line.
    }
  }
};

}  // namespace

Config load_config(const ConfigPaths& paths, LoadReport* report) {
  LoadReport local;
  LoadReport& r = report ? *report : local;
  const LoggedLoad logged{r};
  r = LoadReport{};
  r.file = paths.config_file;
  std::optional<std::string> text;
  try {
    // Only a regular file is read: opening a FIFO or a device there would block start-up.
    std::error_code ec;
    if (!fs::is_regular_file(paths.config_file, ec)) {
      unkept_files().remove(paths.config_file);
      return Config{};
    }
    text = read_whole(paths.config_file);
    if (!text) {
      r.problem = "cannot be read";
    } else if (std::optional<json::Value> v = json::parse(*text); !v) {
      r.problem = "is not valid JSON";
    } else if (!v->is_object()) {
      r.problem = "holds no JSON object";
    } else {
      Config cfg = Config::from_json(v->as_object());
      r.state = LoadReport::FileState::kUsed;
      unkept_files().remove(paths.config_file);
      return cfg;
    }
  } catch (const std::exception&) {
    // Out of memory for a huge file, most likely.
    r.problem = "cannot be read";
    text.reset();
  }
  // The defaults are in use because of what the file holds: keep it before a save replaces it.
  r.state = LoadReport::FileState::kUnusable;
  try {
    r.keep_error = keep_unusable(paths.config_file, text);
  } catch (const std::exception& e) {
    r.keep_error = e.what();
  }
  if (r.keep_error.empty()) {
    r.kept_as = bad_file_path(paths.config_file);
    unkept_files().remove(paths.config_file);
  } else {
    unkept_files().add(paths.config_file);
  }
  return Config{};
}

void save_config(const Config& cfg, const ConfigPaths& paths) {
  const std::string text = config_text(cfg);
  const fs::path& target = paths.config_file;

  if (unkept_files().contains(target)) {
    // The unusable file found at start-up has no copy yet; it is not replaced before it has
    // one (unless it is gone by now).
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) {
      const std::string error = keep_unusable(target, read_whole(target));
      if (!error.empty()) {
        throw_save_error(target, "the unusable settings file cannot be kept as " +
                                     bad_file_path(target).string() + " (" + error +
                                     "), so it is left as it is");
      }
    }
    unkept_files().remove(target);
  }

  // A linked settings file (dotfiles kept elsewhere) stays linked: the file it leads to is
  // replaced, by a temporary file in that file's folder.
  std::string error;
  const fs::path dest = link_target(target, error);
  if (error.empty()) error = replace_with(dest, temp_path_beside(dest), text, dest);
  if (!error.empty()) throw_save_error(target, error);
  log::event("settings saved to ", target.string());
}

std::string config_text(const Config& cfg) {
  return json::write(json::Value(cfg.to_json()), NEWLINE);
}

}  // namespace korvane
