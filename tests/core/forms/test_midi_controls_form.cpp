// The MIDI controller's settings key: absent from the default file, kept as the file has it
// through a load and a save, read into mappings (entries that map nothing are unmapped) and
// written back with only the mapped actions changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/config/json.h"
#include "core/forms/midi_controls_form.h"
#include "support/test_support.h"

namespace korvane {
namespace {

json::Object object_of(const std::string& text) {
  const std::optional<json::Value> v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object();
}

TEST(MidiControlsSetting, IsAbsentFromTheDefaultFileAndKeptAsTheFileHasItThroughALoadAndASave) {
  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  std::filesystem::create_directories(paths.cfg_dir);
  EXPECT_EQ(config_text(Config{}).find("midi_controls"), std::string::npos);
  EXPECT_FALSE(Config{}.midi_controls.has_value());

  struct Case {
    std::string value;  // as the file holds it
    bool kept;
  };
  const Case cases[] = {
      {R"({"port": "pad:out", "tap": {"type": "note", "channel": 1, "number": 36}})", true},
      // Members this program does not know and entries it cannot read stay as they are.
      {R"({"port": "KORVANE", "lock": {"type": "fader"}, "page": 2, "tap": 7})", true},
      {R"({})", true},
      {R"("pad:out")", false},  // not an object: no controller, and the key goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    test::write_file(paths.config_file,
                     "{\"smoothing\": 8, \"midi_controls\": " + c.value + "}");
    const Config cfg = load_config(paths);
    EXPECT_EQ(cfg.midi_controls.has_value(), c.kept);
    if (c.kept) EXPECT_EQ(*cfg.midi_controls, object_of(c.value));
    save_config(cfg, paths);
    const Config again = load_config(paths);
    EXPECT_EQ(again.midi_controls, cfg.midi_controls);
    EXPECT_EQ(config_text(again), test::read_file(paths.config_file));
  }
}

TEST(MidiControlsSetting, ReadsNotesAndCcsInRangeAndLeavesEveryOtherEntryUnmapped) {
  struct Case {
    const char* entry;
    std::optional<MidiTrigger> read;
  };
  using T = MidiTrigger::Type;
  const Case cases[] = {
      {R"({"type": "note", "channel": 1, "number": 36})", MidiTrigger{T::kNote, 1, 36}},
      {R"({"type": "cc", "channel": 16, "number": 127})", MidiTrigger{T::kCc, 16, 127}},
      {R"({"type": "cc", "channel": 10, "number": 0, "label": "pad"})", MidiTrigger{T::kCc, 10, 0}},
      {R"({"type": "note", "channel": 0, "number": 36})", std::nullopt},
      {R"({"type": "note", "channel": 17, "number": 36})", std::nullopt},
      {R"({"type": "note", "channel": 1, "number": 128})", std::nullopt},
      {R"({"type": "note", "channel": 1.5, "number": 36})", std::nullopt},
      {R"({"type": "note", "channel": "1", "number": 36})", std::nullopt},
      {R"({"type": "pitch", "channel": 1, "number": 36})", std::nullopt},
      {R"({"channel": 1, "number": 36})", std::nullopt},
      {R"(36)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const MidiControls m =
        parse_midi_controls(object_of(std::string(R"({"port": "pad:out", "lock": )") + c.entry +
                                      "}"));
    EXPECT_EQ(m.port, "pad:out");
    EXPECT_EQ(m.of(MidiAction::kLock), c.read);
    for (MidiAction a : MIDI_ACTIONS) {
      if (a != MidiAction::kLock) EXPECT_FALSE(m.of(a).has_value());
    }
  }
}

TEST(MidiControlsSetting, WritingChangesOnlyThePortAndTheActionsWhoseMappingChanged) {
  const json::Object before = object_of(
      R"({"port": "pad:out", "page": 2,)"
      R"( "tap": {"type": "note", "channel": 1, "number": 36, "label": "big pad"},)"
      R"( "lock": {"type": "cc", "channel": 2, "number": 20}, "resync": "odd"})");
  MidiControls m = parse_midi_controls(before);
  m.port = "KORVANE";
  m.of(MidiAction::kLock).reset();  // cleared
  m.of(MidiAction::kStartStop) = MidiTrigger{MidiTrigger::Type::kCc, 10, 64};
  json::Object key = before;
  write_midi_controls(m, key);
  const json::Object expected = object_of(
      R"({"port": "KORVANE", "page": 2,)"
      R"( "tap": {"type": "note", "channel": 1, "number": 36, "label": "big pad"},)"
      R"( "resync": "odd", "start_stop": {"type": "cc", "channel": 10, "number": 64}})");
  EXPECT_EQ(key, expected);
  // What was written reads back as what was meant; the entry it could not read stays as it was.
  const MidiControls back = parse_midi_controls(key);
  EXPECT_EQ(back.port, m.port);
  EXPECT_EQ(back.actions, m.actions);
}

}  // namespace
}  // namespace korvane
