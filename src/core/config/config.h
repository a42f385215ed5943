// The settings record (`Config`), the target record keys (`OscTarget`), the factory presets and
// the settings file. The record is owned by the UI thread; load_config/save_config are called
// there only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/config/json.h"

namespace korvane {

using json::Number;

// Keys and defaults of a target record. A record is a json::Object that keeps its key order and
// any keys the program does not know; readers take these defaults for missing or mistyped keys.
struct OscTarget {
  static constexpr const char* NAME = "name";
  static constexpr const char* IP = "ip";
  static constexpr const char* PORT = "port";
  static constexpr const char* BPM_PATH = "bpm_path";
  static constexpr const char* BEAT_PATH = "beat_path";
  static constexpr const char* SEND_BPM = "send_bpm";
  static constexpr const char* SEND_BEAT = "send_beat";
  static constexpr const char* SEND_RESYNC = "send_resync";
  static constexpr const char* RESYNC_PATH = "resync_path";
  static constexpr const char* ENABLED = "enabled";
  static constexpr const char* PROTOCOL = "protocol";
  static constexpr const char* BPM_NORMALIZE = "bpm_normalize";
  static constexpr const char* BPM_NORM_MIN = "bpm_norm_min";
  static constexpr const char* BPM_NORM_MAX = "bpm_norm_max";
  // Not in defaults(): read with their defaults (0 ms, false) where used, so the default record
  // and file stay as they were.
  static constexpr const char* LATENCY_MS = "latency_ms";
  static constexpr const char* TIMETAG = "timetag";
  // Also not in defaults(): the addresses of the tracker's state and confidence messages; absent
  // or empty = not sent.
  static constexpr const char* STATE_PATH = "state_path";
  static constexpr const char* CONF_PATH = "conf_path";
  // Also not in defaults(): what /beat carries ("one", "bar_beat" or "pulse"; absent = "one")
  // and how long a pulse stays at 1.0 (absent = 50 ms).
  static constexpr const char* BEAT_VALUE = "beat_value";
  static constexpr const char* PULSE_MS = "pulse_ms";

  // A record holding all fourteen keys, in order, with their defaults.
  static json::Object defaults();
};

// The seven factory presets, in display order; every value a whole number.
const json::Object& DEFAULT_PRESETS();

// The settings record: nineteen fields in file order. Numbers are json::Number so that their
// kind (whole or floating-point) survives a load and a save. `presets` and `targets` keep what
// the file holds; their readers check each value where they use it.
struct Config {
  std::optional<Number> audio_device_index;  // absent = no device chosen; -1 = loopback chosen
  std::string audio_device_name;
  bool audio_loopback = false;
  bool autostart = false;
  Number buffer_size = Number::whole(512);
  Number hop_size = Number::whole(256);  // stored and written back, never read
  Number smoothing = Number::whole(5);
  Number multiplier_override_secs = Number::real(0.0);
  Number tap_override_secs = Number::real(4.0);
  Number lock_override_secs = Number::real(0.0);
  Number auto_lock_confidence = Number::real(0.0);
  std::string preset = "Auto";
  json::Object presets = DEFAULT_PRESETS();
  Number min_bpm = Number::real(60.0);
  Number max_bpm = Number::real(200.0);
  Number prior_bpm = Number::real(120.0);
  Number mul2_gate = Number::real(155.0);
  Number div2_gate = Number::real(90.0);
  json::Array targets = json::Array{json::Value(OscTarget::defaults())};
  // Beyond the nineteen: written only when the file had them or they were set, so the default
  // file stays as it was. Absent reads as false and as "" (off).
  std::optional<bool> link_enabled;            // lead an Ableton Link session while running
  std::optional<std::string> midi_clock_port;  // a MIDI input to connect to, or "KORVANE" for ours
  // "precise" runs the finer beat clock; absent or any other text, the standard one. Another
  // text is kept as it stands.
  std::optional<std::string> beat_clock;
  // The operator's MIDI controller (core/sync/midi_controls.h), kept as the file has it.
  std::optional<json::Object> midi_controls;

  json::Object to_json() const;
  // Fields of the wrong kind keep their defaults; unknown members are ignored.
  static Config from_json(const json::Object& obj);
};

// Where the settings live. Fixed for the life of the process by default_config_paths(); tests
// pass their own.
struct ConfigPaths {
  std::filesystem::path cfg_dir;      // <home>/.config/KORVANE (APPDATA\KORVANE on Windows)
  std::filesystem::path config_file;  // cfg_dir / "korvane.json"
  std::filesystem::path old_config;   // <home>/.korvane.json
};

inline constexpr const char* BEAT_CLOCK_PRECISE = "precise";
inline constexpr const char* BEAT_CLOCK_STANDARD = "standard";
// Whether the record asks for the finer beat clock.
bool precise_beat_clock(const Config& cfg);

ConfigPaths config_paths_for_home(const std::filesystem::path& home);
// From the environment (HOME, or APPDATA on Windows), computed once.
const ConfigPaths& default_config_paths();

// Start-up actions: create the settings folder, move an old settings file into place when no
// settings file exists, and remove the temporary files that saves killed midway left behind
// (beside the settings file, and beside the file it links to). Failures are swallowed (the
// program then runs on defaults and a later save reports its own failure).
void run_startup_actions(const ConfigPaths& paths = default_config_paths());

// What load_config found, for the one message the window shows after start-up.
struct LoadReport {
  enum class FileState {
    kNone,      // no settings file (nothing at the path, or no regular file): the defaults
    kUsed,      // read and used
    kUnusable,  // a file that cannot be read, or holds no valid JSON object: the defaults
  };
  FileState state = FileState::kNone;
  std::filesystem::path file;     // the settings file's path
  std::string problem;            // kUnusable: why, for example "is not valid JSON"
  std::filesystem::path kept_as;  // kUnusable: where its copy is, empty when none could be made
  std::string keep_error;         // kUnusable and not kept: why

  bool unusable() const { return state == FileState::kUnusable; }
  bool kept() const { return unusable() && !kept_as.empty(); }
  // The status line text (UTF-8), empty when there is nothing to tell: "Settings file
  // unreadable — kept as korvane.json.bad; defaults in use", or when no copy could be made
  // "Settings file unreadable — cannot keep it as korvane.json.bad, so it is not overwritten;
  // defaults in use".
  std::string status_text() const;
};

// The name a settings file that could not be used is kept under: "<settings file>.bad".
std::filesystem::path bad_file_path(const std::filesystem::path& config_file);

// Never fails: any problem gives the default record. A file that exists but cannot be used is
// first copied to bad_file_path() (replacing an older copy), so that the next save cannot lose
// it; `report`, when given, tells what happened.
Config load_config(const ConfigPaths& paths = default_config_paths(), LoadReport* report = nullptr);
// Throws std::runtime_error naming the file and the cause when writing fails. Replaces the file
// atomically (temporary file in the same folder, flushed, renamed over the old one). A settings
// file that is a symbolic link stays one: the file it leads to (through any chain of links) is
// replaced, in its own folder. When load_config found the file unusable and could not copy it,
// the save copies it first, and throws rather than overwrite it while that still fails.
void save_config(const Config& cfg, const ConfigPaths& paths = default_config_paths());

// The exact file text for a record (no final line break; LF here, CR LF on Windows).
std::string config_text(const Config& cfg);

}  // namespace korvane
