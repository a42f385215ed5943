// The run controller without a window: START/STOP, the operator's commands, the tracker state
// sent once per change, the fan-out of tempo and beats, the status line's transient messages and
// a run's failure, all in simulated time (ManualTimers) with an engine that is never started.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/beat/manual_timers.h"
#include "core/run/run_controller.h"
#include "support/silent_loopback.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr double T0 = 1000.0;

struct View final : RunView, MetronomeView {
  std::vector<std::string> statuses, errors, links;
  std::vector<bool> running;
  int wakes = 0, mark_clears = 0;
  void show_status(const std::string& text) override { statuses.push_back(text); }
  void show_running(bool r) override { running.push_back(r); }
  void show_audio_error(const std::string& message) override { errors.push_back(message); }
  void show_link(const std::string& text) override { links.push_back(text); }
  void clear_target_marks() override { ++mark_clears; }
  void wake() override { ++wakes; }
  void draw_beat_wheel(const std::vector<WheelItem>&) override {}
  void lay_out_bar(const std::vector<BarSegment>&) override {}
  void colour_bar(const BarColours&) override {}
};

// What the run sends, beside its OSC targets, with the simulated time of each send.
struct Sends final : TempoOutput {
  explicit Sends(const ManualTimers& t) : timers(t) {}
  const ManualTimers& timers;
  std::vector<std::pair<std::string, double>> log;
  std::vector<double> shown;
  bool has_sender() const override { return true; }
  void send_bpm(double bpm) override {
    log.emplace_back("bpm " + std::to_string(bpm), timers.now());
  }
  void send_beat() override { log.emplace_back("beat", timers.now()); }
  void send_resync() override { log.emplace_back("resync", timers.now()); }
  void tempo_shown(double bpm) override { shown.push_back(bpm); }
  std::vector<double> tick_periods, scheduled_periods;
  void beat_ticked(double, int, double period_secs) override {
    tick_periods.push_back(period_secs);
  }
  void schedule_beat(std::optional<double> beat_time, double period_secs, UiTimers&) override {
    if (beat_time) scheduled_periods.push_back(period_secs);
  }
  std::size_t count(const std::string& what) const {
    std::size_t n = 0;
    for (const auto& [w, t] : log) n += w == what;
    return n;
  }
};

using test::state_packet;

struct Rig {
  test::TempDir dir;
  ConfigPaths paths = config_paths_for_home(dir.path());
  ManualTimers timers{T0};
  View view;
  Sends sends{timers};
  test::UdpReceiver desk;  // takes the tracker state only
  int engines_made = 0;
  std::unique_ptr<RunController> c;

  explicit Rig(bool autostart = false) {
    run_startup_actions(paths);
    Config cfg;
    cfg.autostart = autostart;
    json::Object t = OscTarget::defaults();
    t.set(OscTarget::PORT, Number::whole(desk.port()));
    t.set(OscTarget::SEND_BPM, false);
    t.set(OscTarget::SEND_BEAT, false);
    t.set(OscTarget::SEND_RESYNC, false);
    t.set(OscTarget::STATE_PATH, "/korvane/state");
    cfg.targets = json::Array{t};
    save_config(cfg, paths);
    RunEnvironment env;
    env.paths = paths;
    env.clock = timers.clock();
    env.loopback = std::make_shared<test::SilentLoopback>();
    env.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    env.sends = &sends;
    // Made from the record as always, but never started: the test hands in the reports.
    env.engine.start = [this](BPMEngine&) { ++engines_made; };
    c = std::make_unique<RunController>(std::move(env), timers, view, view);
    c->begin();
  }
  ~Rig() {
    c.reset();  // before the timer service
  }
  // Poll passes every 20 ms up to `t` seconds after T0, timers firing in between.
  void run_to(double t) {
    while (timers.now() + 0.020 <= T0 + t + 1e-9) {
      timers.advance(0.020);
      c->poll(timers.now());
    }
  }
  std::vector<std::string> states() {
    std::vector<std::string> got;
    while (auto p = desk.receive_packet(200ms)) got.push_back(*p);
    return got;
  }
};

TEST(RunController, StartAndStopSequenceTheRunAndWhatIsShown) {
  Rig r;
  EXPECT_EQ(r.c->status(), "Ready.");
  r.c->start();
  EXPECT_TRUE(r.c->running());
  EXPECT_EQ(r.engines_made, 1);
  ASSERT_NE(r.c->engine(), nullptr);
  ASSERT_NE(r.c->run(), nullptr);
  ASSERT_NE(r.c->sender(), nullptr);
  EXPECT_EQ(r.view.running, std::vector<bool>{true});
  EXPECT_EQ(r.c->status(), std::string(STATUS_LISTENING));
  EXPECT_GE(r.view.wakes, 1);  // a resting poll loop comes back at START

  const std::shared_ptr<RunToken> run = r.c->run();
  const MonitorData* monitor = r.c->monitor().get();
  r.c->stop();
  EXPECT_FALSE(r.c->running());
  EXPECT_EQ(r.c->engine(), nullptr);
  EXPECT_EQ(r.c->run(), nullptr);
  EXPECT_FALSE(run->active.load());          // a lingering capture thread can no longer report
  EXPECT_NE(r.c->monitor().get(), monitor);  // the ended run's data is dropped whole
  EXPECT_NE(r.c->sender(), nullptr);         // the sender lives on until the next START
  EXPECT_EQ(r.view.running, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.view.mark_clears, 1);
  EXPECT_EQ(r.c->status(), "Stopped.");
  EXPECT_EQ(r.c->tempo().shown_text(), std::string(BPM_TEXT_IDLE));

  r.c->toggle();
  EXPECT_TRUE(r.c->running());
  EXPECT_EQ(r.engines_made, 2);
  r.c->toggle();
  EXPECT_FALSE(r.c->running());
}

TEST(RunController, AutostartStartsAfter300MsUnlessTheOperatorStartedFirst) {
  for (const bool by_hand : {false, true}) {
    Rig r(/*autostart=*/true);
    if (by_hand) r.c->start();
    r.timers.advance(0.299);
    EXPECT_EQ(r.c->running(), by_hand);
    r.timers.advance(0.001);
    EXPECT_TRUE(r.c->running());
    EXPECT_EQ(r.engines_made, 1) << by_hand;
  }
}

TEST(RunController, CommandsReachTheTempoControlTheMetronomeAndTheEngine) {
  struct Case {
    const char* name;
    std::function<void(RunController&)> command;
    std::function<bool(const RunController&)> done;
  };
  const Case cases[] = {
      {"tap", [](RunController& c) { c.tap(); },
       [](const RunController& c) { return c.tempo().tap_times().size() == 1; }},
      {"lock", [](RunController& c) { c.lock(); },
       [](const RunController& c) { return c.tempo().bpm_locked(); }},
      {"x2", [](RunController& c) { c.mul2(); },
       [](const RunController& c) { return c.tempo().bpm_factor() == 2.0; }},
      {"/2", [](RunController& c) { c.div2(); },
       [](const RunController& c) { return c.tempo().bpm_factor() == 0.5; }},
      {"resync", [](RunController& c) { c.resync(); },
       [](const RunController& c) { return c.metronome().bar_beat() == 0; }},
      {"preset", [](RunController& c) { c.apply_preset("Latin"); },
       [](const RunController& c) {
         return c.config().preset == "Latin" && c.status() == "Preset: Latin" &&
                c.engine()->min_bpm() == c.config().min_bpm.as_double();
       }},
  };
  for (const Case& k : cases) {
    Rig r;
    r.c->start();
    r.c->ui_queue()->put(BpmEvent{120.0});
    r.run_to(0.02);
    ASSERT_EQ(r.c->tempo().metro_period_ms(), 500) << k.name;
    EXPECT_FALSE(k.done(*r.c)) << k.name;
    k.command(*r.c);
    EXPECT_TRUE(k.done(*r.c)) << k.name;
  }
}

TEST(RunController, TheTrackerStateGoesOutOncePerChangeWhateverThePolls) {
  Rig r;
  r.c->start();
  r.run_to(0.2);
  r.c->lock();
  r.run_to(0.4);
  // Taps while locked make a tempo and a tap hold; the lock still holds the tempo.
  r.c->tap();
  r.run_to(0.9);
  r.c->tap();
  r.run_to(1.0);
  r.c->lock();  // unlocked: the tap hold holds it now
  r.run_to(1.2);
  r.c->stop();
  r.run_to(1.4);
  EXPECT_EQ(r.states(), (std::vector<std::string>{state_packet("free"), state_packet("locked"),
                                                  state_packet("held"), state_packet("stopped")}));
}

TEST(RunController, TempoAndBeatsGoToEveryOutputFromTheNextPollPass) {
  Rig r;
  r.c->start();
  r.timers.advance(0.005);
  r.c->ui_queue()->put(BpmEvent{120.0});
  r.c->ui_queue()->put(BeatPhaseEvent{T0 + 0.5});
  EXPECT_TRUE(r.sends.log.empty());  // nothing before a poll pass has handled them
  r.run_to(1.6);
  ASSERT_FALSE(r.sends.log.empty());
  EXPECT_EQ(r.sends.log[0].first, "bpm " + std::to_string(120.0));
  EXPECT_DOUBLE_EQ(r.sends.log[0].second, T0 + 0.025);  // at the next pass, not at the report
  EXPECT_EQ(r.sends.shown, std::vector<double>{120.0});
  EXPECT_EQ(r.sends.count("beat"), 3u);  // at 0.5, 1.0 and 1.5 s
  EXPECT_EQ(r.c->metronome().bar_beat(), 2);
  // What a drawer reads is the same state, in one copy.
  const RunSnapshot shown = r.c->snapshot();
  EXPECT_TRUE(shown.running);
  EXPECT_EQ(shown.bpm_text, "120.0");
  EXPECT_EQ(shown.metro_period_ms, 500);
  EXPECT_EQ(shown.bar_beat, 2);
  EXPECT_TRUE(shown.ticking);
  EXPECT_DOUBLE_EQ(shown.next_tick_time, r.c->metronome().next_tick_time());
  r.c->resync();
  EXPECT_EQ(r.sends.log.back().first, "resync");
  r.c->stop();
  EXPECT_FALSE(r.c->snapshot().running);
  EXPECT_EQ(r.c->snapshot().bpm_text, std::string(BPM_TEXT_IDLE));
}

// The run tells the sender each beat's place in the bar: a target on "bar_beat" counts 1 to 4
// and starts again at RESYNC's beat, on time or ahead of it with a latency alike.
TEST(RunController, EachBeatCarriesItsPlaceInTheBarToABarBeatTarget) {
  Rig r;
  test::UdpReceiver on_beat, ahead;
  json::Array targets;
  for (auto [rx, latency] : {std::pair{&on_beat, 0}, std::pair{&ahead, 30}}) {
    json::Object t = OscTarget::defaults();
    t.set(OscTarget::PORT, Number::whole(rx->port()));
    t.set(OscTarget::SEND_BPM, false);
    t.set(OscTarget::SEND_RESYNC, false);
    t.set(OscTarget::BEAT_VALUE, "bar_beat");
    t.set(OscTarget::LATENCY_MS, Number::whole(latency));
    targets.push_back(std::move(t));
  }
  r.c->config().targets = targets;
  r.c->start();
  r.c->ui_queue()->put(BpmEvent{120.0});
  r.c->ui_queue()->put(BeatPhaseEvent{T0 + 0.5});
  r.run_to(3.1);  // beats at 0.5 … 3.0 s: 1 2 3 4 1 2
  r.c->resync();  // 1, then 2 at 3.6 s
  r.run_to(3.7);
  r.c->stop();
  std::vector<std::string> want;
  for (int v : {1, 2, 3, 4, 1, 2, 1, 2}) {
    want.push_back(test::osc_string("/beat") + test::osc_string(",i") +
                   std::string{0, 0, 0, static_cast<char>(v)});
  }
  EXPECT_EQ(on_beat.take_packets(), want);
  EXPECT_EQ(ahead.take_packets(), want);
}

TEST(RunController, TheRecordsBeatClockDecidesWhetherTheExactTempoSetsThePeriod) {
  struct Case {
    std::optional<std::string> beat_clock;
    double period;  // of every tick and every scheduled one
  };
  const Case cases[] = {
      {"precise", 60.0 / 123.0712},
      {std::nullopt, 0.487},
      {"standard", 0.487},
  };
  for (const Case& c : cases) {
    Rig r;
    r.c->config().beat_clock = c.beat_clock;
    r.c->start();
    EXPECT_EQ(r.c->link().precise(), c.beat_clock == "precise");
    r.c->ui_queue()->put(BpmEvent{123.1, 0.5, 123.0712});
    r.c->ui_queue()->put(BeatPhaseEvent{T0 + 0.3});
    r.run_to(2.0);
    EXPECT_EQ(r.c->snapshot().bpm_text, "123.1");
    ASSERT_GE(r.sends.tick_periods.size(), 3u);
    for (double p : r.sends.tick_periods) EXPECT_NEAR(p, c.period, 1e-12) << c.period;
    ASSERT_FALSE(r.sends.scheduled_periods.empty());
    for (double p : r.sends.scheduled_periods) EXPECT_NEAR(p, c.period, 1e-12) << c.period;
    r.c->stop();
  }
}

TEST(RunController, ATransientMessageRevertsToTheBaseTextNeverToReady) {
  Rig r;
  r.c->set_status_transient("first", 400);
  r.timers.advance(0.150);
  r.c->set_status_transient("second", 600);
  const double second_at = r.timers.now();
  r.timers.advance_to(second_at + 0.300);  // past the first message's end: it was cancelled
  EXPECT_EQ(r.c->status(), "second");
  r.timers.advance_to(second_at + 0.599);
  EXPECT_EQ(r.c->status(), "second");
  r.timers.advance_to(second_at + 0.601);
  EXPECT_EQ(r.c->status(), "Stopped.");
  EXPECT_FALSE(r.c->status_timer_pending());
  r.c->start();
  r.c->set_status_transient("third", 100);
  r.timers.advance(0.100);
  EXPECT_EQ(r.c->status(), std::string(STATUS_LISTENING));
}

TEST(RunController, OnlyTheCurrentRunsFailureStopsItAndIsShown) {
  Rig r;
  r.c->start();
  const std::weak_ptr<const RunToken> first = r.c->run();
  r.c->stop();
  r.c->start();
  r.c->ui_queue()->put(ErrorEvent{"the ended run's", first});
  r.run_to(0.02);
  EXPECT_TRUE(r.c->running());
  EXPECT_TRUE(r.view.errors.empty());
  r.c->ui_queue()->put(ErrorEvent{"device gone", r.c->run()});
  r.run_to(0.04);
  EXPECT_FALSE(r.c->running());
  EXPECT_EQ(r.view.errors, std::vector<std::string>{"device gone"});
}


TEST(RunController, StopDiscardsTheTempoAndPhaseTheEndedRunHadQueued) {
  Rig r;
  r.c->start();
  // The engine's reports come on the run's own ring, as the live engine's adapters put them.
  ASSERT_TRUE(r.c->run()->engine_events.try_push(BpmEvent{120.0}));
  ASSERT_TRUE(r.c->run()->engine_events.try_push(BeatPhaseEvent{T0 + 0.5}));
  r.run_to(1.0);
  ASSERT_EQ(r.sends.count("bpm " + std::to_string(120.0)), 1u);
  ASSERT_GE(r.sends.count("beat"), 1u);
  // The UI thread is busy, as in the last poll interval before a STOP: the next tempo and phase
  // reports wait unhandled on the ring.
  ASSERT_TRUE(r.c->run()->engine_events.try_push(BpmEvent{128.0}));
  ASSERT_TRUE(r.c->run()->engine_events.try_push(BeatPhaseEvent{T0 + 1.2}));
  // A report of the sender's kind, queued alongside, survives STOP.
  r.c->ui_queue()->put(TcpStatusEvent{"desk", true});
  r.c->stop();
  const std::size_t sent_before_stop = r.sends.log.size();

  r.run_to(1.4);  // twenty passes of the poll loop
  EXPECT_EQ(r.c->tempo().shown_text(), std::string(BPM_TEXT_IDLE));
  EXPECT_EQ(r.c->tempo().metro_period_ms(), 0);
  EXPECT_EQ(r.sends.log.size(), sent_before_stop) << "a tempo or beat was sent after STOP";
  EXPECT_EQ(r.c->tcp_status().count("desk"), 1u);
}

}  // namespace
}  // namespace korvane
