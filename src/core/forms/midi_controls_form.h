// The settings key of the operator's MIDI controller, `midi_controls`, absent from the default
// record and kept as the file has it:
//   {"port": "<input port>", "tap": {"type": "note", "channel": 1, "number": 36}, ...}
// one member per mapped action ("tap", "resync", "lock", "mul2", "div2", "start_stop"), "type"
// "note" or "cc", channel 1–16, number 0–127. Members of other names, and an action's own other
// members, are kept as they are.
#pragma once

#include "core/config/json.h"
#include "core/sync/midi_controls.h"

namespace korvane {

// What the key maps; an action whose entry is not a note or CC with a channel and number in
// range is unmapped (and kept in the file as it stands until it is mapped or cleared).
MidiControls parse_midi_controls(const json::Object& key);
// `key` with the port and the mappings of `controls`: changed mappings set, cleared ones removed,
// every other member (an entry that maps nothing among them) left as it was.
void write_midi_controls(const MidiControls& controls, json::Object& key);

}  // namespace korvane
