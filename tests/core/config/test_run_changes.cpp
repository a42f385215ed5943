// Which parts of a running run a saved record renews: only what a changed setting is read by,
// and nothing for a value that changed only its number kind or went from absent to its default.
#include <gtest/gtest.h>

#include <functional>

#include "core/config/run_changes.h"

namespace korvane {
namespace {

// Runs a table of single edits to a default Config through run_changes and checks which parts of a
// run each edit renews. A row pairs an edit with the flags it must raise; the loop applies it to a
// fresh Config and compares that with an untouched one, so rows can't affect each other and their
// order is free. All five flags are checked, so a row also fails when an edit renews a part too
// many.
struct Case {
  const char* what;
  std::function<void(Config&)> edit;
  RunChanges want;
};

TEST(RunChanges, EachSettingRenewsOnlyThePartThatReadsIt) {
  const RunChanges nothing;
  RunChanges engine;
  engine.engine = true;
  RunChanges auto_lock;
  auto_lock.auto_lock = true;
  RunChanges sender;
  sender.sender = true;
  RunChanges link;
  link.link = true;
  RunChanges midi;
  midi.midi_clock = true;
  // A pair to keep together: div2_gate set to 85.0 wants the engine, while a new preset name alone
  // wants nothing, because the name is only a label on the values.
  const Case cases[] = {
      {"device chosen", [](Config& c) { c.audio_device_index = Number::whole(2); }, engine},
      {"device name", [](Config& c) { c.audio_device_name = "USB"; }, engine},
      {"loopback", [](Config& c) { c.audio_loopback = true; }, engine},
      {"buffer", [](Config& c) { c.buffer_size = Number::whole(1024); }, engine},
      {"smoothing", [](Config& c) { c.smoothing = Number::whole(8); }, engine},
      {"preset value", [](Config& c) { c.div2_gate = Number::real(85.0); }, engine},
      {"same tempo as a whole number", [](Config& c) { c.min_bpm = Number::whole(60); }, nothing},
      {"preset name only", [](Config& c) { c.preset = "Techno"; }, nothing},
      {"other presets", [](Config& c) { c.presets.set("Mine", json::Object()); }, nothing},
      {"overrides", [](Config& c) { c.tap_override_secs = Number::real(6.0); }, nothing},
      {"autostart", [](Config& c) { c.autostart = true; }, nothing},
      {"auto-lock", [](Config& c) { c.auto_lock_confidence = Number::real(0.4); }, auto_lock},
      {"target port",
       [](Config& c) { c.targets[0].as_object().set(OscTarget::PORT, Number::whole(9001)); },
       sender},
      {"Link on", [](Config& c) { c.link_enabled = true; }, link},
      {"Link off as before", [](Config& c) { c.link_enabled = false; }, nothing},
      {"MIDI port", [](Config& c) { c.midi_clock_port = "KORVANE"; }, midi},
      {"MIDI off as before", [](Config& c) { c.midi_clock_port = ""; }, nothing},
      {"precise beat clock", [](Config& c) { c.beat_clock = "precise"; }, engine},
      {"standard clock named", [](Config& c) { c.beat_clock = "standard"; }, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config now;
    // The target port row writes into targets[0], so a default Config has to hold at least one
    // target.
    c.edit(now);
    // The untouched Config goes first as the old state, the edited one second.
    const RunChanges got = run_changes(Config{}, now);
    EXPECT_EQ(got.engine, c.want.engine);
    EXPECT_EQ(got.auto_lock, c.want.auto_lock);
    EXPECT_EQ(got.sender, c.want.sender);
    EXPECT_EQ(got.link, c.want.link);
    EXPECT_EQ(got.midi_clock, c.want.midi_clock);
  }
}

}  // namespace
}  // namespace korvane
