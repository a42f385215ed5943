/*
 * Converts between the JSON settings key and the in-memory MIDI mappings. Reading turns each
 * action's entry into a trigger or nothing. Writing runs the same parser over the existing entry
 * and touches it only if the result differs from the wanted trigger, so both directions must agree
 * on what counts as a valid mapping.
 */
#include "core/forms/midi_controls_form.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

using json::Number;
namespace {

constexpr const char* PORT_KEY = "port";
constexpr const char* TYPE_KEY = "type";
constexpr const char* CHANNEL_KEY = "channel";
constexpr const char* NUMBER_KEY = "number";
constexpr const char* TYPE_NOTE = "note";
constexpr const char* TYPE_CC = "cc";

// Both bounds are inclusive. The range is tested on the 64-bit value before narrowing, so a huge
// number cannot wrap into range.
std::optional<int> whole_in(const json::Object& o, std::string_view key, int lo, int hi) {
  const std::optional<Number> n = o.get_number(key);
  if (!n) return std::nullopt;
  const std::optional<std::int64_t> v = n->exact_int();
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return static_cast<int>(*v);
}

// All or nothing: a known type with channel 0 or number 128 gives no trigger at all, never a
// partly filled one.
std::optional<MidiTrigger> parse_trigger(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Object& o = v.as_object();
  MidiTrigger t;
  const std::string type = o.get_string(TYPE_KEY, "");
  if (type == TYPE_NOTE) {
    t.type = MidiTrigger::Type::kNote;
  } else if (type == TYPE_CC) {
    t.type = MidiTrigger::Type::kCc;
  } else {
    return std::nullopt;
  }
  const std::optional<int> channel = whole_in(o, CHANNEL_KEY, 1, 16);
  const std::optional<int> number = whole_in(o, NUMBER_KEY, 0, 127);
  if (!channel || !number) return std::nullopt;
  t.channel = *channel;
  t.number = *number;
  return t;
}

}  // namespace

MidiControls parse_midi_controls(const json::Object& key) {
  MidiControls c;
  c.port = key.get_string(PORT_KEY, "");
  for (MidiAction a : MIDI_ACTIONS) {
    if (const json::Value* v = key.find(midi_action_key(a))) c.of(a) = parse_trigger(*v);
  }
  return c;
}

void write_midi_controls(const MidiControls& controls, json::Object& key) {
  key.set(PORT_KEY, controls.port);
  for (MidiAction a : MIDI_ACTIONS) {
    const std::string name(midi_action_key(a));
    const std::optional<MidiTrigger>& t = controls.of(a);
    // Looked up afresh for each action, because the set and erase calls below change the object
    // this pointer leads into.
    const json::Value* old = key.find(name);
    // An entry that already says this keeps its text (and any member of its own) untouched, and
    // one that maps nothing stays until the action is mapped.
    if (old && parse_trigger(*old) == t) continue;
    // Reached with no trigger only when the old entry is absent or holds a valid mapping, which is
    // the cleared case.
    if (!t) {
      key.erase(name);
      continue;
    }
    json::Object o;
    o.set(TYPE_KEY, t->type == MidiTrigger::Type::kNote ? TYPE_NOTE : TYPE_CC);
    o.set(CHANNEL_KEY, Number::whole(t->channel));
    o.set(NUMBER_KEY, Number::whole(t->number));
    key.set(name, std::move(o));
  }
}

}  // namespace korvane
