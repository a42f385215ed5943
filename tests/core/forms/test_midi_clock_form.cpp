// The MIDI clock port setting: absent from the default file, kept through a load and a save when
// a file holds it, and the settings window's choices and what Save stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/forms/midi_clock_form.h"
#include "support/test_support.h"

namespace korvane {
namespace {

TEST(MidiClockPortSetting, IsAbsentFromTheDefaultFileAndKeptThroughALoadAndASave) {
  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  std::filesystem::create_directories(paths.cfg_dir);
  const std::string default_text = config_text(Config{});
  EXPECT_EQ(default_text.find("midi_clock_port"), std::string::npos);

  struct Case {
    const char* value;  // as the file holds it
    std::optional<std::string> loaded;
    bool kept;
  };
  const Case cases[] = {
      {"\"KORVANE\"", "KORVANE", true},
      {"\"\"", "", true},  // off, written by the window: stays in the file
      {"\"synth:midi_in\"", "synth:midi_in", true},
      {"7", std::nullopt, false},  // not a text: the clock is off and the key goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string member = std::string("\"midi_clock_port\": ") + c.value;
    test::write_file(paths.config_file, "{" + member + ", \"smoothing\": 8}");
    const Config cfg = load_config(paths);
    EXPECT_EQ(cfg.midi_clock_port, c.loaded);
    save_config(cfg, paths);
    const std::string saved = test::read_file(paths.config_file);
    EXPECT_EQ(saved.find(member) != std::string::npos, c.kept) << saved;
    EXPECT_EQ(config_text(load_config(paths)), saved);  // a second round changes nothing
  }
}

TEST(MidiClockPortSetting, TheBoxOffersOffOurPortTheListedPortsAndASavedAbsentOne) {
  const std::vector<std::string> ports = {"synth:midi_in", "KORVANE", "daw:clock_in"};
  const std::vector<MidiPortChoice> listed = {{"Off", ""},
                                              {"KORVANE (virtual port)", "KORVANE"},
                                              {"synth:midi_in", "synth:midi_in"},
                                              {"daw:clock_in", "daw:clock_in"}};
  struct Case {
    std::optional<std::string> saved;
    std::size_t shown;
    std::size_t count;
  };
  const Case cases[] = {
      {std::nullopt, 0, 4},   {"", 0, 4},        {"KORVANE", 1, 4},
      {"daw:clock_in", 3, 4}, {"gone:in", 4, 5},  // unplugged: still there to keep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved.value_or("(absent)"));
    const std::vector<MidiPortChoice> choices = midi_port_choices(ports, c.saved);
    ASSERT_EQ(choices.size(), c.count);
    EXPECT_EQ(std::vector<MidiPortChoice>(choices.begin(), choices.begin() + 4), listed);
    if (c.count == 5) {
      EXPECT_EQ(choices[4], (MidiPortChoice{"gone:in", "gone:in"}));
    }
    EXPECT_EQ(saved_midi_choice(choices, c.saved), c.shown);
  }
}

TEST(MidiClockPortSetting, SaveKeepsAnAbsentKeyAbsentWhileOffAndStoresEveryOtherChoice) {
  struct Case {
    std::optional<std::string> before;
    std::string chosen;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "KORVANE", "KORVANE"},
      {"KORVANE", "", ""},
      {"a:in", "b:in", "b:in"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.midi_clock_port = c.before;
    assign_midi_clock_port(c.chosen, cfg);
    EXPECT_EQ(cfg.midi_clock_port, c.after) << c.chosen;
  }
}

}  // namespace
}  // namespace korvane
