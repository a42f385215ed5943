// A target as the sender and the window read it: every key parsed once, with the value a reader
// takes for a missing or mistyped key. The object as stored rides along untouched, so a record
// that goes back to the file keeps its key order and the keys this program does not know.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config/json.h"

namespace korvane {

struct TargetRecord {
  static constexpr const char* NO_IP_LABEL = "\u2014";  // em dash
  static constexpr const char* DEFAULT_BPM_PATH = "/bpm";
  static constexpr const char* DEFAULT_BEAT_PATH = "/beat";
  static constexpr const char* DEFAULT_RESYNC_PATH = "/resync";
  static constexpr double DEFAULT_NORM_MIN_BPM = 20.0;
  static constexpr double DEFAULT_NORM_MAX_BPM = 500.0;
  static constexpr double DEFAULT_PULSE_MS = 50.0;

  // What /beat carries: int32 1 on every beat; int32 1..4, the beat's place in the bar (1 = the
  // downbeat); or float32 1.0 that falls back to float32 0.0 after `pulse_ms`, so that a desk
  // which steps on a rising value steps on every beat.
  enum class BeatValue { kOne, kBarBeat, kPulse };
  static constexpr const char* BEAT_VALUE_ONE = "one";
  static constexpr const char* BEAT_VALUE_BAR_BEAT = "bar_beat";
  static constexpr const char* BEAT_VALUE_PULSE = "pulse";
  // The stored text of a value, and the value of a stored text (anything unknown is kOne).
  static const char* beat_value_text(BeatValue v);
  static BeatValue beat_value_of(const std::string& text);

  json::Object stored;  // as in the file

  // The text by which every display names the target: the trimmed `name`; when that is empty,
  // the `ip` as stored (untrimmed, possibly empty; a non-string as its JSON text); NO_IP_LABEL
  // when the record has no `ip` at all.
  std::string label = NO_IP_LABEL;
  std::optional<std::string> ip;    // when `ip` is a string
  std::optional<json::Number> port;  // when `port` is a number, whatever its value
  bool enabled = true;
  bool tcp = false;  // `protocol` is "tcp"; anything else is UDP
  bool send_bpm = true;
  bool send_beat = true;
  bool send_resync = true;
  std::string bpm_path = DEFAULT_BPM_PATH;
  std::string beat_path = DEFAULT_BEAT_PATH;
  std::string resync_path = DEFAULT_RESYNC_PATH;
  // Empty: the message is off.
  std::string state_path;
  std::string conf_path;
  bool bpm_normalize = false;
  double bpm_norm_min = DEFAULT_NORM_MIN_BPM;
  double bpm_norm_max = DEFAULT_NORM_MAX_BPM;
  double latency_ms = 0.0;  // as stored: may be any double, even not finite
  bool timetag = false;
  BeatValue beat_value = BeatValue::kOne;
  double pulse_ms = DEFAULT_PULSE_MS;  // as stored: may be any double, even not finite

  // A value that is not an object counts as a record with no keys.
  static TargetRecord parse(const json::Value& value);
  static TargetRecord parse(const json::Object& record);
};

std::vector<TargetRecord> parse_targets(const json::Array& targets);

// The label of a stored record (TargetRecord::label).
std::string target_label(const json::Value& record);
std::string target_label(const json::Object& record);

}  // namespace korvane
