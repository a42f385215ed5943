// The whole road, with the real program: the virtual input plays a 120 BPM click track, the
// program starts by itself, and a UDP receiver on 127.0.0.1 gets the tempo and the beat ticks.
// Also measures how steady the beat messages are (printed for the record).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr double BEAT_BPM = 120.0;
// KORVANE_E2E_LISTEN_SECS lengthens the run for a jitter measurement with more beats.
const double LISTEN_SECS = std::stod(test::env_or("KORVANE_E2E_LISTEN_SECS", "26"));
const double TRACK_SECS = LISTEN_SECS + 14.0;

// A kick-like click every beat: a decaying 60 Hz burst with a sharp attack, plus a quieter
// hi-hat-like noise burst half-way between, so the track is not trivially periodic.
void write_click_track(const std::string& path, int rate) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const long n = static_cast<long>(TRACK_SECS * rate);
  const double beat = 60.0 / BEAT_BPM;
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
    const float f = static_cast<float>(s);
    out.write(reinterpret_cast<const char*>(&f), sizeof f);
  }
}

TEST(AudioEndToEnd, ClickTrackAt120BpmReachesAUdpReceiver) {
  const std::string wav = test::env_or("KORVANE_TEST_WAVFILE", "");
  const std::string device = test::env_or("KORVANE_TEST_DEVICE", "");
  ASSERT_FALSE(wav.empty() || device.empty()) << "run through ctest (virtual audio device)";
  write_click_track(wav, std::stoi(test::env_or("KORVANE_TEST_RATE", "44100")));

  test::UdpOscReceiver receiver;

  test::TempDir home;
  const ConfigPaths paths = config_paths_for_home(home.path());
  run_startup_actions(paths);
  Config cfg;
  cfg.audio_device_name = device;
  cfg.autostart = true;
  json::Object target = OscTarget::defaults();
  target.set("port", Number::whole(receiver.port()));
  cfg.targets = json::Array{json::Value(target)};
  save_config(cfg, paths);

  const std::string prog = test::env_or("KORVANE_BINARY_DIR", ".") + "/bin/korvane";
  const auto log = home / "program.log";
  test::Process app;
  app.pid = test::spawn_logged({prog}, {"HOME=" + home.path().string()}, log);

  std::vector<test::OscMessage> got;
  const double t0 = test::now_secs();
  while (test::now_secs() - t0 < LISTEN_SECS) {
    if (auto m = receiver.receive(100ms)) got.push_back(*m);
  }
  const int status = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(log);

  std::vector<double> bpms, beats;
  for (const test::OscMessage& m : got) {
    if (m.address == "/bpm" && m.type == 'f') bpms.push_back(m.value);
    if (m.address == "/beat" && m.type == 'i' && m.value == 1) beats.push_back(m.arrival);
  }
  ASSERT_FALSE(bpms.empty()) << "no /bpm arrived; program output:\n" << test::read_file(log);
  EXPECT_NEAR(bpms.back(), BEAT_BPM, 2.0);
  ASSERT_GE(beats.size(), 10u) << "too few /beat ticks";
  // Skip the first ticks while the metronome locks on.
  std::vector<double> intervals, deviations;
  for (std::size_t i = 4; i < beats.size(); ++i) intervals.push_back(beats[i] - beats[i - 1]);
  double sum = 0;
  for (double d : intervals) sum += d;
  const double mean = sum / static_cast<double>(intervals.size());
  EXPECT_NEAR(mean, 60.0 / BEAT_BPM, 0.01);
  const double period = 60.0 / bpms.back();
  for (double d : intervals) deviations.push_back(std::abs(d - period));
  std::sort(deviations.begin(), deviations.end());
  const double median = deviations[deviations.size() / 2];
  const double p99 = deviations[std::min(deviations.size() - 1,
                                         static_cast<std::size_t>(0.99 * deviations.size()))];
  std::printf(
      "beat messages: %zu intervals, mean %.4f s, |interval - period| median %.2f ms, "
      "p99 %.2f ms; last /bpm %.2f\n",
      intervals.size(), mean, median * 1000, p99 * 1000, bpms.back());
}

}  // namespace
}  // namespace korvane
