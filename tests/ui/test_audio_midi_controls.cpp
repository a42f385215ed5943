// The operator's MIDI controller end to end on a private JACK server (dummy driver): a JACK MIDI
// client of this test, "pad" with its output "pad:out", plays the notes and CCs; the program's
// input connects to that port as the settings name it, and the poll pass hands each message to
// the command the buttons call. The settings window's Learn takes the next message of the port.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cerrno>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <RtMidi.h>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/forms/midi_controls_form.h"
#include "test_settings_window_fixture.h"

namespace korvane {
namespace {

using test::SettingsFixture;

const std::string PAD_PORT = "pad:out";

// A controller: a JACK MIDI output of this test's.
class Pad {
 public:
  Pad() : out_(RtMidi::UNIX_JACK, "pad") {
    out_.openVirtualPort("out");
    jack_status_t status{};
    probe_ = jack_client_open("pad-probe", JackNoStartServer, &status);
  }
  ~Pad() {
    if (probe_) jack_client_close(probe_);
  }
  Pad(const Pad&) = delete;
  Pad& operator=(const Pad&) = delete;

  void send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    std::vector<unsigned char> m{status, data1, data2};
    out_.sendMessage(&m);
  }
  // Whether something listens on the pad's output: the program's input connected to it.
  bool heard() const {
    if (!probe_) return false;
    jack_port_t* p = jack_port_by_name(probe_, PAD_PORT.c_str());
    return p && jack_port_connected(p) > 0;
  }
  // Connects the pad to the program's own input ("controls" of a client of its), once it is there.
  bool connect_to_ours() const {
    if (!probe_) return false;
    const std::string pattern = std::string(".*:") + MIDI_INPUT_PORT_NAME;
    return QTest::qWaitFor(
        [&] {
          const char** ports = jack_get_ports(probe_, pattern.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                              JackPortIsInput);
          if (!ports) return false;
          const int rc = jack_connect(probe_, PAD_PORT.c_str(), ports[0]);
          jack_free(ports);
          return rc == 0 || rc == EEXIST;
        },
        5000);
  }

 private:
  RtMidiOut out_;
  jack_client_t* probe_ = nullptr;
};

// The settings fixture on the real MIDI input (the controller's default opener), listing the
// real ports, and a run that START opens on the silent loopback.
struct RealControls : SettingsFixture {
  RealControls() { list_midi_in_ports = &list_midi_inputs; }
  KORVANEApp& open_with(const json::Object& controls) {
    loopback->endpoints = {{test::SILENT_ENDPOINT, true}};
    Config cfg;
    cfg.audio_loopback = true;
    cfg.audio_device_name = test::SILENT_ENDPOINT;
    cfg.audio_device_index = Number::whole(-1);
    cfg.midi_controls = controls;
    return open(cfg);
  }
};

json::Object trigger(const char* type, int channel, int number) {
  json::Object o;
  o.set("type", type);
  o.set("channel", Number::whole(channel));
  o.set("number", Number::whole(number));
  return o;
}

TEST(MidiControlsApp, PadsPressTheCommandsOfTheButtons) {
  test::PrivateAudioServer server;
  Pad pad;
  RealControls f;
  json::Object controls;
  controls.set("port", PAD_PORT);
  controls.set("tap", trigger("note", 1, 36));
  controls.set("start_stop", trigger("note", 1, 37));
  controls.set("lock", trigger("cc", 10, 20));
  KORVANEApp& app = f.open_with(controls);
  ASSERT_NE(app.controller().midi_input(), nullptr) << app.status_line().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pad.heard(); }, 5000));

  // START/STOP starts the run, as the button does.
  pad.send(0x90, 37, 100);
  pad.send(0x80, 37, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.running(); }, 3000));
  EXPECT_TRUE(app._btn_start->text().endsWith(QStringLiteral("STOP")));

  // Four taps over 1.5 s, the third 10 ms early: 120 BPM, the metronome's period half a second.
  // A message asks for a poll pass at once; JACK hands it over at the start of a period (5.8 ms
  // here, at either end), and the dummy driver's pacing wanders by a few ms more. The pad plays
  // on a thread of its own while the window runs.
  const std::array<int, 4> at_ms = {0, 500, 990, 1500};
  std::thread player([&pad, &at_ms] {
    const auto first = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (int ms : at_ms) {
      std::this_thread::sleep_until(first + std::chrono::milliseconds(ms));
      pad.send(0x90, 36, 110);
      pad.send(0x80, 36, 0);  // the release presses nothing
    }
  });
  const TempoControl& tempo = app.controller().tempo();
  const bool tapped = QTest::qWaitFor([&] { return tempo.tap_times().size() == 4; }, 4000);
  player.join();
  ASSERT_TRUE(tapped);
  EXPECT_NEAR(tempo.metro_period_secs(), 0.5, 0.006);
  EXPECT_NEAR(std::stod(app.controller().snapshot().bpm_text), 120.0, 1.5);

  // LOCK on a CC button of channel 10 (127, then 0): one press per push.
  EXPECT_FALSE(app.controller().tempo().bpm_locked());
  pad.send(0xB9, 20, 127);
  pad.send(0xB9, 20, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.controller().tempo().bpm_locked(); }, 3000));
  pad.send(0xB9, 20, 127);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app.controller().tempo().bpm_locked(); }, 3000));
  pad.send(0xB8, 20, 0);  // channel 9: not LOCK's
  pad.send(0xB8, 20, 127);
  QTest::qWait(200);
  EXPECT_FALSE(app.controller().tempo().bpm_locked());

  // START/STOP again: stopped.
  pad.send(0x90, 37, 100);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app.running(); }, 3000));
  EXPECT_TRUE(app._btn_start->text().endsWith(QStringLiteral("START")));
}

TEST(MidiControlsApp, LearnTakesTheNextPadOfThePortEscapeEndsItAndSaveWritesTheMapping) {
  test::PrivateAudioServer server;
  Pad pad;
  RealControls f;
  json::Object controls;
  controls.set("port", "");
  controls.set("lock", trigger("note", 1, 36));
  KORVANEApp& app = f.open_with(controls);
  EXPECT_EQ(app.controller().midi_input(), nullptr);
  SettingsWindow* w = f.press_settings();
  ASSERT_NE(w, nullptr);
  const int tap = static_cast<int>(MidiAction::kTap);
  const int lock = static_cast<int>(MidiAction::kLock);
  EXPECT_EQ(w->_control_lbl[lock]->text(), QStringLiteral("Note 36 ch 1"));
  EXPECT_FALSE(w->_learn_btn[tap]->isEnabled());  // no port chosen yet
  const int pad_choice = w->_controls_port_cb->findText(QString::fromStdString(PAD_PORT));
  ASSERT_GE(pad_choice, 0);
  w->_controls_port_cb->setCurrentIndex(pad_choice);
  ASSERT_TRUE(w->_learn_btn[tap]->isEnabled());

  // Learn, then the pad: its note fills TAP's mapping; its release changes nothing.
  w->_learn_btn[tap]->click();
  EXPECT_EQ(w->_learn_btn[tap]->text(), QStringLiteral("Press a pad\u2026"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return pad.heard(); }, 5000));
  pad.send(0x80, 40, 0);
  pad.send(0x91, 40, 90);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return w->_control_lbl[tap]->text() == QStringLiteral("Note 40 ch 2"); }, 3000))
      << w->_control_lbl[tap]->text().toStdString();
  EXPECT_EQ(w->_learn_btn[tap]->text(), QStringLiteral("Learn"));
  EXPECT_FALSE(app.controller().tempo().tap_times().size() > 0);  // learnt, not tapped

  // Learn for LOCK, then Escape or Learn again: the window stays, the wait ends, LOCK keeps its
  // note and a pad changes nothing.
  const std::function<void()> ends[] = {[&] { QTest::keyClick(w, Qt::Key_Escape); },
                                         [&] { w->_learn_btn[lock]->click(); }};
  for (const auto& end : ends) {
    w->_learn_btn[lock]->click();
    ASSERT_EQ(w->_learn_btn[lock]->text(), QStringLiteral("Press a pad\u2026"));
    end();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->_learn_btn[lock]->text(), QStringLiteral("Learn"));
    pad.send(0x90, 50, 90);
    QTest::qWait(300);
    EXPECT_EQ(w->_control_lbl[lock]->text(), QStringLiteral("Note 36 ch 1"));
  }

  // Save writes the key; the input is open on the saved port and TAP now taps.
  w->_save_btn->click();
  ASSERT_TRUE(app.config().midi_controls.has_value());
  const MidiControls saved = parse_midi_controls(*load_config(f.paths).midi_controls);
  EXPECT_EQ(saved.port, PAD_PORT);
  EXPECT_EQ(saved.of(MidiAction::kTap), (MidiTrigger{MidiTrigger::Type::kNote, 2, 40}));
  EXPECT_EQ(saved.of(MidiAction::kLock), (MidiTrigger{MidiTrigger::Type::kNote, 1, 36}));
  EXPECT_EQ(app.controller().midi_input_port(), PAD_PORT);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pad.heard(); }, 5000));
  pad.send(0x91, 40, 90);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return app.controller().tempo().tap_times().size() == 1; }, 3000));

  // A Learn and a clear, then Cancel: the record keeps what was saved.
  w = f.press_settings();
  ASSERT_NE(w, nullptr);
  w->_learn_btn[lock]->click();
  pad.send(0x90, 60, 90);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return w->_control_lbl[lock]->text() == QStringLiteral("Note 60 ch 1"); }, 3000));
  w->_clear_control_btn[tap]->click();
  EXPECT_EQ(w->_control_lbl[tap]->text(), QStringLiteral("\u2014"));
  w->_cancel_btn->click();
  const MidiControls kept = parse_midi_controls(*app.config().midi_controls);
  EXPECT_EQ(kept.of(MidiAction::kTap), saved.of(MidiAction::kTap));
  EXPECT_EQ(kept.of(MidiAction::kLock), saved.of(MidiAction::kLock));
  EXPECT_EQ(parse_midi_controls(*load_config(f.paths).midi_controls).actions, saved.actions);
}

// The server killed under the open input: said once in the status line; START after its return
// opens our own input again, and a pad connected to it taps. The pad's client is made only after
// the return, so that nothing of this test holds a client the server took away.
TEST(MidiControlsApp, WhenJackGoesAwayTheStatusSaysSoAndStartAfterItsReturnListensAgain) {
  test::PrivateAudioServer server;
  RealControls f;
  json::Object controls;
  controls.set("port", std::string(MIDI_VIRTUAL_PORT));
  controls.set("tap", trigger("note", 1, 36));
  KORVANEApp& app = f.open_with(controls);
  ASSERT_NE(app.controller().midi_input(), nullptr) << app.status_line().toStdString();
  server.kill_server();
  const QString lost = QStringLiteral("MIDI controls off \u2014 JACK MIDI: the server went away");
  EXPECT_TRUE(QTest::qWaitFor([&] { return app.status_line() == lost; }, 5000))
      << app.status_line().toStdString();

  server.start();
  f.start_silent_run();
  ASSERT_NE(app.controller().midi_input(), nullptr) << app.status_line().toStdString();
  EXPECT_EQ(app.controller().midi_input()->lost(), "");
  Pad pad;
  ASSERT_TRUE(pad.connect_to_ours());
  pad.send(0x90, 36, 100);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return app.controller().tempo().tap_times().size() == 1; }, 3000));
  app.controller().stop();
}

}  // namespace
}  // namespace korvane
