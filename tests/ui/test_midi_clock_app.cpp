// The controller's MIDI clock: opened at START on the configured port, driven by the window's
// metronome, stopped at STOP and kept across it; a port that cannot be opened is said in the
// status line and the run goes on. The settings window's " Sync " row lists the ports.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "core/sync/midi_clock_schedule.h"
#include "test_settings_window_fixture.h"

namespace korvane {
namespace {

using test::SettingsFixture;

// Keeps every byte the clock thread sends; read from the test's thread.
struct Recorded {
  std::array<std::uint8_t, 4096> bytes{};
  std::atomic<std::size_t> count{0};
  std::vector<std::uint8_t> taken() const {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0, n = count.load(); i < n; ++i) out.push_back(bytes[i]);
    return out;
  }
  int number_of(std::uint8_t b) const {
    int n = 0;
    for (std::uint8_t x : taken()) n += x == b;
    return n;
  }
};

class RecordingOutput final : public MidiOutput {
 public:
  explicit RecordingOutput(Recorded& r) : r_(r) {}
  void send(const std::uint8_t* bytes, std::size_t n) noexcept override {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = r_.count.load(std::memory_order_relaxed);
      if (at == r_.bytes.size()) return;
      r_.bytes[at] = bytes[i];
      r_.count.store(at + 1, std::memory_order_release);
    }
  }

 private:
  Recorded& r_;
};

// A tempo and a first beat, as the poll loop would hand them over.
void beat_at_120(KORVANEApp& app) {
  app.controller().tempo()._apply_bpm(120.0);
  app.controller().metronome()._phase_correct(steady_seconds() + 0.05);
}

TEST(MidiClockApp, TheClockFollowsTheRunFromStartToStopAndIsKeptUntilThePortSettingChanges) {
  SettingsFixture f;
  Recorded recorded;
  std::vector<std::string> opened;
  f.open_midi = [&](const std::string& port) {
    opened.push_back(port);
    return MidiOpenResult{std::make_unique<RecordingOutput>(recorded), {}};
  };
  KORVANEApp& app = f.open();
  app.config().midi_clock_port = "KORVANE";
  f.start_silent_run();
  ASSERT_NE(app.controller().midi_clock(), nullptr);
  const MidiClock* clock = app.controller().midi_clock();
  beat_at_120(app);
  ASSERT_TRUE(QTest::qWaitFor([&] { return recorded.number_of(MIDI_CLOCK_BYTE) > 30; }, 5000));
  app.controller().stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return recorded.number_of(MIDI_STOP_BYTE) == 1; }, 2000));
  const std::vector<std::uint8_t> first_run = recorded.taken();
  EXPECT_EQ(first_run.front(), MIDI_START_BYTE);
  EXPECT_EQ(first_run.back(), MIDI_STOP_BYTE);
  EXPECT_EQ(recorded.number_of(MIDI_START_BYTE), 1);

  // The same clock and port for the next run, which starts with a Start of its own.
  f.start_silent_run();
  EXPECT_EQ(app.controller().midi_clock(), clock);
  beat_at_120(app);
  EXPECT_TRUE(QTest::qWaitFor([&] { return recorded.number_of(MIDI_START_BYTE) == 2; }, 5000));
  app.controller().stop();

  // Another port: the clock is made anew on it at the next START; off: none.
  app.config().midi_clock_port = "synth:in";
  f.start_silent_run();
  app.controller().stop();
  app.config().midi_clock_port = "";
  f.start_silent_run();
  EXPECT_EQ(app.controller().midi_clock(), nullptr);
  app.controller().stop();
  EXPECT_EQ(opened, (std::vector<std::string>{"KORVANE", "synth:in"}));
}

TEST(MidiClockApp, APortThatCannotOpenIsSaidInTheStatusLineAndTheRunGoesOn) {
  SettingsFixture f;
  int attempts = 0;
  f.open_midi = [&](const std::string&) {
    ++attempts;
    return MidiOpenResult{nullptr, "JACK MIDI has no port \u201cgone:in\u201d"};
  };
  KORVANEApp& app = f.open();
  app.config().midi_clock_port = "gone:in";
  f.start_silent_run();
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.controller().midi_clock(), nullptr);
  EXPECT_EQ(app.status_line().toStdString(),
            "MIDI clock off \u2014 JACK MIDI has no port \u201cgone:in\u201d");
  EXPECT_TRUE(
      app.controller().status_timer_pending());  // transient: back to the run's text after 3 s
  beat_at_120(app);
  QTest::qWait(600);  // ticks, and no second report or attempt
  EXPECT_TRUE(app.running());
  EXPECT_EQ(attempts, 1);
  app.controller().stop();
}

TEST(MidiClockApp, TheSyncRowListsOffOurPortThePortsAndASavedAbsentOneAndSaveStoresTheChoice) {
  struct Case {
    std::optional<std::string> saved;
    int pick;  // -1: leave the box as it opened
    std::vector<std::string> box;
    int shown;
    std::optional<std::string> after;
  };
  const std::vector<std::string> ports = {"synth:midi_in"};
  const Case cases[] = {
      {std::nullopt, -1, {"Off", "KORVANE (virtual port)", "synth:midi_in"}, 0, std::nullopt},
      {std::nullopt, 1, {"Off", "KORVANE (virtual port)", "synth:midi_in"}, 0, "KORVANE"},
      {"gone:in", -1, {"Off", "KORVANE (virtual port)", "synth:midi_in", "gone:in"}, 3, "gone:in"},
      {"KORVANE", 0, {"Off", "KORVANE (virtual port)", "synth:midi_in"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved.value_or("(absent)") + " pick " + std::to_string(c.pick));
    SettingsFixture f;
    f.list_midi_ports = [&] { return ports; };
    KORVANEApp& app = f.open();
    app.config().midi_clock_port = c.saved;
    SettingsWindow* w = f.press_settings();
    ASSERT_NE(w, nullptr);
    std::vector<std::string> box;
    for (int i = 0; i < w->_midi_port_cb->count(); ++i) {
      box.push_back(w->_midi_port_cb->itemText(i).toStdString());
    }
    EXPECT_EQ(box, c.box);
    EXPECT_EQ(w->_midi_port_cb->currentIndex(), c.shown);
    if (c.pick >= 0) w->_midi_port_cb->setCurrentIndex(c.pick);
    w->_save_btn->click();
    EXPECT_EQ(app.config().midi_clock_port, c.after);
    EXPECT_EQ(load_config(f.paths).midi_clock_port, c.after);
    EXPECT_EQ(f.file_text().find("midi_clock_port") != std::string::npos, c.after.has_value());
  }
}

}  // namespace
}  // namespace korvane
