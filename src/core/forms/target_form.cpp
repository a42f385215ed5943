/*
 * Turns a target's JSON record into the texts of its row and its editor, and writes the edited
 * texts back. target_form_texts supplies a stored value or a default for each control,
 * check_target_form lists the refused texts, and write_target_form parses the texts again into the
 * record. The check must come first and find nothing, because the write reports no bad text: it
 * keeps the stored value, takes a default or stores the text as it stands. Ports and pulse lengths
 * go through the same helpers in both steps, so the two agree on what is valid.
 */
#include "core/forms/target_form.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/config/config.h"
#include "core/config/number_text.h"
#include "core/config/target_record.h"
#include "core/osc/osc_wire.h"
#include "core/osc/tcp_socket.h"

namespace korvane {
namespace {

constexpr const char* NO_NAME = "\u2014";  // em dash
constexpr const char* DEFAULT_PROTOCOL = "udp";
constexpr const char* DEFAULT_IP = "127.0.0.1";
constexpr std::int64_t DEFAULT_PORT = 8000;
constexpr std::int64_t MIN_PORT = 1;
constexpr std::int64_t MAX_PORT = 65535;

// A value shown as text: a string as it is, anything else as its JSON text (the way the target
// label names a target whose file holds a number there).
std::string shown(const json::Value& v) {
  return v.is_string() ? v.as_string() : json::write(v);
}

std::string port_text(const json::Object& record) {
  const std::optional<json::Number> port = record.get_number(OscTarget::PORT);
  return port ? number_text::whole_text(*port) : std::to_string(DEFAULT_PORT);
}

std::string bound_text(const json::Object& record, const char* key, double def) {
  const std::optional<json::Number> n = record.get_number(key);
  return number_text::real_text(n ? n->as_double() : def);
}

std::string latency_text(const json::Object& record) {
  const std::optional<json::Number> n = record.get_number(OscTarget::LATENCY_MS);
  if (!n) return "0";
  // A whole number keeps its form, 25 showing as "25" and 12.5 as "12.5", so that
  // write_target_form can store the number in the kind it had.
  return n->is_whole() ? number_text::whole_text(*n) : number_text::real_text(n->as_double());
}

std::string pulse_text(const json::Object& record) {
  const std::optional<json::Number> n = record.get_number(OscTarget::PULSE_MS);
  // This must equal DEFAULT_PULSE_MS: write_target_form compares the parsed text with that
  // constant, and a different number here would make an untouched form add the key to a record
  // that lacks it.
  if (!n) return "50";  // TargetRecord::DEFAULT_PULSE_MS
  return n->is_whole() ? number_text::whole_text(*n) : number_text::real_text(n->as_double());
}

// A pulse length OK takes: a finite number of milliseconds above 0.
std::optional<double> valid_pulse(const std::string& text) {
  const std::optional<double> ms = number_text::parse_real(text);
  if (!ms || !(*ms > 0.0)) return std::nullopt;
  return ms;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    // Only the letters a to z change, whatever the locale, so the non-ASCII bytes of a UTF-8 text
    // stay intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::optional<std::int64_t> valid_port(const std::string& text) {
  const std::optional<std::int64_t> port = number_text::parse_int(text);
  // Both ends are valid, so "1" and "65535" pass while "0" and "65536" give none. The callers deal
  // with an empty text beforehand, letting it stand for the default port.
  if (!port || *port < MIN_PORT || *port > MAX_PORT) return std::nullopt;
  return port;
}

// An address that may be left empty (the message is then off).
bool optional_address_ok(const std::string& text) {
  // Trimmed before the test because write_target_form stores the trimmed text; blanks around a
  // good address are no reason to refuse it.
  const std::string address = number_text::strip(text);
  return address.empty() || osc::valid_address(address);
}

}  // namespace

TargetRowTexts target_row_texts(const json::Object& record) {
  TargetRowTexts t;
  const json::Value* name = record.find(OscTarget::NAME);
  t.name = name != nullptr ? shown(*name) : "";
  if (t.name.empty()) t.name = NO_NAME;
  const json::Value* ip = record.find(OscTarget::IP);
  t.address = (ip != nullptr ? shown(*ip) : "") + ":" + port_text(record);
  const json::Value* protocol = record.find(OscTarget::PROTOCOL);
  t.protocol = ascii_upper(protocol != nullptr ? shown(*protocol) : DEFAULT_PROTOCOL);
  return t;
}

bool target_row_has_dot(const json::Object& record) {
  const json::Value* protocol = record.find(OscTarget::PROTOCOL);
  // The comparison is exact: a stored "TCP" looks the same in the row, which shows upper case, but
  // gets no dot.
  return protocol != nullptr && protocol->is_string() && protocol->as_string() == "tcp";
}

TargetFormTexts target_form_texts(const json::Object& record) {
  TargetFormTexts t;
  t.name = record.get_string(OscTarget::NAME, "");
  t.protocol = record.get_string(OscTarget::PROTOCOL, DEFAULT_PROTOCOL);
  t.ip = record.get_string(OscTarget::IP, DEFAULT_IP);
  t.port = port_text(record);
  t.bpm_path = record.get_string(OscTarget::BPM_PATH, TargetRecord::DEFAULT_BPM_PATH);
  t.beat_path = record.get_string(OscTarget::BEAT_PATH, TargetRecord::DEFAULT_BEAT_PATH);
  t.resync_path = record.get_string(OscTarget::RESYNC_PATH, TargetRecord::DEFAULT_RESYNC_PATH);
  t.send_bpm = record.get_bool(OscTarget::SEND_BPM, true);
  t.send_beat = record.get_bool(OscTarget::SEND_BEAT, true);
  t.send_resync = record.get_bool(OscTarget::SEND_RESYNC, true);
  t.bpm_normalize = record.get_bool(OscTarget::BPM_NORMALIZE, false);
  t.bpm_norm_min = bound_text(record, OscTarget::BPM_NORM_MIN, TargetRecord::DEFAULT_NORM_MIN_BPM);
  t.bpm_norm_max = bound_text(record, OscTarget::BPM_NORM_MAX, TargetRecord::DEFAULT_NORM_MAX_BPM);
  t.latency_ms = latency_text(record);
  t.timetag = record.get_bool(OscTarget::TIMETAG, false);
  t.state_path = record.get_string(OscTarget::STATE_PATH, "");
  t.conf_path = record.get_string(OscTarget::CONF_PATH, "");
  // The stored text is turned into the enum and back, so the control gets one of the known texts
  // whatever the record holds.
  t.beat_value = TargetRecord::beat_value_text(TargetRecord::beat_value_of(
      record.get_string(OscTarget::BEAT_VALUE, TargetRecord::BEAT_VALUE_ONE)));
  t.pulse_ms = pulse_text(record);
  return t;
}

std::string target_dialog_title(const json::Object& record) {
  const std::string name = number_text::strip(record.get_string(OscTarget::NAME, ""));
  return "Target \u2014 " + (name.empty() ? std::string("New Target") : name);
}

std::vector<TargetField> check_target_form(const TargetFormTexts& t) {
  std::vector<TargetField> bad;
  if (!net::usable_host(number_text::strip(t.ip))) bad.push_back(TargetField::kIp);
  // A port of blanks only passes, since the write puts the default in its place.
  if (!number_text::strip(t.port).empty() && !valid_port(t.port)) bad.push_back(TargetField::kPort);
  // Empty BPM and beat addresses turn their messages off; an empty resync address stands for
  // the default.
  if (!optional_address_ok(t.bpm_path)) bad.push_back(TargetField::kBpmPath);
  if (!optional_address_ok(t.beat_path)) bad.push_back(TargetField::kBeatPath);
  if (!optional_address_ok(t.resync_path)) bad.push_back(TargetField::kResyncPath);
  if (t.bpm_normalize) {
    // parse_real gives finite values only. Bounds that are equal leave no range to map onto,
    // so both entries are marked.
    const std::optional<double> lo = number_text::parse_real(t.bpm_norm_min);
    const std::optional<double> hi = number_text::parse_real(t.bpm_norm_max);
    // The comparison needs both numbers, so "abc" and "500" mark only the minimum, while "20" and
    // "20.0" are equal once parsed and mark both.
    if (!lo || (hi && *lo == *hi)) bad.push_back(TargetField::kNormMin);
    if (!hi || (lo && *lo == *hi)) bad.push_back(TargetField::kNormMax);
  }
  // Only the form of the number is checked, so a negative latency passes.
  if (!number_text::parse_real(t.latency_ms)) bad.push_back(TargetField::kLatency);
  if (!optional_address_ok(t.state_path)) bad.push_back(TargetField::kStatePath);
  if (!optional_address_ok(t.conf_path)) bad.push_back(TargetField::kConfPath);
  // Only a pulse has a length; the entry is closed otherwise.
  if (TargetRecord::beat_value_of(t.beat_value) == TargetRecord::BeatValue::kPulse &&
      !valid_pulse(t.pulse_ms)) {
    bad.push_back(TargetField::kPulseMs);
  }
  return bad;
}

void write_target_form(const TargetFormTexts& t, json::Object& record) {
  record.set(OscTarget::NAME, number_text::strip(t.name));
  record.set(OscTarget::PROTOCOL, t.protocol);
  record.set(OscTarget::IP, number_text::strip(t.ip));
  // Blanks only mean the default port, as in the check. A port that is not valid leaves the stored
  // one in place.
  if (number_text::strip(t.port).empty()) {
    record.set(OscTarget::PORT, Number::whole(DEFAULT_PORT));
  } else if (const auto port = valid_port(t.port)) {
    record.set(OscTarget::PORT, Number::whole(*port));
  }
  record.set(OscTarget::BPM_PATH, number_text::strip(t.bpm_path));
  record.set(OscTarget::BEAT_PATH, number_text::strip(t.beat_path));
  const std::string resync = number_text::strip(t.resync_path);
  record.set(OscTarget::RESYNC_PATH, resync.empty() ? std::string(TargetRecord::DEFAULT_RESYNC_PATH) : resync);
  record.set(OscTarget::SEND_BPM, t.send_bpm);
  record.set(OscTarget::SEND_BEAT, t.send_beat);
  record.set(OscTarget::SEND_RESYNC, t.send_resync);
  record.set(OscTarget::BPM_NORMALIZE, t.bpm_normalize);
  // The bounds are written even while normalisation is off. The check skips them then, so a text
  // such as "abc" can arrive here and is replaced by the default bound.
  const std::optional<double> lo = number_text::parse_real(t.bpm_norm_min);
  const std::optional<double> hi = number_text::parse_real(t.bpm_norm_max);
  record.set(OscTarget::BPM_NORM_MIN, Number::real(lo.value_or(TargetRecord::DEFAULT_NORM_MIN_BPM)));
  record.set(OscTarget::BPM_NORM_MAX, Number::real(hi.value_or(TargetRecord::DEFAULT_NORM_MAX_BPM)));
  // Kept out of records that never had them, so the default record stays as it is.
  const double latency = number_text::parse_real(t.latency_ms).value_or(0.0);
  // A key the record already has is written even for 0; skipping it would leave the old latency in
  // the record after the operator set it to 0.
  if (record.contains(OscTarget::LATENCY_MS) || latency != 0.0) {
    const std::optional<std::int64_t> whole = number_text::parse_int(t.latency_ms);
    record.set(OscTarget::LATENCY_MS, whole ? Number::whole(*whole) : Number::real(latency));
  }
  if (record.contains(OscTarget::TIMETAG) || t.timetag) record.set(OscTarget::TIMETAG, t.timetag);
  for (const auto& [key, text] : {std::pair{OscTarget::STATE_PATH, &t.state_path},
                                  std::pair{OscTarget::CONF_PATH, &t.conf_path}}) {
    const std::string address = number_text::strip(*text);
    // Clearing a stored address writes an empty text over it, which turns the message off; a
    // record without the key gets it only for an address that is not empty.
    if (record.contains(key) || !address.empty()) record.set(key, address);
  }
  // Reduced to a known text first, so that a text the sender does not know counts as the default
  // and does not add the key.
  const char* beat_value = TargetRecord::beat_value_text(TargetRecord::beat_value_of(t.beat_value));
  if (record.contains(OscTarget::BEAT_VALUE) ||
      std::string_view(beat_value) != TargetRecord::BEAT_VALUE_ONE) {
    record.set(OscTarget::BEAT_VALUE, std::string(beat_value));
  }
  // A valid length is taken whatever the beat value is, so an edit is not lost when the operator
  // switches away from "pulse". The check ignores the length for other beat values, so an invalid
  // text can arrive here; it is skipped and the record keeps what it had.
  if (const std::optional<double> pulse = valid_pulse(t.pulse_ms)) {
    if (record.contains(OscTarget::PULSE_MS) || *pulse != TargetRecord::DEFAULT_PULSE_MS) {
      const std::optional<std::int64_t> whole = number_text::parse_int(t.pulse_ms);
      record.set(OscTarget::PULSE_MS, whole ? Number::whole(*whole) : Number::real(*pulse));
    }
  }
}

}  // namespace korvane
