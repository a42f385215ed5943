// A target's row texts, its editor's fill, title, check and write: defaults for what a record
// lacks, the texts OK refuses, and records whose other keys and key order survive an edit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/forms/target_form.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using json::Number;
using json::Object;
using json::Value;

// What the form shows when a record gives it nothing usable. The values run from the name to the
// upper bound; the latency, time tag, beat value, pulse length, state and confidence members are
// not listed and take their own defaults.
const TargetFormTexts NEW_TARGET_FORM{"",   "udp", "127.0.0.1", "8000", "/bpm", "/beat", "/resync",
                                      true, true,  true,        false,  "20.0", "500.0"};

// Walking the object yields keys in their stored order, which lets a test pin where a key stands
// as well as whether it exists.
std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> k;
  for (const auto& [key, value] : o) k.push_back(key);
  return k;
}

// The members keep the order they are given in, which the tests on key order depend on.
Object record(std::vector<Object::Member> members) {
  return Object::from_members(std::move(members));
}

// The row is more literal than the editor: a missing IP shows as nothing before the colon, giving
// :8000, while the editor fills in 127.0.0.1. A numeric name shows as its digits here, but the
// editor treats it as missing.
TEST(TargetForm, RowTextsTakeDefaultsAndShowOtherKindsAsTheirJsonText) {
  struct Case {
    const char* what;
    Object record;
    TargetRowTexts texts;
    bool dot;
  };
  // A port of 9001.0 is shown as 9001, while the string 9000 is not taken for a number and gives
  // way to 8000. The protocol is shown in capitals, but the dot needs the exact text tcp, so Tcp
  // reads TCP and gets no dot.
  const Case cases[] = {
      {"a new record", OscTarget::defaults(), {"\u2014", "127.0.0.1:8000", "UDP"}, false},
      {"an empty record", Object(), {"\u2014", ":8000", "UDP"}, false},
      {"a tcp target",
       record({{"name", " Deck "},
               {"ip", "10.0.0.2"},
               {"port", Number::whole(9000)},
               {"protocol", "tcp"}}),
       {" Deck ", "10.0.0.2:9000", "TCP"},
       true},
      {"numbers where texts belong",
       record({{"name", Number::whole(5)},
               {"ip", Number::real(1.5)},
               {"port", Number::real(9001.0)},
               {"protocol", "Tcp"}}),
       {"5", "1.5:9001", "TCP"},
       false},
      {"a port that is not a number",
       record({{"ip", "h"}, {"port", "9000"}}),
       {"\u2014", "h:8000", "UDP"},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_row_texts(c.record), c.texts) << c.what;
    EXPECT_EQ(target_row_has_dot(c.record), c.dot) << c.what;
  }
}

TEST(TargetForm, TheFormShowsTheRecordWithDefaultsForMissingOrMistypedValues) {
  EXPECT_EQ(target_form_texts(OscTarget::defaults()), NEW_TARGET_FORM);
  EXPECT_EQ(target_form_texts(Object()), NEW_TARGET_FORM);
  // Nothing is converted between kinds: the string 9000 is not read as a port, yes is not read as
  // true, and neither is the number 1. A null counts as a wrong kind too, so the resync path falls
  // back to its default.
  EXPECT_EQ(target_form_texts(record({{"name", Number::whole(3)},
                                      {"port", "9000"},
                                      {"send_bpm", "yes"},
                                      {"bpm_normalize", Number::whole(1)},
                                      {"bpm_norm_min", "low"},
                                      {"resync_path", Value()}})),
            NEW_TARGET_FORM);

  // An empty BPM path is a stored text and stays empty, unlike a missing one, which would show
  // /bpm. The port drops its decimals, while the bounds gain one, so a whole 30 is shown as 30.0.
  const Object stored = record({{"name", " Deck "},
                                {"protocol", "tcp"},
                                {"port", Number::real(9000.0)},
                                {"bpm_path", ""},
                                {"send_beat", false},
                                {"bpm_normalize", true},
                                {"bpm_norm_min", Number::whole(30)},
                                {"bpm_norm_max", Number::real(1e16)}});
  TargetFormTexts expected = NEW_TARGET_FORM;
  expected.name = " Deck ";
  expected.protocol = "tcp";
  expected.port = "9000";
  expected.bpm_path = "";
  expected.send_beat = false;
  expected.bpm_normalize = true;
  expected.bpm_norm_min = "30.0";
  expected.bpm_norm_max = "1e+16";
  EXPECT_EQ(target_form_texts(stored), expected);
}

TEST(TargetForm, TitleNamesTheTrimmedNameOrANewTarget) {
  EXPECT_EQ(target_dialog_title(OscTarget::defaults()), "Target \u2014 New Target");
  // The two bytes are a no-break space in UTF-8. Trimming has to cover such blanks, or a name that
  // looks empty would be shown as a name.
  EXPECT_EQ(target_dialog_title(record({{"name", " \xc2\xa0 "}})), "Target \u2014 New Target");
  EXPECT_EQ(target_dialog_title(record({{"name", "  Deck 2\t"}})), "Target \u2014 Deck 2");
}

TEST(TargetForm, OkRefusesABadPortAndAnEmptyOrEndlessRangeWhileNormalising) {
  struct Case {
    const char* port;
    bool normalize;
    const char* min;
    const char* max;
    std::vector<TargetField> bad;
  };
  using F = TargetField;
  // An empty or blank port passes because OK writes 8000 for it. Otherwise it must be a whole
  // number from 1 to 65535: a plus sign and leading zeros are fine, decimals and exponents are
  // not, and the twenty-digit number, too large for 64 bits, must be refused and not wrap round.
  // Bounds are compared as numbers, so 100 and 100.0 are equal, and both fields are marked because
  // neither is wrong by itself.
  const Case cases[] = {
      {"8000", false, "20.0", "500.0", {}},
      {"", false, "20.0", "500.0", {}},
      {"  ", false, "20.0", "500.0", {}},
      {"1", false, "", "", {}},
      {"65535", false, "abc", "inf", {}},  // bounds are not checked while unticked
      {" +80 ", false, "20", "500", {}},
      {"0080", false, "20", "500", {}},
      {"0", false, "20", "500", {F::kPort}},
      {"65536", false, "20", "500", {F::kPort}},
      {"-1", false, "20", "500", {F::kPort}},
      {"12a", false, "20", "500", {F::kPort}},
      {"1e3", false, "20", "500", {F::kPort}},
      {"80.0", false, "20", "500", {F::kPort}},
      {"99999999999999999999", false, "20", "500", {F::kPort}},
      {"8000", true, "30", "300", {}},
      {"8000", true, "500", "20", {}},  // a downward range is a range
      {"8000", true, "", "300", {F::kNormMin}},
      {"8000", true, "30", "abc", {F::kNormMax}},
      {"8000", true, "-inf", "nan", {F::kNormMin, F::kNormMax}},
      {"8000", true, "1e999", "300", {F::kNormMin}},
      {"8000", true, "100", " 100.0 ", {F::kNormMin, F::kNormMax}},
      {"x", true, "1", "1", {F::kPort, F::kNormMin, F::kNormMax}},
  };
  for (const Case& c : cases) {
    TargetFormTexts t = NEW_TARGET_FORM;
    t.port = c.port;
    t.bpm_normalize = c.normalize;
    t.bpm_norm_min = c.min;
    t.bpm_norm_max = c.max;
    EXPECT_EQ(check_target_form(t), c.bad) << c.port << " " << c.min << " " << c.max;
  }
}

TEST(TargetForm, OkWritesTrimmedTextsAndDefaultsForEmptyPortResyncAndBadBounds) {
  // The port and resync path start away from their defaults, so the test can tell a default that
  // was written from an old value that was left in place.
  Object r = OscTarget::defaults();
  r.set("port", Number::whole(9000));
  r.set("resync_path", "/sync");
  TargetFormTexts t = target_form_texts(r);
  // The three bytes at the end are an ideographic space in UTF-8, which must be trimmed like an
  // ordinary one.
  t.name = "  Deck \xe3\x80\x80";
  t.protocol = "tcp";
  t.ip = " 10.0.0.2 ";
  t.port = "";
  // A blank BPM or beat path is stored empty, which turns that message off, whereas a blank resync
  // path is stored as /resync.
  t.bpm_path = "  ";
  t.beat_path = "";
  t.resync_path = " ";
  t.send_resync = false;
  // Normalising is off, so the check lets these bounds through. The write then replaces them with
  // 20.0 and 500.0, and no unreadable text reaches the record.
  t.bpm_norm_min = "low";
  t.bpm_norm_max = "";
  // Writing expects texts that the check has accepted, so the test stops here if they were
  // refused.
  ASSERT_TRUE(check_target_form(t).empty());
  write_target_form(t, r);

  // Building the expectation from the default record also shows that the write adds no optional
  // key, such as the latency, that the record did not have.
  Object expected = OscTarget::defaults();
  expected.set("name", "Deck");
  expected.set("protocol", "tcp");
  expected.set("ip", "10.0.0.2");
  expected.set("port", Number::whole(8000));
  expected.set("bpm_path", "");
  expected.set("beat_path", "");
  expected.set("resync_path", "/resync");
  expected.set("send_resync", false);
  EXPECT_EQ(r, expected);
  EXPECT_TRUE(target_row_has_dot(r));

  // The leading zero does not make the port octal: +0900 is stored as 900.
  t.port = " +0900 ";
  t.bpm_normalize = true;
  t.bpm_norm_min = " 30 ";
  // With normalising on, the bounds are checked and then used. Text 3e2 is stored as 300.0, and 30
  // becomes floating point as well.
  t.bpm_norm_max = "3e2";
  t.name = "   ";
  ASSERT_TRUE(check_target_form(t).empty());
  write_target_form(t, r);
  EXPECT_EQ(*r.find("port"), Value(Number::whole(900)));
  EXPECT_EQ(*r.find("bpm_normalize"), Value(true));
  EXPECT_EQ(*r.find("bpm_norm_min"), Value(Number::real(30.0)));
  EXPECT_EQ(*r.find("bpm_norm_max"), Value(Number::real(300.0)));
  // A name of blanks is trimmed to an empty text, which the row shows as a dash.
  EXPECT_EQ(target_row_texts(r).name, "\u2014");
}

TEST(TargetForm, OkKeepsUnknownKeysEnabledAndTheKeyOrderAndAppendsMissingKeys) {
  // The record mixes keys the form edits with ones it does not show, in an unusual order, and
  // lacks most of the form's keys.
  Object r = record({{"zeta", Number::whole(1)},
                     {"port", Number::whole(9000)},
                     {"enabled", false},
                     {"custom", record({{"x", true}})},
                     {"name", "A"}});
  write_target_form(target_form_texts(r), r);
  // The five stored keys keep their places, and the eleven missing ones follow in a fixed order.
  // Rebuilding the record from the form would reorder the settings file and lose zeta and custom.
  EXPECT_EQ(keys(r), (std::vector<std::string>{
                         "zeta", "port", "enabled", "custom", "name", "protocol", "ip", "bpm_path",
                         "beat_path", "resync_path", "send_bpm", "send_beat", "send_resync",
                         "bpm_normalize", "bpm_norm_min", "bpm_norm_max"}));
  EXPECT_EQ(*r.find("zeta"), Value(Number::whole(1)));
  EXPECT_EQ(*r.find("enabled"), Value(false));
  EXPECT_EQ(*r.find("custom"), Value(record({{"x", true}})));
  EXPECT_EQ(*r.find("port"), Value(Number::whole(9000)));
  EXPECT_EQ(*r.find("ip"), Value("127.0.0.1"));

  // A default record written back from its own form is unchanged.
  Object fresh = OscTarget::defaults();
  // Opening the editor and pressing OK without a change must not alter a default record, neither
  // its values nor its set of keys.
  write_target_form(target_form_texts(fresh), fresh);
  EXPECT_EQ(fresh, OscTarget::defaults());
}

// The two beat-timing keys are absent from the default record: a record that never had them keeps
// not having them through an OK, and one that has them keeps them, even at their defaults.
TEST(TargetForm, LatencyAndTimeTagAreShownAndWrittenOnlyWhereTheRecordHasThemOrTheyChange) {
  // A default value is null, which serves here as the sign for a key that is not in the record.
  const Value ABSENT;
  struct Case {
    const char* what;
    Object record;
    const char* shown_latency;
    bool shown_timetag;
    const char* typed_latency;  // nullptr: left as shown
    // Empty leaves the box as shown; true or false sets it.
    std::optional<bool> ticked;
    Value latency;  // null: absent after OK
    Value timetag;
  };
  // A key is written when the record already has it or when the value differs from the default.
  // Thus -0.0 equals 0 and adds nothing to an empty record, while 0 typed over a stored 30 is
  // written. The typed form sets the kind: 30 is stored whole and -12.5 as floating point.
  // Mistyped values are replaced by the defaults on OK because their keys exist.
  const Case cases[] = {
      {"never had them", OscTarget::defaults(), "0", false, nullptr, {}, ABSENT, ABSENT},
      {"zero typed as a decimal", Object(), "0", false, " -0.0 ", {}, ABSENT, ABSENT},
      {"a whole lead", Object(), "0", false, " 30 ", {}, Number::whole(30), ABSENT},
      {"a delay and time tags", Object(), "0", false, "-12.5", true, Number::real(-12.5), true},
      {"kept at the defaults", record({{"latency_ms", Number::whole(30)}, {"timetag", true}}), "30",
       true, "0", false, Number::whole(0), false},
      {"a decimal lead kept as it is",
       record({{"latency_ms", Number::real(30.0)}}),
       "30.0",
       false,
       nullptr,
       {},
       Number::real(30.0),
       ABSENT},
      {"mistyped values shown as the defaults",
       record({{"latency_ms", "fast"}, {"timetag", Number::whole(1)}}),
       "0",
       false,
       nullptr,
       {},
       Number::whole(0),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The edit works on a copy, so the table's own record stays as written.
    Object r = c.record;
    TargetFormTexts t = target_form_texts(r);
    EXPECT_EQ(t.latency_ms, c.shown_latency);
    EXPECT_EQ(t.timetag, c.shown_timetag);
    if (c.typed_latency) t.latency_ms = c.typed_latency;
    if (c.ticked) t.timetag = *c.ticked;
    ASSERT_TRUE(check_target_form(t).empty());
    write_target_form(t, r);
    const Value* latency = r.find(OscTarget::LATENCY_MS);
    const Value* timetag = r.find(OscTarget::TIMETAG);
    // Looking up a key that is missing yields a null pointer, which is turned into the null value
    // so that both outcomes can be compared in one line.
    EXPECT_EQ(latency ? *latency : ABSENT, c.latency);
    EXPECT_EQ(timetag ? *timetag : ABSENT, c.timetag);
  }
}

TEST(TargetForm, OkRefusesALatencyThatIsNotAFiniteNumber) {
  // Unlike the port, the latency has no default for an empty text, so a cleared field is refused.
  for (const char* bad : {"", "  ", "abc", "30ms", "1e999", "inf", "-inf", "nan", "3,5"}) {
    TargetFormTexts t = NEW_TARGET_FORM;
    t.latency_ms = bad;
    EXPECT_EQ(check_target_form(t), std::vector<TargetField>{TargetField::kLatency}) << bad;
  }
  // Negative numbers are accepted here: they stand for a delay, positive ones for a lead.
  for (const char* good : {"0", "-40", " 2.5 ", "+15", "1e2"}) {
    TargetFormTexts t = NEW_TARGET_FORM;
    t.latency_ms = good;
    EXPECT_TRUE(check_target_form(t).empty()) << good;
  }
  // In form order, after the normalisation bounds.
  TargetFormTexts t = NEW_TARGET_FORM;
  t.port = "0";
  t.bpm_normalize = true;
  // Only the upper bound is bad, so the lower one is not reported; equal bounds are what would
  // mark both.
  t.bpm_norm_max = "x";
  t.latency_ms = "x";
  EXPECT_EQ(
      check_target_form(t),
      (std::vector<TargetField>{TargetField::kPort, TargetField::kNormMax, TargetField::kLatency}));
}

// The default settings file with `keys` added to its one target, after its last key; their "\n"
// become the file's line breaks (CR LF on Windows).
std::string default_file_with(const std::string& keys) {
  // The keys go in directly after this value, the last one in the default target, so the text
  // passed in has to begin with a comma.
  const std::string last = "\"bpm_norm_max\": 500.0";
  std::string text = config_text(Config{});
  // The line ending is taken from the generated text and not from the platform, so the expected
  // file can be compared byte for byte.
  const bool crlf = text.find("\r\n") != std::string::npos;
  std::string lines;
  for (const char ch : keys) lines += ch == '\n' && crlf ? std::string("\r\n") : std::string(1, ch);
  const std::size_t at = text.find(last);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is only
  // recorded here and the next line guards the insert. Without that guard the not-found position
  // plus the length would wrap round to a wrong place.
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.insert(at + last.size(), lines);
  return text;
}

// A settings file written with `text` and loaded; saved() writes it back and reads it.
struct StoredSettings {
  // The directory must be declared before the paths, because members are initialised in
  // declaration order and the paths are built from it.
  test::TempDir home;
  ConfigPaths paths = config_paths_for_home(home.path());
  Config cfg;
  explicit StoredSettings(const std::string& text) {
    // The folder has to exist before the file can be written into it, and the file before it can
    // be loaded.
    std::filesystem::create_directories(paths.cfg_dir);
    test::write_file(paths.config_file, text);
    cfg = load_config(paths);
  }
  // Each call overwrites the same file with the record as it is now, so a test can save, edit the
  // record and save again.
  std::string saved() {
    save_config(cfg, paths);
    return test::read_file(paths.config_file);
  }
};

// The settings file keeps both keys where they stand through a load and a save, and an edit
// changes their values in place; the default file has neither.
TEST(TargetForm, LatencyAndTimeTagSurviveTheSettingsFileAndAnEdit) {
  const std::string default_text = config_text(Config{});
  ASSERT_EQ(default_text.find("latency_ms"), std::string::npos);
  ASSERT_EQ(default_text.find("timetag"), std::string::npos);
  const std::string stored =
      default_file_with(",\n      \"latency_ms\": 30,\n      \"timetag\": true");

  StoredSettings file(stored);
  // The load and save must give back the same bytes, which covers key order, number kinds and line
  // endings at once.
  EXPECT_EQ(file.saved(), stored);
  ASSERT_EQ(file.cfg.targets.size(), 1u);
  // This is a reference into the loaded settings, so the edit below is what the next save writes.
  // A copy would leave the file unchanged.
  Object& target = file.cfg.targets[0].as_object();
  TargetFormTexts t = target_form_texts(target);
  EXPECT_EQ(t.latency_ms, "30");
  EXPECT_TRUE(t.timetag);
  t.latency_ms = "-12.5";
  t.timetag = false;
  write_target_form(t, target);
  // False is the default for the time tag, yet it is written because the key was already there.
  EXPECT_EQ(file.saved(),
            default_file_with(",\n      \"latency_ms\": -12.5,\n      \"timetag\": false"));
}

// What /beat carries and the pulse length are absent from the default record too: kept out of
// a record that never had them unless chosen, kept where the record has them; a stored value the
// sender does not know is shown (and written back) as the "one" it reads.
TEST(TargetForm, BeatValueAndPulseLengthAreShownCheckedAndWrittenOnlyWhereChosenOrStored) {
  const Value ABSENT;
  struct Case {
    const char* what;
    Object record;
    const char* shown_value;
    const char* shown_pulse;
    const char* chosen;  // nullptr: left as shown
    const char* typed_pulse;
    Value value;  // null: absent after OK
    Value pulse;
  };
  // The length is written only for a pulse, and then only if it differs from 50 or the key is
  // stored: 50 adds no key, 80 is stored whole and 12.5 as floating point. Names are matched
  // exactly, so Pulse with a capital is unknown and shows as one. In that row both keys exist, so
  // OK replaces the odd values with one and 50.
  const Case cases[] = {
      {"never had them", OscTarget::defaults(), "one", "50", nullptr, nullptr, ABSENT, ABSENT},
      {"bar beat chosen", Object(), "one", "50", "bar_beat", nullptr, "bar_beat", ABSENT},
      {"pulse at its default length", Object(), "one", "50", "pulse", " 50 ", "pulse", ABSENT},
      {"pulse of 80 ms", Object(), "one", "50", "pulse", "80", "pulse", Number::whole(80)},
      {"pulse of 12.5 ms", Object(), "one", "50", "pulse", "12.5", "pulse", Number::real(12.5)},
      {"kept at the defaults", record({{"beat_value", "pulse"}, {"pulse_ms", Number::whole(30)}}),
       "pulse", "30", "one", "50", "one", Number::whole(50)},
      {"unknown value shown as one", record({{"beat_value", "Pulse"}, {"pulse_ms", "long"}}), "one",
       "50", nullptr, nullptr, "one", Number::whole(50)},
      // Closed while the value is not a pulse: what it holds is not checked, nor written.
      {"a bad length while not a pulse", Object(), "one", "50", "bar_beat", "x", "bar_beat",
       ABSENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Object r = c.record;
    TargetFormTexts t = target_form_texts(r);
    EXPECT_EQ(t.beat_value, c.shown_value);
    EXPECT_EQ(t.pulse_ms, c.shown_pulse);
    if (c.chosen) t.beat_value = c.chosen;
    if (c.typed_pulse) t.pulse_ms = c.typed_pulse;
    ASSERT_TRUE(check_target_form(t).empty());
    write_target_form(t, r);
    const Value* value = r.find(OscTarget::BEAT_VALUE);
    const Value* pulse = r.find(OscTarget::PULSE_MS);
    EXPECT_EQ(value ? *value : ABSENT, c.value);
    EXPECT_EQ(pulse ? *pulse : ABSENT, c.pulse);
  }
  // A pulse needs a length above zero, so 0 is refused along with negative, endless and unreadable
  // texts. Empty is refused too, although 50 is the default.
  for (const char* bad : {"", "0", "-5", "abc", "inf", "1e999", "20ms"}) {
    TargetFormTexts t = NEW_TARGET_FORM;
    t.beat_value = "pulse";
    t.pulse_ms = bad;
    EXPECT_EQ(check_target_form(t), std::vector<TargetField>{TargetField::kPulseMs}) << bad;
  }
  // The settings file keeps both where they stand, and the default file has neither.
  const std::string default_text = config_text(Config{});
  ASSERT_EQ(default_text.find("beat_value"), std::string::npos);
  const std::string stored =
      default_file_with(",\n      \"beat_value\": \"pulse\",\n      \"pulse_ms\": 40");
  // There is no edit here: loading and saving alone must leave the two keys and their values as
  // they stand.
  StoredSettings file(stored);
  EXPECT_EQ(file.saved(), stored);
}

// The state and confidence addresses are absent from the default record too: shown empty, written
// only where the record has them or one is typed, trimmed; "" keeps a key that was there, off.
TEST(TargetForm, StateAndConfPathsAreShownAndWrittenOnlyWhereTheRecordHasThemOrOneIsTyped) {
  const Value ABSENT;
  struct Case {
    const char* what;
    Object record;
    const char* shown_state;
    const char* shown_conf;
    const char* typed_state;  // nullptr: left as shown
    const char* typed_conf;
    Value state;  // null: absent after OK
    Value conf;
  };
  // A typed text is trimmed before it is compared with the empty default, so two spaces add no
  // key. Clearing a stored /s leaves the key with an empty text. The number 3 is shown as empty
  // and, since its key exists, is written back as an empty text.
  const Case cases[] = {
      {"never had them", OscTarget::defaults(), "", "", nullptr, nullptr, ABSENT, ABSENT},
      {"spaces only", Object(), "", "", "  ", nullptr, ABSENT, ABSENT},
      {"both typed", Object(), "", "", " /korvane/state ", "/korvane/conf", "/korvane/state",
       "/korvane/conf"},
      {"kept as stored", record({{"state_path", "/s"}, {"conf_path", "/c"}}), "/s", "/c", nullptr,
       nullptr, "/s", "/c"},
      {"cleared, kept off", record({{"state_path", "/s"}}), "/s", "", "", nullptr, "", ABSENT},
      {"mistyped shown empty", record({{"conf_path", Number::whole(3)}}), "", "", nullptr, nullptr,
       ABSENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Object r = c.record;
    TargetFormTexts t = target_form_texts(r);
    EXPECT_EQ(t.state_path, c.shown_state);
    EXPECT_EQ(t.conf_path, c.shown_conf);
    // An empty typed text is still a non-null pointer, so it clears the field, while a null
    // pointer leaves what the record showed.
    if (c.typed_state) t.state_path = c.typed_state;
    if (c.typed_conf) t.conf_path = c.typed_conf;
    ASSERT_TRUE(check_target_form(t).empty());
    write_target_form(t, r);
    const Value* state = r.find(OscTarget::STATE_PATH);
    const Value* conf = r.find(OscTarget::CONF_PATH);
    EXPECT_EQ(state ? *state : ABSENT, c.state);
    EXPECT_EQ(conf ? *conf : ABSENT, c.conf);
  }
}

TEST(TargetForm, OkRefusesStateAndConfPathsThatAreNotOscAddresses) {
  // An address must start with a slash and have no empty part, which rules out a lone slash, a
  // doubled one and one at the end. Spaces, control characters and letters beyond ASCII are
  // refused, as are the characters OSC reserves for patterns, such as the star, question mark,
  // brackets and braces. Both fields get the same text to show that they follow the same rule.
  for (const char* bad : {"state", "/", "/a b", "/a//b", "/a/", "/st*", "/s?", "/[ab]", "/{a,b}",
                          "/#1", "/a\tb", "/caf\xc3\xa9", "//s"}) {
    TargetFormTexts t = NEW_TARGET_FORM;
    t.state_path = bad;
    t.conf_path = bad;
    EXPECT_EQ(check_target_form(t),
              (std::vector<TargetField>{TargetField::kStatePath, TargetField::kConfPath}))
        << bad;
  }
  // Empty or blank means off and passes. The last text gathers punctuation that OSC does not
  // reserve, so a stricter check would fail here.
  for (const char* good :
       {"", " ", "/s", " /korvane/state ", "/a-b_c.d/1", "/x~!$%&'()+-.:;<=>@^|"}) {
    TargetFormTexts t = NEW_TARGET_FORM;
    t.state_path = good;
    t.conf_path = good;
    EXPECT_TRUE(check_target_form(t).empty()) << good;
  }
  // In form order, after the latency.
  TargetFormTexts t = NEW_TARGET_FORM;
  t.latency_ms = "x";
  t.conf_path = "no";
  EXPECT_EQ(check_target_form(t),
            (std::vector<TargetField>{TargetField::kLatency, TargetField::kConfPath}));
}

TEST(TargetForm, OkRefusesAnIpThatIsNoAddressAndMessageAddressesThatAreNotOscAddresses) {
  using F = TargetField;
  struct Case {
    const char* ip;
    const char* bpm;
    const char* beat;
    const char* resync;
    std::vector<TargetField> bad;
  };
  const Case cases[] = {
      {"127.0.0.1", "/bpm", "/beat", "/resync", {}},
      {" 10.0.0.2 ", " /deck/1/tempo ", "", " ", {}},  // empty: off, or the resync default
      {"localhost", "/b", "/c", "/d", {}},
      {"::1", "/b", "/c", "/d", {}},
      {"", "/bpm", "/beat", "/resync", {F::kIp}},
      {"  ", "/bpm", "/beat", "/resync", {F::kIp}},
      {"desk.local", "/bpm", "/beat", "/resync", {}},
      {"my desk", "/bpm", "/beat", "/resync", {F::kIp}},
      {"127.1", "/bpm", "/beat", "/resync", {F::kIp}},
      {"300.1.1.1", "/bpm", "/beat", "/resync", {F::kIp}},
      {"127.0.0.1", "/my bpm", "/beat", "/resync", {F::kBpmPath}},
      {"127.0.0.1", "/bpm", "/beat#1", "/resync", {F::kBeatPath}},
      {"127.0.0.1", "/bpm", "/beat", "resync", {F::kResyncPath}},
      {"no..", "bpm", "/", "/a//b", {F::kIp, F::kBpmPath, F::kBeatPath, F::kResyncPath}},
  };
  for (const Case& c : cases) {
    TargetFormTexts t = NEW_TARGET_FORM;
    t.ip = c.ip;
    t.bpm_path = c.bpm;
    t.beat_path = c.beat;
    t.resync_path = c.resync;
    EXPECT_EQ(check_target_form(t), c.bad) << c.ip << " " << c.bpm << " " << c.beat;
  }
  // In form order: the IP, the port, then the addresses.
  TargetFormTexts t = NEW_TARGET_FORM;
  t.ip = "x y";
  t.port = "0";
  t.resync_path = "x";
  t.latency_ms = "x";
  EXPECT_EQ(check_target_form(t),
            (std::vector<TargetField>{F::kIp, F::kPort, F::kResyncPath, F::kLatency}));
}

// Both keys stay where they stand through a load, a save and an edit; the default file has
// neither.
TEST(TargetForm, StateAndConfPathsSurviveTheSettingsFileAndAnEdit) {
  const std::string default_text = config_text(Config{});
  ASSERT_EQ(default_text.find("state_path"), std::string::npos);
  ASSERT_EQ(default_text.find("conf_path"), std::string::npos);
  // The confidence path is stored as an empty text, which equals its default, to show that a key
  // already in the file is not dropped for that reason.
  const std::string stored =
      default_file_with(",\n      \"state_path\": \"/st\",\n      \"conf_path\": \"\"");

  StoredSettings file(stored);
  EXPECT_EQ(file.saved(), stored);
  ASSERT_EQ(file.cfg.targets.size(), 1u);
  Object& target = file.cfg.targets[0].as_object();
  TargetFormTexts t = target_form_texts(target);
  EXPECT_EQ(t.state_path, "/st");
  EXPECT_EQ(t.conf_path, "");
  // The edit clears one path and fills the other, so the save must change both values without
  // moving or removing either key.
  t.state_path = "";
  t.conf_path = "/korvane/conf";
  write_target_form(t, target);
  EXPECT_EQ(
      file.saved(),
      default_file_with(",\n      \"state_path\": \"\",\n      \"conf_path\": \"/korvane/conf\""));
}

}  // namespace
}  // namespace korvane
