// The operator's MIDI controller: which note or CC of which channel stands for TAP, RESYNC, LOCK,
// ×2, ÷2 and START/STOP, which incoming messages press an action, and the Learn of one action
// from the next message. Plain data and rules; the settings key is core/forms/midi_controls_form.h's,
// the port core/sync/midi_input.h's, the commands the run controller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


namespace korvane {

enum class MidiAction { kTap, kResync, kLock, kMul2, kDiv2, kStartStop };
inline constexpr std::size_t MIDI_ACTION_COUNT = 6;
inline constexpr std::array<MidiAction, MIDI_ACTION_COUNT> MIDI_ACTIONS = {
    MidiAction::kTap,  MidiAction::kResync, MidiAction::kLock,
    MidiAction::kMul2, MidiAction::kDiv2,   MidiAction::kStartStop};

std::string_view midi_action_key(MidiAction a);    // "tap", …, "start_stop"
std::string_view midi_action_label(MidiAction a);  // as the buttons say: "TAP", …, "START/STOP"

// What a pad or knob sends, without its value.
struct MidiTrigger {
  enum class Type { kNote, kCc };
  Type type = Type::kNote;
  int channel = 1;  // 1–16
  int number = 0;   // 0–127
  bool operator==(const MidiTrigger&) const = default;
};

// "Note 36 ch 1", "CC 20 ch 10".
std::string midi_trigger_text(const MidiTrigger& t);

// A channel message as it came in: a note-on or note-off, or a CC, with its velocity or value.
// Other messages (clock, sysex, pitch bend) read as none.
struct MidiInMessage {
  MidiTrigger trigger;
  int value = 0;         // velocity or CC value
  bool note_off = false;  // a note-off (a note-on of velocity 0 reads as a note-off too)
};
std::optional<MidiInMessage> read_midi_message(const std::uint8_t* bytes, std::size_t n);

struct MidiControls {
  std::string port;  // "" = no input
  std::array<std::optional<MidiTrigger>, MIDI_ACTION_COUNT> actions{};
  const std::optional<MidiTrigger>& of(MidiAction a) const {
    return actions[static_cast<std::size_t>(a)];
  }
  std::optional<MidiTrigger>& of(MidiAction a) { return actions[static_cast<std::size_t>(a)]; }
  bool operator==(const MidiControls&) const = default;
};

// Which action an incoming message presses. A note-on of velocity above 0 presses; its note-off
// does not. A CC presses when its value rises from below 64 to 64 or more: a button sending 127
// and 0 presses once per push, a knob or fader once per sweep past its middle, not at every step.
class MidiControlMatcher {
 public:
  static constexpr int CC_PRESS_VALUE = 64;

  // New mappings; the CCs' last values are forgotten (all read as released).
  void set(const MidiControls& controls);
  const MidiControls& controls() const { return controls_; }
  std::optional<MidiAction> press(const MidiInMessage& m);

 private:
  MidiControls controls_;
  std::array<std::uint8_t, 16 * 128> cc_high_{};  // channel × number: last value was ≥ 64
};

// Learn: the next note-on or CC above 0 becomes the mapping of the action that waits for it.
class MidiLearn {
 public:
  void begin(MidiAction a) { waiting_ = a; }
  void cancel() { waiting_.reset(); }
  std::optional<MidiAction> waiting() const { return waiting_; }
  // The message, when it is one Learn takes and an action waits: the mapping in `controls` is
  // set (and taken from any other action that had it, so one pad presses one action), and the
  // action is returned and no longer waits.
  std::optional<MidiAction> offer(const MidiInMessage& m, MidiControls& controls);

 private:
  std::optional<MidiAction> waiting_;
};

}  // namespace korvane
