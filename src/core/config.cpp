#include "core/config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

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
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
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
    }
  }
  return c;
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
  }
}

Config load_config(const ConfigPaths& paths) {
  try {
    // Only a regular file is read: opening a FIFO or a device there would block start-up.
    std::error_code ec;
    if (!fs::is_regular_file(paths.config_file, ec)) return Config{};
    std::ifstream in(paths.config_file, std::ios::binary);
    if (!in) return Config{};
    std::string text;
    char buf[1 << 14];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      text.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return Config{};
    std::optional<json::Value> v = json::parse(text);
    if (!v || !v->is_object()) return Config{};
    return Config::from_json(v->as_object());
  } catch (const std::exception&) {
    return Config{};
  }
}

void save_config(const Config& cfg, const ConfigPaths& paths) {
  const std::string text = config_text(cfg);
  const fs::path& target = paths.config_file;

  // A unique name beside the target: the rename stays within one file system, and two saves
  // (or two processes) never share a temporary file.
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const long pid = _getpid();
#else
  const long pid = static_cast<long>(::getpid());
#endif
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter.fetch_add(1));

  std::string error = write_durably(tmp, text, target);
  if (!error.empty()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw_save_error(target, error);
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw_save_error(target, ec.message());
  }
#ifndef _WIN32
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dir_fd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
#endif
}

std::string config_text(const Config& cfg) {
  return json::write(json::Value(cfg.to_json()), NEWLINE);
}

}  // namespace korvane
