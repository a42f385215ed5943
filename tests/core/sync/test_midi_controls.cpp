// The operator's MIDI controller without a port: the bytes a controller sends read as notes and
// CCs, which of them press an action (a note-on above velocity 0, a CC rising past 63), and
// Learn taking the next message for the action that waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/midi_controls.h"

namespace korvane {
namespace {

using T = MidiTrigger::Type;

MidiInMessage message(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  const std::uint8_t bytes[] = {status, data1, data2};
  const std::optional<MidiInMessage> m = read_midi_message(bytes, 3);
  EXPECT_TRUE(m.has_value());
  return m.value_or(MidiInMessage{});
}

TEST(MidiControlMessages, ChannelNotesAndCcsAreReadAndEveryOtherMessageIsNone) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<MidiTrigger> trigger;
    int value;
    bool note_off;
  };
  const Case cases[] = {
      {{0x90, 36, 100}, MidiTrigger{T::kNote, 1, 36}, 100, false},
      {{0x9F, 127, 1}, MidiTrigger{T::kNote, 16, 127}, 1, false},
      {{0x99, 36, 0}, MidiTrigger{T::kNote, 10, 36}, 0, true},  // note-on at 0 is a note-off
      {{0x80, 36, 64}, MidiTrigger{T::kNote, 1, 36}, 64, true},
      {{0xB0, 20, 127}, MidiTrigger{T::kCc, 1, 20}, 127, false},
      {{0xB3, 7, 0}, MidiTrigger{T::kCc, 4, 7}, 0, false},
      {{0xE0, 0, 64}, std::nullopt, 0, false},  // pitch bend
      {{0xC0, 5}, std::nullopt, 0, false},      // program change
      {{0xF8}, std::nullopt, 0, false},         // clock
      {{0x90, 36}, std::nullopt, 0, false},     // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const std::optional<MidiInMessage> m = read_midi_message(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(m.has_value(), c.trigger.has_value());
    if (!m) continue;
    EXPECT_EQ(m->trigger, *c.trigger);
    EXPECT_EQ(m->value, c.value);
    EXPECT_EQ(m->note_off, c.note_off);
  }
}

TEST(MidiControlMessages, TriggersReadAsTheSettingsWindowShowsThem) {
  EXPECT_EQ(midi_trigger_text({T::kNote, 1, 36}), "Note 36 ch 1");
  EXPECT_EQ(midi_trigger_text({T::kCc, 16, 127}), "CC 127 ch 16");
}

TEST(MidiControlMatcher, NoteOnsAndCcsRisingPast63PressTheirActionAndNothingElseDoes) {
  MidiControls controls;
  controls.of(MidiAction::kTap) = MidiTrigger{T::kNote, 1, 36};
  controls.of(MidiAction::kStartStop) = MidiTrigger{T::kNote, 10, 36};  // same note, channel 10
  controls.of(MidiAction::kLock) = MidiTrigger{T::kCc, 1, 20};
  MidiControlMatcher matcher;
  matcher.set(controls);
  struct Step {
    std::uint8_t status, data1, data2;
    std::optional<MidiAction> pressed;
  };
  const Step steps[] = {
      {0x90, 36, 100, MidiAction::kTap},
      {0x80, 36, 0, std::nullopt},  // its release
      {0x90, 36, 0, std::nullopt},  // the release as a note-on at 0
      {0x90, 36, 1, MidiAction::kTap},
      {0x99, 36, 90, MidiAction::kStartStop},
      {0x91, 36, 90, std::nullopt},  // channel 2: unmapped
      {0x90, 37, 90, std::nullopt},
      {0xB0, 36, 127, std::nullopt},  // a CC of the tap's number is no note
      // A button sending 127 then 0: one press per push.
      {0xB0, 20, 127, MidiAction::kLock},
      {0xB0, 20, 127, std::nullopt},
      {0xB0, 20, 0, std::nullopt},
      {0xB0, 20, 127, MidiAction::kLock},
      {0xB0, 20, 0, std::nullopt},
      // A knob swept up and down: one press as it passes 63 upwards.
      {0xB0, 20, 30, std::nullopt},
      {0xB0, 20, 63, std::nullopt},
      {0xB0, 20, 64, MidiAction::kLock},
      {0xB0, 20, 100, std::nullopt},
      {0xB0, 20, 70, std::nullopt},
      {0xB0, 20, 10, std::nullopt},
      {0xB0, 20, 90, MidiAction::kLock},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.status) + " " + std::to_string(s.data1) + " " +
                 std::to_string(s.data2));
    EXPECT_EQ(matcher.press(message(s.status, s.data1, s.data2)), s.pressed);
  }
  // New mappings: the CCs start from released again.
  matcher.set(controls);
  EXPECT_EQ(matcher.press(message(0xB0, 20, 90)), MidiAction::kLock);
}

TEST(MidiLearn, TheNextNoteOnOrCcAboveZeroMapsTheWaitingActionAndTakesItFromAnyOther) {
  MidiControls controls;
  controls.of(MidiAction::kTap) = MidiTrigger{T::kNote, 1, 36};
  MidiLearn learn;
  // Nothing waits: nothing is learnt.
  EXPECT_EQ(learn.offer(message(0x90, 40, 100), controls), std::nullopt);

  learn.begin(MidiAction::kResync);
  EXPECT_EQ(learn.waiting(), MidiAction::kResync);
  EXPECT_EQ(learn.offer(message(0x80, 40, 0), controls), std::nullopt);  // a release
  EXPECT_EQ(learn.offer(message(0xB0, 7, 0), controls), std::nullopt);   // a CC at 0
  EXPECT_EQ(learn.waiting(), MidiAction::kResync);
  // A CC a little above 0 (a knob nudged) is learnt, though it would not press.
  EXPECT_EQ(learn.offer(message(0xB1, 7, 5), controls), MidiAction::kResync);
  EXPECT_EQ(controls.of(MidiAction::kResync), (MidiTrigger{T::kCc, 2, 7}));
  EXPECT_EQ(learn.waiting(), std::nullopt);
  EXPECT_EQ(learn.offer(message(0x90, 50, 100), controls), std::nullopt);  // learnt once only

  // The tap's pad learnt for LOCK: LOCK has it, TAP no longer.
  learn.begin(MidiAction::kLock);
  EXPECT_EQ(learn.offer(message(0x90, 36, 100), controls), MidiAction::kLock);
  EXPECT_EQ(controls.of(MidiAction::kLock), (MidiTrigger{T::kNote, 1, 36}));
  EXPECT_EQ(controls.of(MidiAction::kTap), std::nullopt);
  EXPECT_EQ(controls.of(MidiAction::kResync), (MidiTrigger{T::kCc, 2, 7}));

  // Cancelled: the next message changes nothing.
  learn.begin(MidiAction::kMul2);
  learn.cancel();
  EXPECT_EQ(learn.offer(message(0x90, 60, 100), controls), std::nullopt);
  EXPECT_EQ(controls.of(MidiAction::kMul2), std::nullopt);
}

}  // namespace
}  // namespace korvane
