// The preset editor on a view that records what the window would show: renames that keep the
// position or are refused, copies and their names, deletes, factory resets, the button states,
// the values a flush keeps, and an empty working copy.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/forms/preset_editor.h"

namespace korvane {
namespace {

using json::Number;
using json::Object;
using json::Value;

// Records the window's state. select() is the operator choosing a line: the list's own
// selection moves first, then the editor hears of it.
class FakeView : public PresetEditorView {
 public:
  std::string name;
  // Indexed in entry order: min, max, prior, mul2, div2. Tests write here to stand for typing,
  // without the editor being told; it reads the texts when it next needs them.
  std::array<std::string, 5> params;
  std::vector<std::string> lines;
  std::optional<std::size_t> highlight;
  // Counts list refills, so a test can tell that a call left the list alone rather than filling it
  // again with the same lines.
  int fills = 0;
  // The two flags start as the opposite of what an empty working copy must give (delete off, reset
  // on), so a test on a fresh view passes only if the editor really sets both.
  bool delete_enabled = true;
  bool reset_enabled = false;

  std::string preset_name_text() const override { return name; }
  void set_preset_name_text(const std::string& text) override { name = text; }
  // at() throws on an index past the fifth entry, so a wrong index fails the test instead of
  // reading beyond the array.
  std::string preset_param_text(std::size_t i) const override { return params.at(i); }
  void set_preset_param_text(std::size_t i, const std::string& text) override {
    params.at(i) = text;
  }
  void fill_preset_list(const std::vector<std::string>& names,
                        std::optional<std::size_t> h) override {
    lines = names;
    highlight = h;
    ++fills;
  }
  void set_delete_enabled(bool enabled) override { delete_enabled = enabled; }
  void set_reset_enabled(bool enabled) override { reset_enabled = enabled; }

  // Gives the name rather than the line number, so a check still holds its meaning after a rename
  // or delete moves lines. A highlight past the end throws through at().
  std::string highlighted() const { return highlight ? lines.at(*highlight) : "<none>"; }
};

// Builds a complete parameter map with real numbers, the kind a flush stores for typed text, so
// the result can be compared directly with a working preset.
Object params(double min, double max, double prior, double mul2, double div2) {
  Object p;
  p.set("min_bpm", Number::real(min));
  p.set("max_bpm", Number::real(max));
  p.set("prior_bpm", Number::real(prior));
  p.set("mul2_gate", Number::real(mul2));
  p.set("div2_gate", Number::real(div2));
  return p;
}

// Keeps the object's own order, so comparing the result checks each preset's position as well as
// its presence.
std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> k;
  for (const auto& [key, value] : o) k.push_back(key);
  return k;
}

// "Auto", "Mine", "Latin": a factory preset, one of the operator's own, a factory one.
Object three_presets() {
  Object presets;
  presets.set("Auto", DEFAULT_PRESETS().find("Auto")->as_object());
  presets.set("Mine", params(70, 140, 100, 130, 80));
  // These are the same numbers the reset test expects from the factory set for this name, so that
  // test types other values first to make a reset visible.
  presets.set("Latin", params(85, 125, 100, 128, 90));
  return presets;
}

struct PresetEditorTest : ::testing::Test {
  // Must stay declared before the editor, which takes it when constructed; members are built in
  // declaration order.
  FakeView view;
  PresetEditor editor{view};

  void select(std::size_t line) {
    view.highlight = line;
    editor._on_preset_lb_select(line);
  }
  // The name must exist, because the result of find is dereferenced unchecked. The reference
  // points into the editor's working copy, so fetch it again after a call that may change that
  // copy.
  const Object& working(const std::string& name) {
    return editor._working_presets.find(name)->as_object();
  }
};

TEST_F(PresetEditorTest, RestoreShowsTheSavedPresetOrTheFirstOne) {
  editor.restore(three_presets(), "Mine");
  EXPECT_EQ(editor._current_preset_name, "Mine");
  EXPECT_EQ(view.lines, (std::vector<std::string>{"Auto", "Mine", "Latin"}));
  EXPECT_EQ(view.highlighted(), "Mine");
  EXPECT_EQ(view.name, "Mine");
  EXPECT_EQ(view.params, (std::array<std::string, 5>{"70", "140", "100", "130", "80"}));
  EXPECT_TRUE(view.delete_enabled);
  EXPECT_FALSE(view.reset_enabled);

  // An unknown name falls back to the first preset. The second restore also replaces everything
  // the first one loaded, including the button states.
  editor.restore(three_presets(), "Gone");
  EXPECT_EQ(editor._current_preset_name, "Auto");
  EXPECT_EQ(view.highlighted(), "Auto");
  EXPECT_EQ(view.params, (std::array<std::string, 5>{"60", "200", "120", "155", "90"}));
  EXPECT_TRUE(view.reset_enabled);

  Object one;
  one.set("Solo", params(60, 200, 120, 155, 90));
  editor.restore(one, "Solo");
  EXPECT_FALSE(view.delete_enabled);
}

// Covers each kind of stored value: real 60.0 shows as "60", 72.5 keeps its fraction, whole 155
// shows as it is, text shows as empty and a missing key as "0".
TEST_F(PresetEditorTest, StoredValuesShowWholeWithoutDecimalsAndOthersAsTheyAre) {
  Object p;
  p.set("min_bpm", Number::real(60.0));
  p.set("max_bpm", Number::real(72.5));
  p.set("prior_bpm", "fast");  // not a number: nothing to show
  p.set("mul2_gate", Number::whole(155));
  // div2_gate absent: 0
  Object presets;
  presets.set("Odd", p);
  presets.set("Broken", "not a map");
  editor.restore(presets, "Odd");
  EXPECT_EQ(view.params, (std::array<std::string, 5>{"60", "72.5", "", "155", "0"}));

  select(1);
  EXPECT_EQ(view.params, (std::array<std::string, 5>{"0", "0", "0", "0", "0"}));
}

TEST_F(PresetEditorTest, FlushStoresParsedTextsAndKeepsWhatATextCannotReplace) {
  Object p;
  p.set("min_bpm", Number::whole(60));
  p.set("max_bpm", "fast");
  p.set("prior_bpm", Number::real(120.0));
  // mul2_gate and div2_gate absent
  p.set("extra", true);
  Object presets;
  presets.set("Odd", p);
  editor.restore(presets, "Odd");

  // One case per entry: blanks around a number are trimmed, "abc" leaves the stored "fast", "inf"
  // leaves 120, and "NaN" and "1e999" (beyond a double's range) have no stored value to keep, so
  // they become 0.
  view.params = {" 65.5 ", "abc", "inf", "NaN", "1e999"};
  editor._flush_current_to_working();  // what Save does without a switch
  const Object& stored = working("Odd");
  // The "extra" member is gone and the two missing keys are there: a flush leaves exactly the five
  // known parameters, in entry order.
  EXPECT_EQ(keys(stored), (std::vector<std::string>{"min_bpm", "max_bpm", "prior_bpm", "mul2_gate",
                                                    "div2_gate"}));
  EXPECT_EQ(*stored.find("min_bpm"), Value(Number::real(65.5)));
  EXPECT_EQ(*stored.find("max_bpm"), Value("fast"));
  EXPECT_EQ(*stored.find("prior_bpm"), Value(Number::real(120.0)));
  EXPECT_EQ(*stored.find("mul2_gate"), Value(Number::real(0.0)));
  EXPECT_EQ(*stored.find("div2_gate"), Value(Number::real(0.0)));

  view.params = {"60", "200", "120", "155", "90"};
  editor._flush_current_to_working();
  EXPECT_EQ(*working("Odd").find("min_bpm"), Value(Number::real(60.0)));  // a typed whole is real
}

TEST_F(PresetEditorTest, RenameTrimsAndKeepsThePositionWhenLeavingThePreset) {
  editor.restore(three_presets(), "Mine");
  // The last two bytes are a no-break space in UTF-8, so trimming has to cover more than ASCII
  // blanks.
  view.name = "  Groove \xc2\xa0";
  view.params[0] = "75";
  select(2);  // Latin

  EXPECT_EQ(keys(editor._working_presets), (std::vector<std::string>{"Auto", "Groove", "Latin"}));
  EXPECT_EQ(*working("Groove").find("min_bpm"), Value(Number::real(75.0)));
  EXPECT_EQ(editor._current_preset_name, "Latin");
  EXPECT_EQ(view.lines, (std::vector<std::string>{"Auto", "Groove", "Latin"}));
  EXPECT_EQ(view.highlighted(), "Latin");
  EXPECT_EQ(view.name, "Latin");
  EXPECT_EQ(view.params[0], "85");
}

TEST_F(PresetEditorTest, ARenameToAnotherPresetsNameOrToBlanksIsNotApplied) {
  editor.restore(three_presets(), "Mine");
  // Trimmed, this is the name of another preset. Applying it would leave two presets under one
  // key, so the old name stays; the check on Latin's 85 shows that Mine's 70 did not overwrite it.
  view.name = " Latin ";
  editor._flush_current_to_working();
  EXPECT_EQ(keys(editor._working_presets), (std::vector<std::string>{"Auto", "Mine", "Latin"}));
  EXPECT_EQ(view.name, "Mine");  // shown again
  EXPECT_EQ(*working("Latin").find("min_bpm"), Value(Number::real(85.0)));

  view.name = " \t";
  editor._flush_current_to_working();
  EXPECT_EQ(keys(editor._working_presets), (std::vector<std::string>{"Auto", "Mine", "Latin"}));
  EXPECT_EQ(editor._current_preset_name, "Mine");
}

TEST_F(PresetEditorTest, SelectionsThatChooseNoOtherPresetDoNothing) {
  editor.restore(three_presets(), "Mine");
  view.name = "Pending";
  // Taken after restore, which fills the list itself. The calls below go straight to the editor,
  // without moving the view's highlight, to test the handler alone.
  const int fills = view.fills;
  editor._on_preset_lb_select(std::nullopt);
  editor._on_preset_lb_select(1);  // the current line
  editor._on_preset_lb_select(3);  // past the end
  EXPECT_EQ(view.fills, fills);
  EXPECT_EQ(editor._current_preset_name, "Mine");
  EXPECT_TRUE(editor._working_presets.contains("Mine"));  // the rename is still pending
  EXPECT_EQ(view.name, "Pending");
}

TEST_F(PresetEditorTest, CopiesAreNamedAfterTheirSourceWithCounters) {
  editor.restore(three_presets(), "Auto");
  view.params[2] = "125";  // a pending edit reaches the source and the copy
  editor._add_preset();
  EXPECT_EQ(editor._current_preset_name, "Auto (copy)");
  EXPECT_EQ(view.name, "Auto (copy)");
  EXPECT_EQ(view.highlighted(), "Auto (copy)");
  EXPECT_EQ(working("Auto (copy)"), working("Auto"));
  EXPECT_EQ(*working("Auto").find("prior_bpm"), Value(Number::real(125.0)));
  EXPECT_TRUE(view.delete_enabled);
  EXPECT_FALSE(view.reset_enabled);

  // Adding makes the copy current, so the source has to be selected again before each further
  // copy. The name "Auto (copy)" is then taken, which gives "Auto (copy) 2" and next "Auto (copy)
  // 3".
  select(0);
  editor._add_preset();
  select(0);
  editor._add_preset();
  // New copies go to the end, so the first one is at index 3. Copying it appends a second "(copy)"
  // to its full name instead of raising the counter.
  select(3);  // Auto (copy)
  editor._add_preset();
  EXPECT_EQ(keys(editor._working_presets),
            (std::vector<std::string>{"Auto", "Mine", "Latin", "Auto (copy)", "Auto (copy) 2",
                                      "Auto (copy) 3", "Auto (copy) (copy)"}));

  select(1);  // Mine, renamed just before the copy: the new name counts
  view.name = "Own";
  editor._add_preset();
  EXPECT_EQ(editor._current_preset_name, "Own (copy)");
  EXPECT_TRUE(editor._working_presets.contains("Own"));
  EXPECT_EQ(working("Own (copy)"), params(70, 140, 100, 130, 80));
}

TEST_F(PresetEditorTest, APresetWithoutAParameterMapGetsZerosThatItsCopyTakes) {
  Object presets;
  presets.set("Empty", Object());
  presets.set("Broken", Value(Number::whole(3)));  // not a map: counts as an empty one
  editor.restore(presets, "Empty");
  // None of these parse and nothing is stored to fall back on, so the flush before the copy writes
  // five zeros into the source as well.
  view.params = {"x", "x", "x", "x", "x"};
  editor._reset_preset();  // no factory name: nothing
  editor._add_preset();
  EXPECT_EQ(working("Empty"), params(0, 0, 0, 0, 0));
  EXPECT_EQ(working("Empty (copy)"), params(0, 0, 0, 0, 0));

  select(1);
  EXPECT_EQ(view.params, (std::array<std::string, 5>{"0", "0", "0", "0", "0"}));
  view.params[0] = "61";
  editor._add_preset();
  // The stored 3 is replaced by a proper map: the typed 61 and the four zeros that were on
  // display.
  EXPECT_EQ(working("Broken"), params(61, 0, 0, 0, 0));
  EXPECT_EQ(working("Broken (copy)"), params(61, 0, 0, 0, 0));
}

TEST_F(PresetEditorTest, DeleteMakesTheNextOrTheNewLastPresetCurrent) {
  Object presets = three_presets();
  presets.set("Fourth", params(1, 2, 3, 4, 5));
  editor.restore(presets, "Mine");
  view.params[0] = "99";  // discarded with the preset
  // Mine was at index 1, and Latin moves up into that place and becomes current. Its 85 below
  // shows that the pending 99 was not carried over to it.
  editor._delete_preset();
  EXPECT_EQ(keys(editor._working_presets), (std::vector<std::string>{"Auto", "Latin", "Fourth"}));
  EXPECT_EQ(editor._current_preset_name, "Latin");
  EXPECT_EQ(view.name, "Latin");
  EXPECT_EQ(view.highlighted(), "Latin");
  EXPECT_EQ(view.params[0], "85");
  EXPECT_TRUE(view.reset_enabled);

  // Fourth is now the last line, with nothing after it to move up, so the new last preset, Latin,
  // becomes current.
  select(2);
  editor._delete_preset();
  EXPECT_EQ(editor._current_preset_name, "Latin");
  EXPECT_EQ(view.highlighted(), "Latin");
  EXPECT_TRUE(view.delete_enabled);

  editor._delete_preset();
  EXPECT_EQ(keys(editor._working_presets), (std::vector<std::string>{"Auto"}));
  EXPECT_EQ(view.name, "Auto");
  EXPECT_FALSE(view.delete_enabled);

  // Called although the button is off: the editor itself refuses to remove the last preset and
  // does not rely on the view.
  editor._delete_preset();  // the only one stays
  EXPECT_EQ(keys(editor._working_presets), (std::vector<std::string>{"Auto"}));
}

TEST_F(PresetEditorTest, SwitchingSetsDeleteByTheNumberOfPresets) {
  Object presets;
  presets.set("A", params(1, 2, 3, 4, 5));
  presets.set("B", params(1, 2, 3, 4, 5));
  editor.restore(presets, "A");
  // Restore has already turned delete on for two presets. Switching it off by hand makes the check
  // pass only if the selection sets it again.
  view.delete_enabled = false;
  select(1);
  EXPECT_TRUE(view.delete_enabled);
}

TEST_F(PresetEditorTest, ResetGivesAFactoryNameItsFactoryValues) {
  Object presets = three_presets();
  // Removed so that Mine can take this name later; a rename to a name in use would not be applied.
  presets.erase("Latin");
  editor.restore(presets, "Mine");
  EXPECT_FALSE(view.reset_enabled);
  view.params[0] = "66";
  editor._reset_preset();  // a name of its own: nothing
  // The store still holds 70 while the entry shows 66, so a reset that does nothing does not flush
  // the typed text either.
  EXPECT_EQ(working("Mine"), params(70, 140, 100, 130, 80));
  EXPECT_EQ(view.params[0], "66");

  view.name = "Latin";  // gets a factory name by renaming
  editor._add_preset();
  select(1);
  EXPECT_EQ(editor._current_preset_name, "Latin");
  EXPECT_TRUE(view.reset_enabled);

  view.params = {"1", "2", "3", "4", "5"};
  view.name = "Typed";
  editor._reset_preset();
  EXPECT_EQ(working("Latin"), DEFAULT_PRESETS().find("Latin")->as_object());
  EXPECT_EQ(view.params, (std::array<std::string, 5>{"85", "125", "100", "128", "90"}));
  EXPECT_EQ(view.name, "Typed");  // reset does not touch the name entry
  EXPECT_EQ(keys(editor._working_presets),
            (std::vector<std::string>{"Auto", "Latin", "Latin (copy)"}));
}

TEST_F(PresetEditorTest, AnEmptyWorkingCopyHasNothingCurrentUntilANewPresetIsAdded) {
  view.params = {"60", "200", "120", "155", "90"};
  editor.restore(Object(), "Auto");
  EXPECT_EQ(editor._current_preset_name, "");
  EXPECT_TRUE(view.lines.empty());
  EXPECT_EQ(view.highlight, std::nullopt);
  EXPECT_EQ(view.name, "");
  EXPECT_FALSE(view.delete_enabled);
  EXPECT_TRUE(view.reset_enabled);  // nothing loaded yet

  // With nothing current, each of these must leave the working copy empty; a flush in particular
  // must not store the texts under an empty name.
  editor._reset_preset();
  editor._flush_current_to_working();
  editor._delete_preset();
  EXPECT_TRUE(editor._working_presets.empty());

  // There is no source to copy here, so the new preset takes the default parameters and a fixed
  // name without "(copy)".
  editor._add_preset();
  EXPECT_EQ(keys(editor._working_presets), (std::vector<std::string>{"New Preset"}));
  EXPECT_EQ(working("New Preset"), DEFAULT_PRESET_PARAMS());
  EXPECT_EQ(editor._current_preset_name, "New Preset");
  EXPECT_EQ(view.highlighted(), "New Preset");
  EXPECT_EQ(view.name, "New Preset");
  EXPECT_FALSE(view.reset_enabled);
}

TEST_F(PresetEditorTest, TypedTextsThatAreNotNumbersAreNamedForSaveButAStoredOddValueIsNot) {
  Object presets = three_presets();
  Object mine = params(70, 140, 100, 130, 80);
  mine.set("prior_bpm", "fast");  // a hand-edited file; the entry shows it empty
  presets.set("Mine", mine);
  editor.restore(presets, "Mine");
  ASSERT_EQ(view.params[2], "");
  EXPECT_TRUE(editor._bad_param_entries().empty());

  // The whole text has to be a number, so a leading 60 is not enough. Entry 2 is empty too but is
  // left out of the result, as it still shows what the editor put there for "fast".
  view.params[0] = "60 BPM";
  view.params[3] = "";
  view.params[4] = " 1e999 ";
  EXPECT_EQ(editor._bad_param_entries(), (std::vector<std::size_t>{0, 3, 4}));
  // Takes entry indexes and joins their labels in that order: 0, 3 and 4 give min BPM, the times
  // sign and the division sign. An empty list gives an empty text, as checked further down.
  EXPECT_EQ(preset_refusal_text(editor._bad_param_entries()),
            "Preset min BPM, \u00d72 >, \u00f72 <: not a number");
  view.params[2] = "x";  // typed over the stored value
  EXPECT_EQ(editor._bad_param_entries(), (std::vector<std::size_t>{0, 2, 3, 4}));

  // Another preset loads its own texts, and nothing is refused until the operator types.
  select(0);
  EXPECT_TRUE(editor._bad_param_entries().empty());
  EXPECT_EQ(preset_refusal_text({}), "");
  view.params[1] = " 180 ";
  EXPECT_TRUE(editor._bad_param_entries().empty());

  editor.restore(Object(), "");
  view.params[0] = "junk";
  EXPECT_TRUE(editor._bad_param_entries().empty()) << "no preset is current";
}

TEST(PresetEditorDefaults, TheDefaultSetIsWholeNumbersInEntryOrder) {
  Object expected;
  expected.set("min_bpm", Number::whole(60));
  expected.set("max_bpm", Number::whole(200));
  expected.set("prior_bpm", Number::whole(120));
  expected.set("mul2_gate", Number::whole(155));
  expected.set("div2_gate", Number::whole(90));
  EXPECT_EQ(DEFAULT_PRESET_PARAMS(), expected);
  // The view addresses entries by index, so the key order matters as well as the values; it has to
  // match PRESET_PARAM_KEYS.
  EXPECT_EQ(keys(DEFAULT_PRESET_PARAMS()),
            std::vector<std::string>(PRESET_PARAM_KEYS.begin(), PRESET_PARAM_KEYS.end()));
}

}  // namespace
}  // namespace korvane
