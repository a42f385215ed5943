// The MIDI clock when its JACK server or the port it feeds goes away under a running program: the
// status line says so, the next START after the return sends again, and dropping the dead output
// (a port change, exit) does not crash. The server is a private one of this test's (dummy
// driver), killed by its pid; the receiver is jack_midi_dump, a JACK MIDI reader of its own
// process, so that nothing of this process holds a client the server took away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QTest>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/sync/midi_clock_schedule.h"
#include "test_settings_window_fixture.h"

namespace korvane {
namespace {

using test::SettingsFixture;

// jack_midi_dump as client `name` (input port `name`:input), writing a line per message.
class MidiDump {
 public:
  explicit MidiDump(const std::string& name) : name_(name) {
    pid_ = test::spawn_logged({"jack_midi_dump", name}, {}, dir_ / "dump.txt");
  }
  ~MidiDump() { end(); }
  MidiDump(const MidiDump&) = delete;
  MidiDump& operator=(const MidiDump&) = delete;

  std::string port() const { return name_ + ":input"; }
  int clocks() const {
    const std::string text = test::read_file(dir_ / "dump.txt");
    int n = 0;
    for (std::size_t at = text.find(": f8"); at != std::string::npos;
         at = text.find(": f8", at + 1)) {
      ++n;
    }
    return n;
  }
  // Connects `from` to this reader's input, once both ports are there.
  bool connect_from(const std::string& from) const {
    return test::eventually([&] {
      const int pid = test::spawn_logged({"jack_connect", from, port()}, {}, dir_ / "connect.txt");
      int status = 0;
      ::waitpid(pid, &status, 0);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  test::TempDir dir_;
  std::string name_;
  int pid_ = -1;
};

const QString LOST_TEXT = QStringLiteral("MIDI clock off \u2014 JACK MIDI: the server went away");
const std::string OUR_PORT = std::string(MIDI_CLIENT_NAME) + ":" + MIDI_PORT_NAME;

// A tempo and a first beat, as the poll loop would hand them over.
void beat_at_120(KORVANEApp& app) {
  app.controller().tempo()._apply_bpm(120.0);
  app.controller().metronome()._phase_correct(steady_seconds() + 0.05);
}

// START with the clock on `port`, and clocks arriving at `dump`.
void run_until_clocks_arrive(SettingsFixture& f, const MidiDump& dump, bool connect_ours) {
  f.start_silent_run();
  ASSERT_NE(f.app->controller().midi_clock(), nullptr) << f.app->status_line().toStdString();
  if (connect_ours) {
    ASSERT_TRUE(dump.connect_from(OUR_PORT));
  }
  const int before = dump.clocks();
  beat_at_120(*f.app);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dump.clocks() > before + 20; }, 10000))
      << "no clock reached " << dump.port();
}

// Whether `port` is among the MIDI outputs (or, `listed` false, is gone from them) within 5 s. Each
// look opens a JACK client, as the settings window's list does.
bool listed_soon(const std::string& port, bool listed = true) {
  return test::eventually([&] {
    const std::vector<std::string> ports = list_midi_outputs();
    return (std::find(ports.begin(), ports.end(), port) != ports.end()) == listed;
  });
}

struct RealMidi : SettingsFixture {
  RealMidi() {
    open_midi = &open_midi_output;
    list_midi_ports = &list_midi_outputs;
  }
};

TEST(MidiServerLossApp, WhileJackIsDownTheStatusSaysSoAndTheNextStartAfterItsReturnSendsAgain) {
  test::PrivateAudioServer server;
  RealMidi f;
  KORVANEApp& app = f.open();
  app.config().midi_clock_port = std::string(MIDI_VIRTUAL_PORT);
  {
    MidiDump dump("rec");
    run_until_clocks_arrive(f, dump, true);
    server.kill_server();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.status_line() == LOST_TEXT; }, 5000))
        << app.status_line().toStdString();
    EXPECT_TRUE(app.running());
    app.controller().stop();
  }

  // Still down at START: said, and the run goes on without a clock.
  f.start_silent_run();
  EXPECT_EQ(app.controller().midi_clock(), nullptr);
  EXPECT_TRUE(app.status_line().startsWith(QStringLiteral("MIDI clock off \u2014 ")))
      << app.status_line().toStdString();
  app.controller().stop();

  server.start();
  MidiDump dump("rec");
  run_until_clocks_arrive(f, dump, true);
  app.controller().stop();
}

// Dropping the dead output: the port setting changes, or the program ends. A JACK client opened
// after the server came back (the settings window lists the ports) makes libjack free what the
// dead server left, which the output must then not touch.
TEST(MidiServerLossApp, ChangingThePortOrClosingAfterJackDiedAndCameBackDoesNotCrash) {
  test::PrivateAudioServer server;
  for (const bool change_port : {true, false}) {
    SCOPED_TRACE(change_port ? "port changed" : "program closed");
    RealMidi f;
    KORVANEApp& app = f.open();
    app.config().midi_clock_port = std::string(MIDI_VIRTUAL_PORT);
    {
      MidiDump dump("rec");
      run_until_clocks_arrive(f, dump, true);
    }
    server.kill_server();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.status_line() == LOST_TEXT; }, 5000));
    app.controller().stop();
    server.start();
    const MidiDump other("rec");
    EXPECT_TRUE(listed_soon(other.port()));
    if (change_port) {
      app.config().midi_clock_port = "";
      f.start_silent_run();
      EXPECT_EQ(app.controller().midi_clock(), nullptr);
      app.controller().stop();
    }
    app._on_close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.app.isNull(); }, 3000));
  }
}

TEST(MidiServerLossApp, APortThatWentAwayAndCameBackIsConnectedAgainAtTheNextStart) {
  test::PrivateAudioServer server;
  RealMidi f;
  KORVANEApp& app = f.open();
  auto dump = std::make_unique<MidiDump>("synth");
  app.config().midi_clock_port = dump->port();
  ASSERT_TRUE(listed_soon(dump->port()));
  run_until_clocks_arrive(f, *dump, false);
  app.controller().stop();

  // Gone at START: said, and the run goes on.
  dump->end();
  ASSERT_TRUE(listed_soon(dump->port(), false));
  f.start_silent_run();
  EXPECT_EQ(app.status_line().toStdString(),
            "MIDI clock off \u2014 JACK MIDI has no port \u201csynth:input\u201d");
  app.controller().stop();

  // Back, and a START later clocks reach it; then gone and back while the clock stayed open.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    dump = std::make_unique<MidiDump>("synth");
    ASSERT_TRUE(listed_soon(dump->port()));
    run_until_clocks_arrive(f, *dump, false);
    app.controller().stop();
    dump->end();
    ASSERT_TRUE(listed_soon(dump->port(), false));
  }
}

}  // namespace
}  // namespace korvane
