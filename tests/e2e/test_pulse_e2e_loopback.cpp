// What the computer plays, end to end: a private PulseAudio server's null sink plays a 120 BPM
// kick track, the real program follows that sink's monitor, chosen in its settings file as the
// loopback endpoint, and a UDP receiver on 127.0.0.1 gets the tempo and steady beat ticks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/pulse_server.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;
constexpr double BEAT_BPM = 120.0;
constexpr const char* SINK_NAME = "KORVANE Speakers";
// The longest the test listens; it stops as soon as it has what it checks (about 13 s in; under
// a sanitizer on a loaded machine, once 27 s).
constexpr double MAX_LISTEN_SECS = 50.0;
constexpr std::size_t STEADY_BEATS = 12;

// Stereo kicks: a decaying 60 Hz burst with a sharp attack on every beat and a quieter noise
// burst half-way between, so the track is not trivially periodic.
std::vector<float> kick_track(double secs) {
  const int rate = PrivatePulseServer::RATE;
  const long n = static_cast<long>(secs * rate);
  const double beat = 60.0 / BEAT_BPM;
  std::vector<float> out(static_cast<std::size_t>(n) * 2);
  unsigned noise = 12345;
  for (long i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double in_beat = std::fmod(t, beat);
    double s = 0.0;
    if (in_beat < 0.12) s += 0.8 * std::exp(-in_beat * 40.0) * std::sin(2 * M_PI * 60.0 * in_beat);
    const double off = std::fmod(t + beat / 2, beat);
    noise = noise * 1103515245u + 12345u;
    const double white = ((noise >> 16) & 0x7fff) / 16384.0 - 1.0;
    if (off < 0.03) s += 0.1 * std::exp(-off * 150.0) * white;
    out[2 * i] = out[2 * i + 1] = static_cast<float>(s);
  }
  return out;
}

void kick_track_on_the_monitor_reaches_a_udp_receiver(PrivatePulseServer::Kind kind) {
  PrivatePulseServer server(SINK_NAME, 2, kind);
  // Another output besides, so the endpoint is picked by name and not by being the only one.
  server.add_sink("Other Output");

  test::UdpOscReceiver receiver;

  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_loopback = true;
  cfg.audio_device_name = SINK_NAME;
  cfg.autostart = true;
  json::Object target = OscTarget::defaults();
  target.set("port", Number::whole(receiver.port()));
  cfg.targets = json::Array{json::Value(target)};
  save_config(cfg, paths);

  const int player = server.play(kick_track(MAX_LISTEN_SECS + 5.0), 2);
  const std::string prog = test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane";
  const auto log = home / "program.log";
  test::Process app;
  app.pid = test::spawn_logged({prog}, {"HOME=" + home.path().string()}, log);

  // Listens until the tempo has been within 1 % for a run of steady beat ticks.
  std::vector<test::OscMessage> got;
  std::vector<double> beats;  // arrivals of /beat ticks since /bpm came within 1 %
  double last_bpm = 0.0;
  const double t0 = test::now_secs();
  while (test::now_secs() - t0 < MAX_LISTEN_SECS && beats.size() < STEADY_BEATS + 4) {
    const auto received = receiver.receive(100ms);
    if (!received) continue;
    const test::OscMessage& m = got.emplace_back(*received);
    if (m.address == "/bpm" && m.type == 'f') {
      last_bpm = m.value;
      if (std::abs(m.value - BEAT_BPM) > 0.01 * BEAT_BPM) beats.clear();
    }
    const bool locked = std::abs(last_bpm - BEAT_BPM) <= 0.01 * BEAT_BPM;
    if (locked && m.address == "/beat" && m.type == 'i' && m.value == 1) beats.push_back(m.arrival);
  }
  const double listened = test::now_secs() - t0;
  const int status = app.stop(SIGTERM);
  PrivatePulseServer::stop(player);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(log);

  const bool any_bpm = std::any_of(got.begin(), got.end(),
                                   [](const test::OscMessage& m) { return m.address == "/bpm"; });
  ASSERT_TRUE(any_bpm) << "no /bpm arrived; program output:\n" << test::read_file(log);
  EXPECT_NEAR(last_bpm, BEAT_BPM, 0.01 * BEAT_BPM);
  ASSERT_GE(beats.size(), STEADY_BEATS) << "too few /beat ticks with /bpm within 1 %";
  // The first ticks after the lock may still be settling in phase.
  std::vector<double> deviations;
  double sum = 0.0;
  for (std::size_t i = 4; i < beats.size(); ++i) {
    const double interval = beats[i] - beats[i - 1];
    sum += interval;
    deviations.push_back(std::abs(interval - 60.0 / BEAT_BPM));
  }
  const double mean = sum / static_cast<double>(deviations.size());
  std::sort(deviations.begin(), deviations.end());
  const double median = deviations[deviations.size() / 2];
  std::printf(
      "listened %.1f s, first tick in tempo at %.1f s; %zu steady intervals, mean %.4f s, "
      "|interval - 0.5 s| median "
      "%.2f ms, max %.2f ms; last /bpm %.2f\n",
      listened, beats.front() - t0, deviations.size(), mean, median * 1e3, deviations.back() * 1e3,
      last_bpm);
  EXPECT_NEAR(mean, 60.0 / BEAT_BPM, 0.01);
  EXPECT_LT(median, 0.02);  // tight on the median, none per tick: a loaded machine wakes late
}

TEST(PulseEndToEnd, KickTrackOnTheSinkMonitorReachesAUdpReceiver) {
  kick_track_on_the_monitor_reaches_a_udp_receiver(PrivatePulseServer::Kind::pulseaudio);
}

// The same through PipeWire's PulseAudio server, as most current desktops run it.
TEST(PulseEndToEnd, KickTrackOnAPipeWireSinkMonitorReachesAUdpReceiver) {
  kick_track_on_the_monitor_reaches_a_udp_receiver(PrivatePulseServer::Kind::pipewire);
}

}  // namespace
}  // namespace korvane
