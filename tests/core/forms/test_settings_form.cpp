// The settings window's logic without widgets: the device list and the saved input's entry,
// the texts shown for a record, and Save's checks and assignments and Cancel's restore.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/forms/settings_form.h"

namespace korvane {
namespace {

using json::Number;
using json::Object;
using json::Value;

// Endpoints to list, or a failure when `fails`.
class ListedLoopback : public LoopbackCapture {
 public:
  // Both values are fixed at construction, so one object either lists or fails for its whole life.
  // The tests build two objects to get both behaviours.
  ListedLoopback(std::vector<LoopbackEndpoint> endpoints, bool fails)
      : endpoints_(std::move(endpoints)), fails_(fails) {}
  // Nothing here touches a real audio API, so there is no thread state to set up or tear down and
  // the list can be checked without sound hardware.
  void thread_init() override {}
  void thread_uninit() override {}
  // The flag is looked at first, so a failing object reports nothing even if it was given
  // endpoints. list_device_entries is expected to absorb this error and still return the inputs.
  std::vector<LoopbackEndpoint> list_endpoints() override {
    if (fails_) throw LoopbackError("no loopback here");
    return endpoints_;
  }
  // Building the list takes no recorder. Throwing satisfies the return type without having to make
  // one.
  std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint&, int) override {
    throw LoopbackError("not opened in these tests");
  }

 private:
  std::vector<LoopbackEndpoint> endpoints_;
  bool fails_;
};

// The second value decides whether a device counts as an input. Speakers has 0 and is left out,
// yet it still takes up position 1, so Line keeps index 2, its position in this full list, and not
// 1, its place among the inputs.
std::vector<AudioDeviceInfo> three_devices() {
  return {{"Mic", 2, 44100.0}, {"Speakers", 0, 48000.0}, {"Line", 1, 44100.0}};
}

// The endpoint Mic carries false and does not turn up in the expected list; only Speakers, which
// carries true, becomes a loopback entry. Without that filter the microphone would be offered
// twice.
TEST(SettingsForm, DeviceListHasInputsThenLoopbackEndpointsAndSurvivesFailures) {
  const auto endpoints = std::make_shared<ListedLoopback>(
      std::vector<LoopbackEndpoint>{{"Mic", false}, {"Speakers", true}}, false);
  const auto failing = std::make_shared<ListedLoopback>(std::vector<LoopbackEndpoint>{}, true);
  // The return type is spelled out because a body that only throws would deduce void, and such a
  // lambda cannot stand in for a function that returns a device list.
  const auto no_devices = []() -> std::vector<AudioDeviceInfo> {
    throw std::runtime_error("PortAudio not initialised");
  };
  const DeviceEntry mic{"Mic", 0, false};
  const DeviceEntry line{"Line", 2, false};
  // A loopback entry has no device index, so -1 fills the field and the flag tells it apart from
  // an input.
  const DeviceEntry speakers{"Speakers", -1, true};

  EXPECT_EQ(list_device_entries(three_devices, endpoints),
            (std::vector<DeviceEntry>{mic, line, speakers}));
  EXPECT_EQ(list_device_entries(three_devices, nullptr), (std::vector<DeviceEntry>{mic, line}));
  EXPECT_EQ(list_device_entries(three_devices, failing), (std::vector<DeviceEntry>{mic, line}));
  // The two sources fail independently: an exception from the devices leaves the endpoints listed,
  // and when both fail the result is an empty list and not an exception.
  EXPECT_EQ(list_device_entries(no_devices, endpoints), (std::vector<DeviceEntry>{speakers}));
  EXPECT_TRUE(list_device_entries(no_devices, failing).empty());

  EXPECT_EQ(line.text(), "[2] Line");
  // With no index to show, a loopback entry gets [L] and an arrow where an input has its number in
  // brackets.
  EXPECT_EQ(speakers.text(), "[L] \u27F2 Speakers");
}

TEST(SettingsForm, TheSavedInputIsFoundByLoopbackFlagAndNameOrWithoutANameByIndex) {
  // Out stands in the list twice, once as a device and once as a loopback endpoint, so its name
  // alone cannot pick an entry and the flag has to. Both loopback entries carry -1, so an index
  // could not tell them apart either.
  const std::vector<DeviceEntry> entries = {{"Mic", 0, false},
                                            {"Line", 1, false},
                                            {"Out", 2, false},
                                            {"Out", -1, true},
                                            {"Hall", -1, true}};
  struct Case {
    const char* what;
    std::optional<Number> index;
    std::string name;
    bool loopback;
    // This is a position in the entries, not a device index. The two agree for the first three
    // entries, but the loopback Out is at position 3 while its index is -1.
    std::optional<std::size_t> found;
  };
  // A name that is not empty decides alone. Index 0 with the name Line finds position 1, and
  // Renamed with index 2 finds nothing, although a device sits at index 2; falling back to the
  // index there would quietly select a different device.
  const Case cases[] = {
      {"gone", Number::whole(7), "USB", false, std::nullopt},
      {"name only, no index", std::nullopt, "Line", false, 1},
      {"index only, no name", Number::whole(2), "", false, 2},
      // Unplugged: another device now has its index.
      {"a name that is not listed, its index taken", Number::whole(2), "Renamed", false,
       std::nullopt},
      {"a whole value stored as floating point", Number::real(1.0), "", false, 1},
      {"the name counts before the index", Number::whole(0), "Line", false, 1},
      {"loopback among loopback entries only", Number::whole(-1), "Out", true, 3},
      {"a device's name with the loopback flag", Number::whole(-1), "Line", true, std::nullopt},
      {"loopback entries match no index", Number::whole(-1), "Gone", true, std::nullopt},
      {"a loopback name without the flag", std::nullopt, "Hall", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.audio_device_index = c.index;
    cfg.audio_device_name = c.name;
    cfg.audio_loopback = c.loopback;
    EXPECT_EQ(find_saved_device(entries, cfg), c.found) << c.what;
  }
  EXPECT_EQ(find_saved_device({}, Config{}), std::nullopt);
}

// The box holds the entries and the selected position. A saved input that is not found goes in
// front as an extra entry marked missing and is selected, which moves the real ones down by one:
// mic, line, out becomes USB, mic, line, out with 0 selected. A record with neither name nor index
// has nothing to be missing, so the list stays as it is.
TEST(SettingsForm, ASavedInputThatIsGoneIsShownMissingAndSelectedUntilItIsListedAgain) {
  const DeviceEntry mic{"Mic", 0, false};
  const DeviceEntry line{"Line", 2, false};
  const DeviceEntry out{"Out", -1, true};
  struct Case {
    const char* what;
    std::optional<Number> index;
    std::string name;
    bool loopback;
    DeviceBox box;
  };
  const Case cases[] = {
      {"listed", Number::whole(2), "Line", false, {{mic, line, out}, 1}},
      {"a record that names no input: the first entry",
       std::nullopt,
       "",
       false,
       {{mic, line, out}, 0}},
      {"a device that is gone",
       std::nullopt,
       "USB",
       false,
       {{{"USB", -1, false, true}, mic, line, out}, 0}},
      {"a device known by its index only",
       Number::whole(5),
       "",
       false,
       {{{"", 5, false, true}, mic, line, out}, 0}},
      {"a loopback endpoint that is gone",
       Number::whole(-1),
       "Hall",
       true,
       {{{"Hall", -1, true, true}, mic, line, out}, 0}},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.audio_device_index = c.index;
    cfg.audio_device_name = c.name;
    cfg.audio_loopback = c.loopback;
    EXPECT_EQ(device_box({mic, line, out}, cfg), c.box) << c.what;
  }
  // A missing entry is labelled by its name where it has one and otherwise by its index in
  // brackets, so a record that holds only an index still gets a readable line.
  EXPECT_EQ((DeviceEntry{"USB", -1, false, true}).text(), "(missing) USB");
  EXPECT_EQ((DeviceEntry{"", 5, false, true}).text(), "(missing) [5]");
  // With no devices and no saved input there is nothing to mark as missing, so the box stays
  // empty.
  EXPECT_EQ(device_box({}, Config{}), DeviceBox{});

  // Listed again: the operator's pick by name wherever it now is; else as when opened.
  Config gone;
  gone.audio_device_name = "USB";
  const DeviceEntry usb{"USB", 1, false};
  // No pick has been made, so the saved record decides. USB is back in the list at position 1, and
  // no missing entry is added.
  EXPECT_EQ(relisted_device_box({mic, usb, line}, gone, std::nullopt),
            (DeviceBox{{mic, usb, line}, 1}));
  // The pick comes before the saved USB and is matched by name: Mic was listed first before and is
  // now at position 1.
  EXPECT_EQ(relisted_device_box({line, mic}, gone, mic), (DeviceBox{{line, mic}, 1}));
  // The picked Mic is no longer listed, so the choice falls back to the saved record. USB is not
  // listed either and goes in front as missing.
  EXPECT_EQ(relisted_device_box({line}, gone, mic),
            (DeviceBox{{{"USB", -1, false, true}, line}, 0}));
  // The pick may be the missing entry itself. Its name matches the listed USB although the index
  // and the missing mark differ, so the mark disappears and the real device is selected.
  EXPECT_EQ(relisted_device_box({mic, usb}, gone, DeviceEntry{"USB", -1, false, true}),
            (DeviceBox{{mic, usb}, 1}));
}

TEST(SettingsForm, TextsShowTheRecordsNumbers) {
  const Config defaults;
  // The seven values run from the buffer to the confidence. The link and clock members are left
  // out and take their own defaults, which must match those of a default record.
  EXPECT_EQ(settings_texts(defaults), (SettingsTexts{"512", "5", false, "0.0", "4.0", "0.0", "0"}));

  Config cfg;
  // The field decides the text, not the stored kind: a floating-point 1024.0 shows as 1024 for the
  // buffer, and a whole 8 shows as 8.0 for the seconds.
  cfg.buffer_size = Number::real(1024.0);
  cfg.smoothing = Number::whole(12);
  cfg.autostart = true;
  cfg.multiplier_override_secs = Number::whole(8);
  cfg.tap_override_secs = Number::real(2.5);
  // A number this large is shown with an exponent. Save can read such a text back, since it
  // accepts exponents.
  cfg.lock_override_secs = Number::real(1e16);
  // The fraction is shown as a percentage without decimals, and a half goes to the even neighbour:
  // 0.125 gives 12.5 and shows 12, while 0.375 gives 37.5 and shows 38.
  for (const auto& [confidence, text] :
       std::vector<std::pair<double, std::string>>{{0.125, "12"}, {0.375, "38"}, {0.53, "53"}}) {
    cfg.auto_lock_confidence = Number::real(confidence);
    EXPECT_EQ(settings_texts(cfg),
              (SettingsTexts{"1024", "12", true, "8.0", "2.5", "1e+16", text}));
  }
}

TEST(SettingsForm, SaveAssignsParsedTextsWithTheirKindsAndDefaultsForEmptyOverrides) {
  Config cfg;
  const DeviceEntry device{"Line", 2, false};
  // Surrounding spaces and a plus sign are accepted. The buffer and smoothing become whole
  // numbers, the seconds become floating point, and the percentage is divided by a hundred, so 53
  // is stored as 0.53. The three empty overrides are written as 0.0, 4.0 and 0.0, which are
  // defaults and not the previous values.
  assign_settings_texts({" 1024 ", "+8", true, "", "", "", "53"}, &device, cfg);
  EXPECT_EQ(cfg.audio_device_name, "Line");
  EXPECT_EQ(cfg.audio_device_index, Number::whole(2));
  EXPECT_FALSE(cfg.audio_loopback);
  EXPECT_EQ(cfg.buffer_size, Number::whole(1024));
  EXPECT_EQ(cfg.smoothing, Number::whole(8));
  EXPECT_TRUE(cfg.autostart);
  EXPECT_EQ(cfg.multiplier_override_secs, Number::real(0.0));
  EXPECT_EQ(cfg.tap_override_secs, Number::real(4.0));
  EXPECT_EQ(cfg.lock_override_secs, Number::real(0.0));
  EXPECT_EQ(cfg.auto_lock_confidence, Number::real(0.53));

  // The field starts with a whole number to show that the old kind does not carry over: the text 2
  // is stored as 2.0.
  cfg.multiplier_override_secs = Number::whole(9);
  const DeviceEntry endpoint{"Out", -1, true};
  // Assigning parses but does not check ranges, so -1.5 is stored here. Refusing a negative is the
  // work of check_settings_texts, which has to run first where that matters.
  assign_settings_texts({"256", "3", false, "2", " 1e1 ", "-1.5", ""}, &endpoint, cfg);
  EXPECT_EQ(cfg.audio_device_index, Number::whole(-1));
  EXPECT_TRUE(cfg.audio_loopback);
  EXPECT_EQ(cfg.multiplier_override_secs, Number::real(2.0));
  EXPECT_EQ(cfg.tap_override_secs, Number::real(10.0));
  EXPECT_EQ(cfg.lock_override_secs, Number::real(-1.5));
  EXPECT_EQ(cfg.auto_lock_confidence, Number::real(0.0));

  // Nothing selected: the stored device stays.
  assign_settings_texts(settings_texts(cfg), nullptr, cfg);
  EXPECT_EQ(cfg.audio_device_name, "Out");
  EXPECT_EQ(cfg.audio_device_index, Number::whole(-1));
  EXPECT_TRUE(cfg.audio_loopback);
}

TEST(SettingsForm, TheLinkBoxShowsTheSettingAndSaveWritesItOnceItWasThereOrIsOn) {
  struct Case {
    // There are three states: an empty value means that the key is not in the file, which is
    // different from a stored false.
    std::optional<bool> before;
    bool checked;
    std::optional<bool> after;
  };
  // A key that is present is rewritten with the box even when the box is off, so unticking true
  // gives a stored false and does not remove the key.
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},  // the default stays out of the file
      {std::nullopt, true, true},
      {true, false, false},
      {false, false, false},
      {false, true, true},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.link_enabled = c.before;
    // Starting from the record's own texts keeps the other fields valid, so the box is the one
    // thing that varies.
    SettingsTexts t = settings_texts(cfg);
    EXPECT_EQ(t.link_enabled, c.before.value_or(false));
    t.link_enabled = c.checked;
    assign_settings_texts(t, nullptr, cfg);
    EXPECT_EQ(cfg.link_enabled, c.after) << c.before.value_or(false) << " " << c.checked;
  }
}

TEST(SettingsForm, PreciseClockBoxWritesTheKeyOnlyWhenItChangesTheClock) {
  struct Case {
    std::optional<std::string> before;
    bool checked;
    std::optional<std::string> after;
  };
  // The stored text changes only when the box disagrees with what that text already means. With
  // other stored and the box off, nothing is written; unticking precise writes standard and does
  // not drop the key.
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},  // the default stays out of the file
      {std::nullopt, true, "precise"},
      {"precise", false, "standard"},
      {"precise", true, "precise"},
      {"other", false, "other"},  // a text of the file's own, still the standard clock
      {"other", true, "precise"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.beat_clock = c.before;
    SettingsTexts t = settings_texts(cfg);
    // An empty optional compares unequal to a string, so an absent key expects an unticked box,
    // just as the text other does.
    EXPECT_EQ(t.precise_clock, c.before == "precise");
    t.precise_clock = c.checked;
    assign_settings_texts(t, nullptr, cfg);
    EXPECT_EQ(cfg.beat_clock, c.after) << c.before.value_or("-") << " " << c.checked;
  }
}

TEST(SettingsForm, TextsThatAreNotNumbersAreNamedAndLeaveTheirFields) {
  struct Case {
    SettingsTexts texts;
    std::vector<SettingsField> bad;
  };
  // These texts pass each check, so a reported field can come only from the text a case changes.
  const SettingsTexts good{"512", "5", false, "0", "4", "0", "0"};
  // A pointer to member lets a case name the one text it replaces. The change is made on a copy,
  // so cases do not affect one another.
  auto with = [&](std::string SettingsTexts::*field, const char* text) {
    SettingsTexts t = good;
    t.*field = text;
    return t;
  };
  // Buffer and smoothing take whole numbers and the buffer may not be empty. 1e999 is refused
  // because it lies beyond the range of a double, and inf, nan, hexadecimal, a unit suffix and a
  // decimal comma are refused too. The last row leaves a good TAP text among bad ones to show that
  // it is skipped and the rest keep form order.
  const Case cases[] = {
      {good, {}},
      {with(&SettingsTexts::buffer, "abc"), {SettingsField::kBuffer}},
      {with(&SettingsTexts::buffer, ""), {SettingsField::kBuffer}},
      {with(&SettingsTexts::smoothing, "1.5"), {SettingsField::kSmoothing}},
      {with(&SettingsTexts::mult_secs, "0x10"), {SettingsField::kMultSecs}},
      {with(&SettingsTexts::tap_secs, "4s"), {SettingsField::kTapSecs}},
      {with(&SettingsTexts::tap_secs, "  "), {SettingsField::kTapSecs}},  // blanks are not empty
      {with(&SettingsTexts::lock_secs, "1e999"), {SettingsField::kLockSecs}},
      {with(&SettingsTexts::conf_lock, "inf"), {SettingsField::kConfLock}},
      {{"x", "y", true, "1,5", "4", "nan", "53%"},
       {SettingsField::kBuffer, SettingsField::kSmoothing, SettingsField::kMultSecs,
        SettingsField::kLockSecs, SettingsField::kConfLock}},
  };
  for (const Case& c : cases) EXPECT_EQ(check_settings_texts(c.texts), c.bad);
  // Index 9 is the last row, the one with five bad texts; a row inserted before it needs this
  // index moved. Fields that share a reason are joined by commas and the reason is given once.
  EXPECT_EQ(settings_refusal_text(cases[9].texts, cases[9].bad),
            "Buffer, Smoothing, Multiplier override secs, LOCK override secs, Auto-lock "
            "confidence %: not a number");

  Config cfg;
  cfg.tap_override_secs = Number::whole(6);
  const Config before = cfg;
  // Only the unreadable text is skipped. TAP keeps its whole 6, while the multiplier's 0 in the
  // same call is still written as 0.0.
  assign_settings_texts(with(&SettingsTexts::tap_secs, "4s"), nullptr, cfg);
  EXPECT_EQ(cfg.tap_override_secs, before.tap_override_secs);
  EXPECT_EQ(cfg.multiplier_override_secs, Number::real(0.0));

  EXPECT_EQ(settings_field_name(SettingsField::kBuffer), "Buffer");
  EXPECT_EQ(settings_field_name(SettingsField::kSmoothing), "Smoothing");
  EXPECT_EQ(settings_field_name(SettingsField::kMultSecs), "Multiplier override secs");
  EXPECT_EQ(settings_field_name(SettingsField::kTapSecs), "TAP override secs");
  EXPECT_EQ(settings_field_name(SettingsField::kLockSecs), "LOCK override secs");
  EXPECT_EQ(settings_field_name(SettingsField::kConfLock), "Auto-lock confidence %");
}

TEST(SettingsForm, NegativeSecondsAndConfidencesOutside0To100AreRefusedAndSaidSo) {
  using F = SettingsField;
  const SettingsTexts good{"512", "5", false, "0", "4", "0", "0"};
  struct Case {
    std::string SettingsTexts::*field;
    const char* text;
    bool refused;
  };
  // Both ends of 0 to 100 are allowed, so 100 passes and 100.01 does not. Text -0 passes because
  // negative zero is not less than zero. The seconds have a lower limit, and even 1e9 is accepted.
  const Case cases[] = {
      {&SettingsTexts::mult_secs, "-1", true},     {&SettingsTexts::mult_secs, "-0.001", true},
      {&SettingsTexts::mult_secs, "-0", false},    {&SettingsTexts::mult_secs, "1e9", false},
      {&SettingsTexts::tap_secs, "-4", true},      {&SettingsTexts::tap_secs, "0", false},
      {&SettingsTexts::lock_secs, " -2.5 ", true}, {&SettingsTexts::lock_secs, "", false},
      {&SettingsTexts::conf_lock, "250", true},    {&SettingsTexts::conf_lock, "100.01", true},
      {&SettingsTexts::conf_lock, "-1", true},     {&SettingsTexts::conf_lock, "100", false},
      {&SettingsTexts::conf_lock, "0", false},     {&SettingsTexts::conf_lock, "53", false},
  };
  for (const Case& c : cases) {
    SettingsTexts t = good;
    // Member access binds more tightly than the pointer-to-member operator, so this reads c.field
    // first and then applies it to t.
    t.*c.field = c.text;
    EXPECT_EQ(check_settings_texts(t).size(), c.refused ? 1u : 0u) << c.text;
  }

  // The four bad texts are set out of form order on purpose; the check must still report them in
  // form order.
  SettingsTexts t = good;
  t.tap_secs = "-4";
  t.lock_secs = "soon";
  t.mult_secs = "-1";
  t.conf_lock = "250";
  const std::vector<SettingsField> bad = check_settings_texts(t);
  EXPECT_EQ(bad,
            (std::vector<SettingsField>{F::kMultSecs, F::kTapSecs, F::kLockSecs, F::kConfLock}));
  // The reason is worked out from the field's text: one that parses but is out of range gets the
  // range it has to meet, one that does not parse gets the general reason, and a good field gets
  // an empty text.
  EXPECT_EQ(settings_refusal(t, F::kMultSecs), "must be 0 or more");
  EXPECT_EQ(settings_refusal(t, F::kLockSecs), "not a number");
  EXPECT_EQ(settings_refusal(t, F::kConfLock), "must be from 0 to 100");
  EXPECT_EQ(settings_refusal(t, F::kBuffer), "");
  // Neighbouring fields with the same reason form one group, and groups are separated by
  // semicolons. Multiplier and TAP are both negative and share theirs.
  EXPECT_EQ(settings_refusal_text(t, bad),
            "Multiplier override secs, TAP override secs: must be 0 or more; LOCK override secs: "
            "not a number; Auto-lock confidence %: must be from 0 to 100");
}

// Taking JSON values and not doubles lets a test put a string or a null where a number belongs.
Object preset_params(Value min, Value max, Value prior, Value mul2, Value div2) {
  Object p;
  p.set("min_bpm", std::move(min));
  p.set("max_bpm", std::move(max));
  p.set("prior_bpm", std::move(prior));
  p.set("mul2_gate", std::move(mul2));
  p.set("div2_gate", std::move(div2));
  return p;
}

TEST(SettingsForm, SaveMakesTheEditorsPresetActiveWithItsNumbersAsFloatingPoint) {
  // Own mixes a whole number, a floating-point number, a string and a null, so one call covers
  // both the fields that are converted and those that must be left alone.
  Object working;
  working.set("Own", preset_params(Number::whole(70), Number::real(140.5), "fast", Value(),
                                   Number::whole(80)));
  working.set("Other", preset_params(Number::whole(1), Number::whole(2), Number::whole(3),
                                     Number::whole(4), Number::whole(5)));
  working.set("Broken", "not a map");

  Config cfg;
  // The map is stored as edited, malformed entries included; conversion to floating point concerns
  // the active fields only.
  assign_presets(working, "Own", cfg);
  EXPECT_EQ(cfg.presets, working);
  EXPECT_EQ(cfg.preset, "Own");
  EXPECT_EQ(cfg.min_bpm, Number::real(70.0));
  EXPECT_EQ(cfg.max_bpm, Number::real(140.5));
  EXPECT_EQ(cfg.prior_bpm, Number::real(120.0));  // a string: the field stays
  EXPECT_EQ(cfg.mul2_gate, Number::real(155.0));  // null: the field stays
  EXPECT_EQ(cfg.div2_gate, Number::real(80.0));

  // First means first inserted: in alphabetical order the fallback would be Broken.
  assign_presets(working, "Gone", cfg);  // not a key: the first one
  EXPECT_EQ(cfg.preset, "Own");

  Config broken;
  // A key whose value is not a map still counts as a key, so it becomes the active name, but it
  // has no numbers to give and the defaults stay.
  assign_presets(working, "Broken", broken);
  EXPECT_EQ(broken.preset, "Broken");
  EXPECT_EQ(broken.min_bpm, Number::real(60.0));

  Config empty;
  // With no presets there is no first entry to fall back on, so the name stays empty and the
  // numbers stay as they were.
  assign_presets(Object(), "", empty);
  EXPECT_TRUE(empty.presets.empty());
  EXPECT_EQ(empty.preset, "");
  EXPECT_EQ(empty.min_bpm, Number::real(60.0));
}

TEST(SettingsForm, CancelPutsBackEveryFieldTheWindowCanChange) {
  Config original;
  original.audio_device_index = Number::whole(1);
  original.audio_device_name = "Line";
  // The live record starts equal to the original and then gets other values field by field, so a
  // field the restore forgets shows up as a difference.
  Config live = original;
  live.audio_device_index = std::nullopt;
  live.audio_device_name = "Other";
  live.audio_loopback = true;
  live.autostart = true;
  live.link_enabled = true;
  live.beat_clock = "precise";
  live.buffer_size = Number::whole(128);
  live.smoothing = Number::whole(1);
  live.multiplier_override_secs = Number::real(1.0);
  live.tap_override_secs = Number::real(2.0);
  live.lock_override_secs = Number::real(3.0);
  live.auto_lock_confidence = Number::real(0.5);
  live.preset = "Latin";
  // Erasing an entry here, and emptying the targets below, checks that whole containers are put
  // back and not just the selected name.
  live.presets.erase("Auto");
  live.min_bpm = Number::real(1.0);
  live.max_bpm = Number::real(2.0);
  live.prior_bpm = Number::real(3.0);
  live.mul2_gate = Number::real(4.0);
  live.div2_gate = Number::real(5.0);
  live.targets.clear();
  live.hop_size = Number::whole(64);  // not the window's: stays

  restore_cancelled_fields(original, live);
  // The expected record is the original plus the changed hop size, so a restore that simply copied
  // the whole original would fail. Comparing JSON covers the remaining keys in one step, optional
  // ones included.
  Config expected = original;
  expected.hop_size = Number::whole(64);
  EXPECT_EQ(live.to_json(), expected.to_json());
}

}  // namespace
}  // namespace korvane
