// The Link output in a real session: KORVANE's tempo control and metronome on real timers drive
// LinkOutput, and a second peer (support/link_peer.cpp, a separate process with Link's own
// clock) reports what it sees. The test runs itself again inside a private network namespace
// whose only interface is loopback (scripts/link-netns), so the peers find only each other and
// nothing leaves the machine; where such a namespace cannot be made, it is skipped.
//
// The driver is the wrapper with the program's own tempo control and metronome rather than the
// window: the test needs the ideal time of every tick, which only the metronome knows, and a
// shown tempo that does not depend on what an audio analysis makes of a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/beat/metronome.h"
#include "core/beat/tempo_control.h"
#include "core/sync/link_output.h"
#include "support/link_netns.h"
#include "support/real_timers.h"
#include "support/test_support.h"

namespace korvane {
namespace {

constexpr double DETECTED_BPM = 64.0;  // shown as 128.0 after ×2
constexpr double SHOWN_BPM = 128.0;
constexpr double PEER_SECONDS = 4.0;
constexpr double PEER_TEMPO_AFTER = 1.5;  // the peer tries to set a tempo of its own then
constexpr double PEER_TEMPO = 90.0;
constexpr double RESYNC_AFTER = 2.6;  // seconds after KORVANE saw the peer
// After the peer's tempo change and after RESYNC the session takes up to one beat to be led back
// (the next tick), and the new timeline then has to reach the peer.
constexpr double SETTLE_SECS = 0.7;
constexpr double TEMPO_TOLERANCE = 0.05;
constexpr double PHASE_MAX_MS = 5.0;     // every sample
constexpr double PHASE_MEDIAN_MS = 1.5;  // the median of all

struct Tick {
  double time;
  int bar_beat;
  double period;
};

// KORVANE's side: the outputs of the tempo control and the metronome go to the Link output, as
// the window's adapter sends them; the ticks are kept for the comparison.
struct LinkDriverOutput final : TempoOutput {
  explicit LinkDriverOutput(LinkOutput& l) : link(l) {}
  bool has_sender() const override { return false; }
  void send_bpm(double) override {}
  void send_beat() override {}
  void send_resync() override {}
  void beat_ticked(double tick_time, int bar_beat, double period_secs) override {
    ticks.push_back({tick_time, bar_beat, period_secs});
    link.beat_ticked(tick_time, bar_beat, period_secs);
  }
  void bar_resynced(double tick_time) override { link.bar_resynced(tick_time); }
  void tempo_shown(double bpm) override { link.set_tempo(bpm); }
  LinkOutput& link;
  std::vector<Tick> ticks;
};

struct NoView final : TempoView, MetronomeView {
  void show_bpm_text(const std::string&) override {}
  void show_lock_button(const LockLook&) override {}
  void show_multiplier_buttons(const ButtonColours&) override {}
  std::string status_text() const override { return {}; }
  void set_status(const std::string&) override {}
  void set_status_transient(const std::string&) override {}
  void draw_beat_wheel(const std::vector<WheelItem>&) override {}
  void lay_out_bar(const std::vector<BarSegment>&) override {}
  void colour_bar(const BarColours&) override {}
};

struct Sample {
  double time;
  int peers;
  double bpm;
  double phase;
  int playing;
  double play_time;  // since when it plays (the start/stop state's time)
};

struct PeerLog {
  std::optional<double> ready;
  std::optional<double> tempo_set;
  std::vector<Sample> samples;
};

PeerLog read_peer_log(const std::filesystem::path& file) {
  PeerLog log;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    double t = 0.0;
    if (kind == "ready" && words >> t) log.ready = t;
    if (kind == "tempo_set" && words >> t) log.tempo_set = t;
    Sample s{};
    if (kind == "sample" &&
        words >> s.time >> s.peers >> s.bpm >> s.phase >> s.playing >> s.play_time) {
      log.samples.push_back(s);
    }
  }
  return log;
}

// How far (ms) the peer's phase at a moment lies from KORVANE's: the bar beat of the last tick
// before it plus the part of a period since, both at quantum 4. None outside the ticks.
std::optional<double> phase_error_ms(const std::vector<Tick>& ticks, const Sample& s) {
  const auto after = std::upper_bound(ticks.begin(), ticks.end(), s.time,
                                      [](double t, const Tick& k) { return t < k.time; });
  if (after == ticks.begin() || after == ticks.end()) return std::nullopt;
  const Tick& k = *(after - 1);
  const double expected = k.bar_beat + (s.time - k.time) / k.period;
  double diff = s.phase - expected;
  diff -= std::floor((diff + 2.0) / 4.0) * 4.0;  // into [-2, 2) beats
  return diff * k.period * 1000.0;
}

void run_session() {
  test::TempDir dir;
  const std::string peer = test::env_or("KORVANE_BINARY_DIR", ".") + "/tests/link_peer";
  const pid_t pid =
      test::spawn_logged({peer, std::to_string(PEER_SECONDS), "--set-tempo",
                          std::to_string(PEER_TEMPO_AFTER), std::to_string(PEER_TEMPO)},
                         {}, dir / "peer.log");

  LinkOutput link(system_clock());
  LinkDriverOutput out(link);
  NoView view;
  test::RealTimers timers;
  TempoControl tempo(timers, out, view,
                     TempoInputs{system_clock(), [] { return OverrideSettings{}; },
                                 [] { return false; }, [] { return 0.0; }});
  Metronome metro(timers, out, view,
                  MetronomeInputs{system_clock(), [] { return true; },
                                  [&] { return tempo.metro_period_ms(); }});

  link.enable();  // START
  // Both clocks are CLOCK_MONOTONIC; the measured offset is rounding and one bracket.
  EXPECT_LT(std::abs(link.clock_map().offset_secs), 50e-6);
  tempo._bpm_mul2();
  tempo._on_bpm_update(DETECTED_BPM);
  metro._phase_correct(steady_seconds() + 0.05);

  // Until KORVANE sees the peer, then RESYNC in the middle of a beat, then until the peer is done.
  timers.run_until(steady_seconds() + 12.0, [&] { return link.peers() == 1; });
  ASSERT_EQ(link.peers(), 1u) << "KORVANE never saw the peer";
  const double seen = steady_seconds();
  timers.run_until(seen + RESYNC_AFTER);
  timers.run_until(seen + RESYNC_AFTER + 1.0, [&] {
    return steady_seconds() - out.ticks.back().time > out.ticks.back().period / 2.0;
  });
  const double resync_time = steady_seconds();
  // In the middle of a beat, so the bar moves by at least half a beat.
  const double into_beat = resync_time - out.ticks.back().time;
  EXPECT_GE(into_beat, out.ticks.back().period / 2.0);
  metro._resync();
  ASSERT_EQ(metro.bar_beat(), 0);
  int peer_status = -1;
  timers.run_until(steady_seconds() + PEER_SECONDS + 12.0, [&] {
    peer_status = test::wait_exit(pid, false);
    return peer_status >= 0;
  });
  if (peer_status < 0) {
    ::kill(pid, SIGKILL);
    test::wait_exit(pid);
  }
  link.disable();  // STOP
  const std::string log_text = test::read_file(dir / "peer.log");
  ASSERT_EQ(peer_status, 0) << log_text;

  const PeerLog log = read_peer_log(dir / "peer.log");
  ASSERT_TRUE(log.ready && log.tempo_set) << log_text;
  std::vector<double> errors;
  int after_tempo_set = 0, after_resync = 0;
  for (const Sample& s : log.samples) {
    const bool settling = s.time < *log.ready + SETTLE_SECS ||
                          (s.time >= *log.tempo_set && s.time < *log.tempo_set + SETTLE_SECS) ||
                          (s.time >= resync_time && s.time < resync_time + SETTLE_SECS);
    if (settling) continue;
    const std::optional<double> error = phase_error_ms(out.ticks, s);
    if (!error) continue;
    EXPECT_EQ(s.peers, 1) << "at " << s.time;
    EXPECT_NEAR(s.bpm, SHOWN_BPM, TEMPO_TOLERANCE) << "at " << s.time;
    EXPECT_LE(std::abs(*error), PHASE_MAX_MS) << "at " << s.time << " phase " << s.phase;
    errors.push_back(std::abs(*error));
    after_tempo_set += s.time > *log.tempo_set;
    after_resync += s.time > resync_time;
  }
  // The peer's own tempo was overruled, and RESYNC moved the bar: both were checked afterwards.
  EXPECT_GT(after_tempo_set, 20);
  EXPECT_GT(after_resync, 10);
  ASSERT_GT(errors.size(), 40u);  // a loaded machine samples less often
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  EXPECT_LE(median, PHASE_MEDIAN_MS);
  std::printf("figures: %zu samples, phase error median %.3f ms, max %.3f ms\n", errors.size(),
              median, errors.back());
}

TEST(LinkSession, APeerFollowsKorvanesTempoAndBarAndItsOwnTempoChangeIsOverruled) {
  if (test::in_link_netns()) run_session();
}

// The times at which the peer's session crossed a whole beat, from its samples: between two
// samples the tempo is taken as constant (they are 10 ms apart), the phase unwrapped.
std::vector<double> peer_beat_times(const std::vector<Sample>& samples) {
  std::vector<double> beats;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const Sample& a = samples[i - 1];
    const Sample& b = samples[i];
    double to = b.phase;
    to -= std::floor((to - a.phase + 2.0) / 4.0) * 4.0;  // within 2 beats of a's
    const double whole = std::floor(to);
    if (!(to > a.phase) || whole <= a.phase) continue;
    beats.push_back(a.time + (whole - a.phase) / (to - a.phase) * (b.time - a.time));
  }
  return beats;
}

struct GlideRun {
  double largest_step_ms = 0.0;  // between the peer's consecutive beat intervals
  double final_phase_ms = 0.0;   // the largest phase error over the run's last second
  double final_tempo_off = 0.0;  // the largest |session tempo - the tempo it should run at| then
};

// The metronome at `bpm` leads the peer; two seconds after the peer is there a prediction 40 ms
// after the pending tick moves that tick by 28 ms (either clock's gain for it).
GlideRun run_glide(bool precise, double bpm) {
  constexpr double PEER_RUN_SECS = 9.0;
  constexpr double CORRECT_AFTER = 2.0;  // seconds after the peer is ready
  constexpr double SKIP_START = 1.0;     // the first forced tick and the peer's joining
  test::TempDir dir;
  const pid_t pid = test::spawn_logged({test::link_peer_path(), std::to_string(PEER_RUN_SECS)}, {},
                                       dir / "peer.log");
  LinkOutput link(system_clock());
  link.set_precise(precise);
  LinkDriverOutput out(link);
  NoView view;
  test::RealTimers timers;
  TempoControl tempo(timers, out, view,
                     TempoInputs{system_clock(), [] { return OverrideSettings{}; },
                                 [] { return false; }, [] { return 0.0; }});
  Metronome metro(
      timers, out, view,
      MetronomeInputs{system_clock(), [] { return true; }, [&] { return tempo.metro_period_ms(); },
                      [precise] { return precise; }, [&] { return tempo.metro_period_secs(); }});
  link.enable();
  tempo._on_bpm_update(bpm, bpm);
  metro._phase_correct(steady_seconds() + 0.05);
  timers.run_until(steady_seconds() + 12.0, [&] { return link.peers() == 1; });
  EXPECT_EQ(link.peers(), 1u) << "KORVANE never saw the peer";
  timers.run_until(steady_seconds() + CORRECT_AFTER);
  // Just after a tick, so the moved tick is the coming one.
  timers.run_until(steady_seconds() + 1.0,
                   [&] { return steady_seconds() - out.ticks.back().time > 0.05; });
  const double moved_from = metro.next_tick_time();
  metro._phase_correct(moved_from + 0.04);
  EXPECT_NEAR(metro.next_tick_time() - moved_from, 0.028, 1e-9);
  int peer_status = -1;
  timers.run_until(steady_seconds() + PEER_RUN_SECS + 12.0, [&] {
    peer_status = test::wait_exit(pid, false);
    return peer_status >= 0;
  });
  if (peer_status < 0) {
    ::kill(pid, SIGKILL);
    test::wait_exit(pid);
  }
  link.disable();
  const std::string log_text = test::read_file(dir / "peer.log");
  EXPECT_EQ(peer_status, 0) << log_text;

  const PeerLog log = read_peer_log(dir / "peer.log");
  GlideRun run;
  if (!log.ready || log.samples.empty()) {
    ADD_FAILURE() << log_text;
    return run;
  }
  std::vector<Sample> kept;
  for (const Sample& s : log.samples) {
    if (s.time >= *log.ready + SKIP_START) kept.push_back(s);
  }
  const std::vector<double> beats = peer_beat_times(kept);
  EXPECT_GT(beats.size(), 10u) << log_text;
  for (std::size_t i = 2; i < beats.size(); ++i) {
    const double step = (beats[i] - beats[i - 1]) - (beats[i - 1] - beats[i - 2]);
    run.largest_step_ms = std::max(run.largest_step_ms, std::abs(step) * 1000.0);
  }
  // The standard clock's session runs at the shown tempo (its ticks at whole ms), the precise
  // one's at its ticks' exact period (which has learnt the correction's drift).
  const double settled_bpm = precise ? 60.0 / out.ticks.back().period : bpm;
  const double last = log.samples.back().time;
  for (const Sample& s : log.samples) {
    if (s.time < last - 1.0) continue;
    if (const std::optional<double> error = phase_error_ms(out.ticks, s)) {
      run.final_phase_ms = std::max(run.final_phase_ms, std::abs(*error));
    }
    run.final_tempo_off = std::max(run.final_tempo_off, std::abs(s.bpm - settled_bpm));
  }
  return run;
}

TEST(LinkSession, EitherClockGlidesAPhaseCorrectionInAndTheSessionReturnsToItsTempo) {
  if (!test::in_link_netns()) return;
  struct Case {
    bool precise;
    double bpm;  // 128: the standard clock's ticks lie 0.75 ms a beat off the shown tempo
  };
  // The 28 ms reach the peer spread over the following beats in steps under 2 ms; both end in
  // phase with the ticks and on the tempo the session should run at. Where the standard clock's
  // whole-ms ticks lie off the shown tempo, the sub-ms put-right at each tick can fall on a
  // beat the peer sees and add up to that rounding to a step.
  const Case cases[] = {{true, 120.0}, {false, 120.0}, {false, 128.0}};
  for (const Case& c : cases) {
    const GlideRun run = run_glide(c.precise, c.bpm);
    const double period_ms = 60000.0 / c.bpm;
    const double grid_ms = c.precise ? 0.0 : period_ms - std::floor(period_ms);
    EXPECT_LT(run.largest_step_ms, 2.0 + grid_ms) << c.precise << " " << c.bpm;
    EXPECT_LE(run.final_phase_ms, 2.0) << c.precise << " " << c.bpm;
    EXPECT_LT(run.final_tempo_off, 0.005) << c.precise << " " << c.bpm;
    std::printf(
        "figures: %s clock at %.0f BPM, the peer's largest beat-to-beat step %.3f ms, phase "
        "error over the last second at most %.3f ms, tempo off by at most %.4f BPM\n",
        c.precise ? "precise" : "standard", c.bpm, run.largest_step_ms, run.final_phase_ms,
        run.final_tempo_off);
  }
}

// Start/stop: the peer (start/stop sync on) plays from KORVANE's first tick and stops at STOP:
// a peer there from START plays from the first tick, one that joins later from when it joins.
void run_start_stop(bool peer_late) {
  constexpr double PEER_RUN_SECS = 5.0;
  constexpr double REACH_SECS = 0.15;  // for a state to reach the peer
  constexpr double PLAY_SECS = 2.5;
  test::TempDir dir;
  const auto spawn_peer = [&] {
    return test::spawn_logged({test::link_peer_path(), std::to_string(PEER_RUN_SECS)}, {},
                              dir / "peer.log");
  };
  test::RealTimers timers;
  LinkOutput link(system_clock(), &timers);
  LinkDriverOutput out(link);
  NoView view;
  TempoControl tempo(timers, out, view,
                     TempoInputs{system_clock(), [] { return OverrideSettings{}; },
                                 [] { return false; }, [] { return 0.0; }});
  Metronome metro(timers, out, view,
                  MetronomeInputs{system_clock(), [] { return true; },
                                  [&] { return tempo.metro_period_ms(); }});
  const auto start_metronome = [&] {
    tempo._on_bpm_update(120.0, 120.0);
    metro._phase_correct(steady_seconds() + 0.05);
  };
  const pid_t pid = peer_late ? 0 : spawn_peer();
  link.enable();  // START
  if (peer_late) {
    start_metronome();
    timers.run_until(steady_seconds() + 1.0);
    EXPECT_TRUE(link.playing());
  }
  const pid_t peer = peer_late ? spawn_peer() : pid;
  timers.run_until(steady_seconds() + 12.0, [&] { return link.peers() == 1; });
  EXPECT_EQ(link.peers(), 1u) << "KORVANE never saw the peer";
  const double joined = steady_seconds();
  if (!peer_late) {
    timers.run_until(joined + 0.5);
    EXPECT_FALSE(link.playing());
    start_metronome();
  }
  timers.run_until(joined + PLAY_SECS);
  // Just after a tick, whose state Link has just broadcast: it holds the next broadcast back for
  // a while, and the stop must still reach the peer before KORVANE leaves.
  timers.run_until(steady_seconds() + 1.0, [&] {
    const double since = steady_seconds() - out.ticks.back().time;
    return since > 0.005 && since < 0.03;
  });
  metro.cancel_tick();  // STOP
  link.disable();
  const double stopped = steady_seconds();
  int peer_status = -1;
  timers.run_until(stopped + PEER_RUN_SECS + 12.0, [&] {
    peer_status = test::wait_exit(peer, false);
    return peer_status >= 0;
  });
  if (peer_status < 0) {
    ::kill(peer, SIGKILL);
    test::wait_exit(peer);
  }
  const std::string log_text = test::read_file(dir / "peer.log");
  ASSERT_EQ(peer_status, 0) << log_text;
  const PeerLog log = read_peer_log(dir / "peer.log");
  ASSERT_TRUE(log.ready && !out.ticks.empty()) << log_text;

  const double first_tick = out.ticks.front().time;
  // Playing from the first tick, or within a beat of the join (KORVANE's next tick gives the
  // state again, with Link's own broadcasts in between).
  const double plays_from = peer_late ? joined + out.ticks.front().period : first_tick;
  int before = 0, playing = 0, after = 0;
  for (const Sample& s : log.samples) {
    if (s.time < first_tick) {
      EXPECT_EQ(s.playing, 0) << "before the first tick, at " << s.time;
      ++before;
    } else if (s.time >= plays_from + REACH_SECS && s.time < stopped) {
      EXPECT_EQ(s.playing, 1) << "at " << s.time;
      // Since a tick: the first, where the peer was there for it.
      const auto since =
          std::min_element(out.ticks.begin(), out.ticks.end(), [&](auto& a, auto& b) {
            return std::abs(a.time - s.play_time) < std::abs(b.time - s.play_time);
          });
      EXPECT_NEAR(s.play_time, since->time, 0.001) << "at " << s.time;
      if (!peer_late) EXPECT_NEAR(s.play_time, first_tick, 0.001) << "at " << s.time;
      ++playing;
    } else if (s.time >= stopped + REACH_SECS) {
      EXPECT_EQ(s.playing, 0) << "after STOP, at " << s.time;
      ++after;
    }
  }
  // Each stretch was seen: the peer samples every 10 ms.
  if (!peer_late) EXPECT_GT(before, 10);
  EXPECT_GT(playing, 50);
  EXPECT_GT(after, 50);
}

TEST(LinkSession, APeerWithStartStopSyncPlaysWithKorvaneFromItsFirstTickAndStopsAtStop) {
  if (!test::in_link_netns()) return;
  for (const bool peer_late : {false, true}) {
    SCOPED_TRACE(peer_late ? "the peer joins a second after the first tick" : "the peer is there");
    run_start_stop(peer_late);
  }
}

}  // namespace
}  // namespace korvane
