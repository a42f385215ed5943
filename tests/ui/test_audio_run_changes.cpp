// A run on a virtual audio input of the test's own, changed while it plays: a Save that only
// moves a target keeps every beat coming (the engine's window is not refilled), and START/STOP
// in quick succession while the audio server hangs keeps the window responsive and ends with
// one engine that captures once the server answers again.
#include <QElapsedTimer>

#include "core/engine/audio_devices.h"
#include "test_settings_window_fixture.h"

namespace korvane {
namespace {

using test::SettingsFixture;

// A 120 BPM click track: a decaying 60 Hz burst with a sharp attack on every beat.
std::vector<float> clicks(int rate_hz, double seconds) {
  std::vector<float> s(static_cast<std::size_t>(rate_hz * seconds));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double in_beat = std::fmod(static_cast<double>(i) / rate_hz, 0.5);
    s[i] = in_beat < 0.12 ? static_cast<float>(0.8 * std::exp(-in_beat * 40.0) *
                                               std::sin(2 * M_PI * 60.0 * in_beat))
                          : 0.0f;
  }
  return s;
}

json::Object udp_target(const std::string& name, int port) {
  json::Object t = test::target_record(name, "udp", port);
  t.set(OscTarget::IP, std::string("127.0.0.1"));
  return t;
}

// The arrival times of the /beat messages at one receiver, read on the UI thread every 2 ms.
struct BeatLog {
  test::UdpReceiver receiver;
  std::vector<double> arrivals;
  void read(double now) {
    for (const std::string& address : receiver.take()) {
      if (address == "/beat") arrivals.push_back(now);
    }
  }
};

double now_secs() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double largest_gap(const std::vector<double>& times) {
  double gap = 0.0;
  for (std::size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

TEST(AudioRunChanges, ATargetOnlySaveWhileRunningMissesNoBeat) {
  test::PrivateAudioServer server;
  server.play(clicks(server.rate_hz(), 120.0));
  SettingsFixture f;
  f.list_devices = &list_audio_devices;
  BeatLog before, after;
  Config cfg;
  cfg.audio_device_name = test::PrivateAudioServer::DEVICE;
  cfg.targets = test::targets_of({udp_target("stage", before.receiver.port())});
  KORVANEApp& app = f.open(cfg);
  ASSERT_TRUE(app.config().audio_device_index.has_value());

  QTimer reader;
  reader.setInterval(2);
  QObject::connect(&reader, &QTimer::timeout, [&] {
    const double now = now_secs();
    before.read(now);
    after.read(now);
  });
  reader.start();
  app.controller().start();
  // The engine reports once its 12 s window is full; the metronome then ticks every 0.5 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return before.arrivals.size() >= 8; }, 60000))
      << "no steady beat before the Save";
  const std::shared_ptr<RunToken> run = app.controller().run();

  SettingsWindow* w = f.press_settings();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->_target_rows.size(), 1u);
  bool seen = false;
  test::answer_target_dialog(test::fill_and_ok("stage", after.receiver.port()), &seen);
  QTest::mouseClick(w->_target_rows[0]->_edit_btn, Qt::LeftButton);
  ASSERT_TRUE(seen);
  const std::size_t beats_before_save = before.arrivals.size();
  const double t_save = now_secs();
  QTest::mouseClick(w->_save_btn, Qt::LeftButton);
  ASSERT_TRUE(app.running());
  EXPECT_EQ(app.controller().run(), run) << "the run was restarted";
  ASSERT_TRUE(QTest::qWaitFor([&] { return after.arrivals.size() >= 6; }, 10000))
      << "the moved target gets no beat";
  reader.stop();

  // The old port hears at most the beat that was on its way during the Save.
  EXPECT_LE(before.arrivals.size(), beats_before_save + 1);
  // From the steady beat just before the Save (the metronome's first ticks may still settle).
  std::vector<double> beats;
  for (double t : before.arrivals) {
    if (t >= t_save - 2.0) beats.push_back(t);
  }
  for (double t : after.arrivals) {
    if (beats.empty() || t > beats.back()) beats.push_back(t);
  }
  const double gap = largest_gap(beats);

  std::cout << "largest gap between beats across the Save: " << gap << " s\n";
  // A missed beat would leave a gap of at least two 0.5 s periods.
  EXPECT_LT(gap, 0.85);
  // The capture closes its stream before the test's server goes away.
  app.controller().stop();
  EXPECT_TRUE(BPMEngine::wait_for_captures(10.0));
}

TEST(AudioRunChanges, StartStopStormWhileTheAudioServerHangsKeepsTheWindowResponsive) {
  test::PrivateAudioServer server;
  server.play(clicks(server.rate_hz(), 120.0));
  SettingsFixture f;
  f.list_devices = &list_audio_devices;
  Config cfg;
  cfg.audio_device_name = test::PrivateAudioServer::DEVICE;
  KORVANEApp& app = f.open(cfg);
  ASSERT_TRUE(app.config().audio_device_index.has_value());
  // The first START's capture thread gets stuck in the audio library's start-up, and every
  // stream close after it would be too.
  server.freeze_server(true);

  // The UI thread's longest stall: the longest wait between two turns of a 5 ms timer.
  QElapsedTimer clock;
  clock.start();
  qint64 last_turn = 0, longest_stall = 0;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest_stall = std::max(longest_stall, now - last_turn);
    last_turn = now;
  });
  // START, STOP, START, ... 0.15 s apart, an odd number of clicks: the storm ends running.
  constexpr int CLICKS = 21;
  int clicked = 0;
  qint64 longest_click = 0;
  QTimer storm;
  storm.setInterval(150);
  QObject::connect(&storm, &QTimer::timeout, [&] {
    const qint64 t0 = clock.elapsed();
    QTest::mouseClick(app._btn_start, Qt::LeftButton);
    longest_click = std::max(longest_click, clock.elapsed() - t0);
    if (++clicked == CLICKS) storm.stop();
  });
  last_turn = clock.elapsed();
  watch.start();
  storm.start();
  const bool done = QTest::qWaitFor([&] { return clicked == CLICKS; }, 120000);
  watch.stop();
  const qint64 storm_ms = clock.elapsed();
  std::cout << "click storm: " << CLICKS << " clicks in " << storm_ms << " ms, longest click "
            << longest_click << " ms, longest UI stall " << longest_stall << " ms\n";
  server.freeze_server(false);
  ASSERT_TRUE(done);
  EXPECT_LT(longest_click, 300) << "START or STOP held the window";
  EXPECT_LT(longest_stall, 1000);

  // One engine, the last START's, whose capture waited for those before it and captures once
  // the server answers again.
  EXPECT_TRUE(app.running());
  ASSERT_TRUE(app.controller().engine());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !app.controller().monitor()->current_levels.load().empty(); }, 60000))
      << "the last run never captured";
  app.controller().toggle();
  EXPECT_FALSE(app.running());
  EXPECT_FALSE(app.controller().engine());
  EXPECT_TRUE(BPMEngine::wait_for_captures(10.0));
}

}  // namespace
}  // namespace korvane
