/*
 * Turns stored JSON targets into typed records, filling in a default for each key that cannot be
 * used. Both parse overloads end in the one that takes an object, and the list and label functions
 * go through them too, so the defaults and the label rule are kept in one place.
 */
#include "core/config/target_record.h"

#include "core/config/config.h"
#include "core/config/number_text.h"

namespace korvane {

TargetRecord TargetRecord::parse(const json::Object& record) {
  TargetRecord t;
  t.stored = record;
  // The same white space as the settings window's entries strip.
  const std::string name = number_text::strip(record.get_string(OscTarget::NAME, ""));
  const json::Value* ip = record.find(OscTarget::IP);
  if (!name.empty()) {
    // Only the label is trimmed: a name stored as "  Desk " is shown as "Desk", while `stored`
    // keeps its blanks.
    t.label = name;
  } else if (ip != nullptr) {
    // An `ip` stored as the number 5 gives the label "5", but leaves t.ip without a value.
    t.label = ip->is_string() ? ip->as_string() : json::write(*ip);
  }
  if (ip != nullptr && ip->is_string()) t.ip = ip->as_string();
  t.port = record.get_number(OscTarget::PORT);
  t.enabled = record.get_bool(OscTarget::ENABLED, true);
  // The match is exact, so "TCP" in capitals is read as UDP.
  t.tcp = record.get_string(OscTarget::PROTOCOL, "udp") == "tcp";
  t.send_bpm = record.get_bool(OscTarget::SEND_BPM, true);
  t.send_beat = record.get_bool(OscTarget::SEND_BEAT, true);
  t.send_resync = record.get_bool(OscTarget::SEND_RESYNC, true);
  t.bpm_path = record.get_string(OscTarget::BPM_PATH, DEFAULT_BPM_PATH);
  t.beat_path = record.get_string(OscTarget::BEAT_PATH, DEFAULT_BEAT_PATH);
  t.resync_path = record.get_string(OscTarget::RESYNC_PATH, DEFAULT_RESYNC_PATH);
  t.state_path = record.get_string(OscTarget::STATE_PATH, "");
  t.conf_path = record.get_string(OscTarget::CONF_PATH, "");
  t.bpm_normalize = record.get_bool(OscTarget::BPM_NORMALIZE, false);
  t.bpm_norm_min = record.get_double(OscTarget::BPM_NORM_MIN, DEFAULT_NORM_MIN_BPM);
  t.bpm_norm_max = record.get_double(OscTarget::BPM_NORM_MAX, DEFAULT_NORM_MAX_BPM);
  t.latency_ms = record.get_double(OscTarget::LATENCY_MS, 0.0);
  t.timetag = record.get_bool(OscTarget::TIMETAG, false);
  t.beat_value = beat_value_of(record.get_string(OscTarget::BEAT_VALUE, BEAT_VALUE_ONE));
  t.pulse_ms = record.get_double(OscTarget::PULSE_MS, DEFAULT_PULSE_MS);
  return t;
}

const char* TargetRecord::beat_value_text(BeatValue v) {
  switch (v) {
    case BeatValue::kBarBeat:
      return BEAT_VALUE_BAR_BEAT;
    case BeatValue::kPulse:
      return BEAT_VALUE_PULSE;
    case BeatValue::kOne:
      // Leaves the switch for the return below, which also gives a value outside the enumerators a
      // valid text.
      break;
  }
  return BEAT_VALUE_ONE;
}

TargetRecord::BeatValue TargetRecord::beat_value_of(const std::string& text) {
  if (text == BEAT_VALUE_BAR_BEAT) return BeatValue::kBarBeat;
  if (text == BEAT_VALUE_PULSE) return BeatValue::kPulse;
  return BeatValue::kOne;
}

TargetRecord TargetRecord::parse(const json::Value& value) {
  // A null or a number in the list becomes a record of defaults labelled NO_IP_LABEL.
  return value.is_object() ? parse(value.as_object()) : parse(json::Object{});
}

std::vector<TargetRecord> parse_targets(const json::Array& targets) {
  std::vector<TargetRecord> out;
  out.reserve(targets.size());
  // Nothing is skipped, so position i in the result is position i in `targets`.
  for (const json::Value& value : targets) out.push_back(TargetRecord::parse(value));
  return out;
}

std::string target_label(const json::Object& record) { return TargetRecord::parse(record).label; }

std::string target_label(const json::Value& record) { return TargetRecord::parse(record).label; }

}  // namespace korvane
