// The texts of a target's row and of its editor, and the editor's check and write of OK, without
// widgets. A target record keeps its key order and the keys the program does not know; OK writes
// only the keys of the form, and only after every text was found valid, so a record is either
// fully written by a confirmed OK or left exactly as it was.
#pragma once

#include <string>
#include <vector>

#include "core/config/json.h"

namespace korvane {

// A row of the settings window's target list.
struct TargetRowTexts {
  std::string name;      // `name`, "—" when absent or empty
  std::string address;   // `ip` (empty when absent), ":", `port` (8000 when absent)
  std::string protocol;  // `protocol` ("udp" when absent) in upper case
  bool operator==(const TargetRowTexts&) const = default;
};
TargetRowTexts target_row_texts(const json::Object& record);
// Whether a row built for this record shows a connection dot: its protocol is exactly "tcp".
bool target_row_has_dot(const json::Object& record);

// The editor's controls.
struct TargetFormTexts {
  std::string name;         // as stored, "" when absent
  std::string protocol;     // "udp"
  std::string ip;           // "127.0.0.1"
  std::string port;         // "8000"
  std::string bpm_path;     // "/bpm"
  std::string beat_path;    // "/beat"
  std::string resync_path;  // "/resync"
  bool send_bpm = true;
  bool send_beat = true;
  bool send_resync = true;
  bool bpm_normalize = false;
  std::string bpm_norm_min;  // "20.0"
  std::string bpm_norm_max;  // "500.0"
  // Absent from the default record: "0" and false when the record lacks them.
  std::string latency_ms = "0";
  bool timetag = false;
  // Also absent from the default record: "" (off) when the record lacks them.
  std::string state_path = "";
  std::string conf_path = "";
  // Also absent from the default record: what /beat carries ("one", "bar_beat" or "pulse"; a
  // stored text the sender does not know is shown as "one", which it reads) and the pulse length,
  // "50" when the record lacks it.
  std::string beat_value = "one";
  std::string pulse_ms = "50";
  bool operator==(const TargetFormTexts&) const = default;
};
TargetFormTexts target_form_texts(const json::Object& record);

// The dialog's title: "Target — " and the trimmed name, or "Target — New Target".
std::string target_dialog_title(const json::Object& record);

enum class TargetField {
  kIp,
  kPort,
  kBpmPath,
  kBeatPath,
  kResyncPath,
  kNormMin,
  kNormMax,
  kLatency,
  kStatePath,
  kConfPath,
  kPulseMs
};
// The texts OK refuses, in form order: an IP that, trimmed, is not an address the sender takes
// (net::usable_host: a dotted quad, an IPv6 literal or a well-formed host name; empty
// refused); a port that
// is not empty and not a whole number in 1…65535; a BPM, beat or resync address that, trimmed,
// is neither empty nor a valid OSC address (osc::valid_address); while normalisation is ticked, a
// minimum or maximum that is not a number or not finite, or (both valid) an empty range (maximum
// equal to minimum; a downward range is fine); a latency that is not a finite number (empty
// included); a state or confidence address that, trimmed, is neither empty nor a valid OSC address
// (osc::valid_address); while the beat value is "pulse", a pulse length that is not a finite
// number above 0.
std::vector<TargetField> check_target_form(const TargetFormTexts& t);
// OK's writes, after check_target_form found nothing: trimmed texts, port 8000 when empty,
// "/resync" when the resync address is empty, normalisation bounds 20.0 and 500.0 when their
// texts do not parse. `latency_ms` (whole when typed whole) and `timetag` are written only when
// the record has them or their value is not the default, so a record that never had them stays
// without them; so are `state_path` and `conf_path` (trimmed; "" = off), `beat_value` and
// `pulse_ms` (whole when typed whole; not written when it is not a valid length). `enabled` and
// unknown keys are not touched.
void write_target_form(const TargetFormTexts& t, json::Object& record);

}  // namespace korvane
