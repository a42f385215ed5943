/*
 * Turns raw MIDI bytes into operator actions. read_midi_message() reduces a message to a trigger
 * and a value, which then goes either to MidiControlMatcher::press() to find the mapped action or
 * to MidiLearn::offer() to change a mapping. The matcher works on its own copy of the mappings, so
 * an edit made by offer() reaches it only through set().
 */
#include "core/sync/midi_controls.h"

namespace korvane {

std::string_view midi_action_key(MidiAction a) {
  switch (a) {
    case MidiAction::kTap: return "tap";
    case MidiAction::kResync: return "resync";
    case MidiAction::kLock: return "lock";
    case MidiAction::kMul2: return "mul2";
    case MidiAction::kDiv2: return "div2";
    case MidiAction::kStartStop: return "start_stop";
  }
  return "";
}

std::string_view midi_action_label(MidiAction a) {
  switch (a) {
    case MidiAction::kTap: return "TAP";
    case MidiAction::kResync: return "RESYNC";
    case MidiAction::kLock: return "LOCK";
    case MidiAction::kMul2: return "\u00d72";
    case MidiAction::kDiv2: return "\u00f72";
    case MidiAction::kStartStop: return "START/STOP";
  }
  return "";
}

std::string midi_trigger_text(const MidiTrigger& t) {
  return std::string(t.type == MidiTrigger::Type::kNote ? "Note " : "CC ") +
         std::to_string(t.number) + " ch " + std::to_string(t.channel);
}

std::optional<MidiInMessage> read_midi_message(const std::uint8_t* bytes, std::size_t n) {
  // Guards the reads of bytes[1] and bytes[2]; shorter messages, such as a one-byte clock, end
  // here.
  if (n < 3) return std::nullopt;
  const std::uint8_t kind = bytes[0] & 0xF0;
  MidiInMessage m;
  // The status byte carries channels 0–15, triggers count from 1: 0x99 is a note-on on channel 10.
  m.trigger.channel = (bytes[0] & 0x0F) + 1;
  m.trigger.number = bytes[1] & 0x7F;
  m.value = bytes[2] & 0x7F;
  switch (kind) {
    case 0x90:
      m.note_off = m.value == 0;
      break;
    case 0x80:
      m.note_off = true;
      break;
    case 0xB0:
      m.trigger.type = MidiTrigger::Type::kCc;
      return m;
    default:
      return std::nullopt;
  }
  m.trigger.type = MidiTrigger::Type::kNote;
  return m;
}

void MidiControlMatcher::set(const MidiControls& controls) {
  controls_ = controls;
  cc_high_.fill(0);
}

std::optional<MidiAction> MidiControlMatcher::press(const MidiInMessage& m) {
  if (m.trigger.type == MidiTrigger::Type::kCc) {
    // One slot per channel and number: channel 16, CC 127 gives 15 * 128 + 127 = 2047, the last.
    std::uint8_t& high = cc_high_[static_cast<std::size_t>((m.trigger.channel - 1) * 128 +
                                                           m.trigger.number)];
    const bool was_high = high != 0;
    // Stored before the mapping lookup, so unmapped CCs are tracked too. Values 30, 70, 90, 10, 64
    // press at 70 and 64.
    high = m.value >= CC_PRESS_VALUE;
    if (was_high || !high) return std::nullopt;
  } else if (m.note_off || m.value <= 0) {
    return std::nullopt;
  }
  for (MidiAction a : MIDI_ACTIONS) {
    // An action without a mapping holds an empty optional, which equals no trigger.
    if (controls_.of(a) == m.trigger) return a;
  }
  return std::nullopt;
}

std::optional<MidiAction> MidiLearn::offer(const MidiInMessage& m, MidiControls& controls) {
  if (!waiting_ || m.note_off || m.value <= 0) return std::nullopt;
  const MidiAction learnt = *waiting_;
  for (MidiAction a : MIDI_ACTIONS) {
    if (a != learnt && controls.of(a) == m.trigger) controls.of(a).reset();
  }
  controls.of(learnt) = m.trigger;
  waiting_.reset();
  return learnt;
}

}  // namespace korvane
