// The metronome in simulated time: start on a predicted beat, phase correction, ticks on the
// ideal grid, RESYNC, and what the beat wheel and the bar indicator draw. Also the manual timer
// service the simulation runs on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/beat/manual_timers.h"
#include "core/beat/metronome.h"

namespace korvane {
namespace {

// The simulated clock starts here and the tests give their times as offsets from it. It is not 0,
// because the wheel treats a next tick time of 0 as no tick at all.
constexpr double T0 = 1000.0;

// Records what the metronome sends, with two separate histories: `log` holds the OSC-style
// messages stamped with the simulated time of the call, while `ticks` and `resyncs` hold the times
// the metronome itself reports. `timers` must be set before the first message, which Rig does.
struct Output final : TempoOutput {
  const ManualTimers* timers = nullptr;
  bool sender = true;
  struct Msg {
    std::string kind;
    double t;
  };
  std::vector<Msg> log;
  bool has_sender() const override { return sender; }
  // Any BPM message fails the running test, so every test that uses this output also checks that
  // none is sent.
  void send_bpm(double) override { ADD_FAILURE() << "the metronome sends no BPM"; }
  void send_beat() override { log.push_back({"beat", timers->now()}); }
  void send_resync() override { log.push_back({"resync", timers->now()}); }
  struct Tick {
    double ideal;
    int bar_beat;
    double period;
  };
  std::vector<Tick> ticks;
  std::vector<double> resyncs;
  void beat_ticked(double t, int bar_beat, double period) override {
    ticks.push_back({t, bar_beat, period});
  }
  void bar_resynced(double t) override { resyncs.push_back(t); }
  std::vector<double> beats() const {
    std::vector<double> t;
    for (const Msg& m : log) {
      if (m.kind == "beat") t.push_back(m.t);
    }
    return t;
  }
};

// Keeps only the latest wheel and layout but every bar colouring, because some tests check the
// intermediate looks of the bar as well as the last one.
struct View final : MetronomeView {
  std::vector<WheelItem> wheel;
  std::vector<BarSegment> layout;
  int layouts = 0;
  std::vector<BarColours> bars;
  void draw_beat_wheel(const std::vector<WheelItem>& items) override { wheel = items; }
  void lay_out_bar(const std::vector<BarSegment>& segments) override {
    layout = segments;
    ++layouts;
  }
  void colour_bar(const BarColours& colours) override { bars.push_back(colours); }
};

// A metronome wired to simulated timers and the two recorders. The members it refers to are
// declared before `m`, so they exist when it is constructed. `running` and `period_ms` are read
// through lambdas, so a test can change them in mid-run. The lambdas capture `this`, so a Rig must
// stay where it was built.
struct Rig {
  ManualTimers timers{T0};
  bool running = true;
  int period_ms = 500;
  Output out;
  View view;
  Metronome m{
      timers, out, view,
      MetronomeInputs{timers.clock(), [this] { return running; }, [this] { return period_ms; }}};
  Rig() { out.timers = &timers; }
  // Takes a time relative to T0, not a step: at(0.5) followed by at(0.6) advances the clock by 0.1
  // s.
  void at(double t) { timers.advance_to(T0 + t); }
};

// A beat that should fire at `ideal`: never after it (on-time timers), at most 1 ms before it,
// since delays are truncated to whole milliseconds.
void expect_on_time(double t, double ideal, double late_allowance = 0.0) {
  // The 1e-9 absorbs floating-point rounding; the 0.001 is the whole-millisecond truncation.
  EXPECT_GE(t, ideal - 0.001 - 1e-9);
  EXPECT_LE(t, ideal + late_allowance + 1e-9);
}

// Checks the order on a small schedule. Z's delay of -5 makes it due at 0, B and C share 10 ms and
// fire in the order they were started, B then starts E for 10 + 5 = 15 ms, D is cancelled before
// its 20 ms, and A comes last at 30 ms.
TEST(ManualTimers, FiresInDeadlineOrderIncludingTimersStartedByCallbacks) {
  ManualTimers timers(0.0);
  std::vector<std::pair<char, double>> fired;
  // Returns a callable that holds its own copy of the letter and records the simulated time at
  // which it runs.
  auto note = [&](char name) { return [&, name] { fired.push_back({name, timers.now()}); }; };
  timers.start(30, note('A'));
  timers.start(10, [&] {
    note('B')();
    timers.start(5, note('E'));  // due before A
  });
  const UiTimers::Id c = timers.start(10, note('C'));
  const UiTimers::Id d = timers.start(20, note('D'));
  timers.cancel(d);
  timers.start(-5, note('Z'));  // a negative delay counts as 0
  timers.advance_to(0.040);
  timers.cancel(c);  // already fired: ignored
  EXPECT_EQ(fired, (std::vector<std::pair<char, double>>{
                       {'Z', 0.0}, {'B', 0.010}, {'C', 0.010}, {'E', 0.015}, {'A', 0.030}}));
  EXPECT_EQ(timers.now(), 0.040);
  EXPECT_EQ(timers.pending(), 0u);

  // A stalled loop fires what fell due at the moment it runs again; lateness delays every timer.
  fired.clear();
  // F is due at 0.050. stall(1.0) moves the clock from 0.040 to 1.040 without firing anything, so
  // F is still pending and run_due() fires it at 1.040.
  timers.start(10, note('F'));
  timers.stall(1.0);
  EXPECT_EQ(timers.pending(), 1u);
  timers.run_due();
  // With 2 ms of lateness a timer started at 1.040 with no delay is due at 1.042, both in
  // next_deadline() and when it fires.
  timers.set_lateness([] { return 0.002; });
  timers.start(0, note('G'));
  EXPECT_EQ(timers.next_deadline(), 1.042);
  timers.advance(0.01);
  EXPECT_EQ(fired, (std::vector<std::pair<char, double>>{{'F', 1.040}, {'G', 1.042}}));
}

TEST(Metronome, StartsOnThePredictedBeatAtLeast20MsAhead) {
  struct Case {
    double prediction;  // relative to now
    int period_ms;
    bool running;
    std::optional<double> first_tick;  // relative to now; none = ignored
  };
  const Case cases[] = {
      {-0.010, 500, true, 0.490}, {0.015, 500, true, 0.515},    {0.3, 500, true, 0.3},
      {0.021, 500, true, 0.021},  {-1.2, 500, true, 0.3},       {0.019, 250, true, 0.269},
      {2.0, 500, true, 2.0},      {0.3, 0, true, std::nullopt}, {0.3, 500, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Rig r;
    r.period_ms = c.period_ms;
    r.running = c.running;
    r.m._phase_correct(T0 + c.prediction);
    r.at(3.0);
    const std::vector<double> beats = r.out.beats();
    if (!c.first_tick) {
      EXPECT_TRUE(beats.empty()) << c.prediction;
      EXPECT_FALSE(r.m.ticking());
      continue;
    }
    EXPECT_NEAR(r.m.next_tick_time() - r.period_ms / 1000.0 * beats.size(), T0 + *c.first_tick,
                1e-9)
        << c.prediction;
    ASSERT_FALSE(beats.empty()) << c.prediction;
    expect_on_time(beats[0], T0 + *c.first_tick);
    EXPECT_GE(beats[0], T0 + 0.020);
  }
}

TEST(Metronome, PhaseCorrectionMovesOnlyTheNextTickBySeventyPercentOfTheError) {
  struct Case {
    int period_ms;
    double now;         // relative to the pending tick t0
    double prediction;  // relative to t0
    double moved_to;    // relative to t0; 0 = unchanged
  };
  const Case cases[] = {
      {500, -0.3, 0.1, 0.07},    {500, -0.3, 0.45, -0.035},  // -0.05 after wrapping
      {500, -0.03, 0.45, -0.02},                             // not earlier than now + 10 ms
      {500, -0.3, 1.1, 0.07},    {500, -0.3, -0.2, -0.14},   {500, -0.3, 0.031, 0.0217},
      {500, -0.3, 0.02, 0.0},                             // dead band
      {500, -0.3, 0.03, 0.0},    {500, -0.3, 0.25, 0.0},  // a half period never qualifies
      {500, -0.3, 0.75, 0.0},    {500, -0.3, 0.23, 0.0},  // beyond 0.45 T = 0.225
      {250, -0.2, 0.11, 0.077},  {250, -0.2, -0.11, -0.077}, {250, -0.2, 0.115, 0.0},
  };
  for (const Case& c : cases) {
    Rig r;
    r.period_ms = c.period_ms;
    const double t0 = T0 + 0.5;
    r.m._phase_correct(t0);
    r.at(0.5 + c.now);
    const double before = *r.timers.next_deadline();
    r.m._phase_correct(t0 + c.prediction);
    EXPECT_NEAR(r.m.next_tick_time(), t0 + c.moved_to, 1e-9) << c.period_ms << " " << c.prediction;
    EXPECT_EQ(r.timers.pending(), 1u);
    if (c.moved_to == 0.0) {
      EXPECT_EQ(*r.timers.next_deadline(), before);  // the same tick, not a new one
    }

    // The period and the bar count stay; the ticks after the moved one follow from it.
    r.at(2.0);
    const std::vector<double> beats = r.out.beats();
    const double T = c.period_ms / 1000.0;
    ASSERT_GE(beats.size(), 2u);
    for (std::size_t k = 0; k < beats.size(); ++k)
      expect_on_time(beats[k], t0 + c.moved_to + k * T);
    EXPECT_EQ(r.m.bar_beat(), static_cast<int>((beats.size() - 1) % 4));
  }
}

// Each tick must be scheduled from the previous ideal time, not from the moment its timer fired.
// Otherwise an average lateness of 2 ms would add up to about 4 s over 2000 ticks, and the last
// beats would miss the 4 ms allowance by far.
TEST(Metronome, TicksStayOnTheIdealGridWhenEveryTimerFiresLate) {
  Rig r;
  r.period_ms = 468;  // 128 BPM
  // A fixed seed gives the same sequence of delays in every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  r.timers.set_lateness([&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % 4001 / 1e6;  // 0 to 4 ms
  });
  r.m._phase_correct(T0 + 0.5);
  r.at(0.5 + 2000 * 0.468 + 0.2);
  const std::vector<double> beats = r.out.beats();
  // The first tick and 2000 more. The extra 0.2 s in the line that advances the clock lets the
  // last one fire late but is too short for another period.
  ASSERT_EQ(beats.size(), 2001u);
  for (std::size_t k = 0; k < beats.size(); ++k) {
    expect_on_time(beats[k], T0 + 0.5 + 0.468 * k, 0.004);
  }
}

// Outputs that run their own clocks (Link, MIDI) get every tick at its ideal time, with or without
// an OSC sender, however late the timer fired.
TEST(Metronome, EveryTickReportsItsIdealTimeBarBeatAndPeriodSenderOrNot) {
  Rig r;
  r.out.sender = false;
  r.timers.set_lateness([] { return 0.003; });
  r.m._phase_correct(T0 + 0.5);
  // Five periods after the first tick, plus 10 ms, which leaves room for the 3 ms of lateness: six
  // ticks in all.
  r.at(0.5 + 0.5 * 5 + 0.01);
  ASSERT_EQ(r.out.ticks.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(r.out.ticks[k].ideal, T0 + 0.5 + 0.5 * k) << k;
    EXPECT_EQ(r.out.ticks[k].bar_beat, k % 4) << k;
    EXPECT_DOUBLE_EQ(r.out.ticks[k].period, 0.5);
  }
  // Without a sender no beat message goes out, although every tick was reported.
  EXPECT_TRUE(r.out.log.empty());

  r.out.ticks.clear();
  // A resync counts as a tick of its own: it is reported at once as bar beat 0, with the current
  // time as its ideal time.
  r.m._resync();
  ASSERT_EQ(r.out.ticks.size(), 1u);
  EXPECT_EQ(r.out.ticks[0].bar_beat, 0);
  EXPECT_EQ(r.out.resyncs, std::vector<double>{r.timers.now()});
  EXPECT_EQ(r.out.ticks[0].ideal, r.timers.now());
}

// Beat 1 is lit in ACCENT and beats 2 to 4 in GREEN, on the label and on the segment alike; the
// other three segments stay ACCENT2.
TEST(Metronome, TicksCountTheBarWithOneLitSegment) {
  Rig r;
  // Lays the segments out before the first tick; without a layout the bar would have no fills to
  // check. The idle label already shows "1", but in FG_DIM.
  r.m._draw_bar_segments(100, 20);
  EXPECT_EQ(r.view.bars.back().label_text, "1");
  EXPECT_EQ(r.view.bars.back().label_colour, palette::FG_DIM);
  r.m._phase_correct(T0 + 0.5);
  const char* labels[] = {"1", "2", "3", "4", "1", "2"};
  for (int k = 0; k < 6; ++k) {
    // Looks 10 ms after each tick, when its colours have been drawn and the next tick is still far
    // off.
    r.at(0.5 + 0.5 * k + 0.01);
    const BarColours& bar = r.view.bars.back();
    const int beat = k % 4;
    const std::string_view lit = beat == 0 ? palette::ACCENT : palette::GREEN;
    EXPECT_EQ(bar.label_text, labels[k]);
    EXPECT_EQ(bar.label_colour, lit);
    ASSERT_EQ(bar.segment_fills.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(bar.segment_fills[i], i == beat ? lit : palette::ACCENT2) << k << " " << i;
    }
  }
  EXPECT_EQ(r.out.beats().size(), 6u);
}

TEST(Metronome, AfterAStallTheMissedTicksCatchUpOneMillisecondApart) {
  Rig r;
  r.m._phase_correct(T0 + 0.5);
  r.at(1.1);  // ticks at 0.5 and 1.0
  r.timers.stall(2.0);
  r.at(4.6);
  const std::vector<double> beats = r.out.beats();
  ASSERT_EQ(beats.size(), 9u);
  // 1.5, 2.0, 2.5 and 3.0 fell due during the stall.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(beats[2 + k], T0 + 3.1 + 0.001 * k, 1e-9) << k;
  expect_on_time(beats[6], T0 + 3.5);
  expect_on_time(beats[7], T0 + 4.0);
  expect_on_time(beats[8], T0 + 4.5);
  EXPECT_EQ(r.m.bar_beat(), 0);  // the ninth beat
}

// The new period leaves the pending tick alone and applies from there on: after 1.0 the beats come
// at 1.4 and 1.8, and the following one at 2.2 lies beyond the 1.9 reached here.
TEST(Metronome, ANewPeriodCountsFromTheNextScheduledTick) {
  Rig r;
  r.m._phase_correct(T0 + 0.5);
  r.at(0.6);
  r.period_ms = 400;  // the tick at 1.0 is already scheduled
  r.at(1.9);
  const std::vector<double> beats = r.out.beats();
  ASSERT_EQ(beats.size(), 4u);
  expect_on_time(beats[1], T0 + 1.0);
  expect_on_time(beats[2], T0 + 1.4);
  expect_on_time(beats[3], T0 + 1.8);
}

TEST(Metronome, ATickThatFindsTheRunOverLeavesItIdleUntilTheNextStart) {
  struct Case {
    bool running;
    int period_ms;
  };
  for (const Case c : {Case{false, 500}, Case{true, 0}}) {
    Rig r;
    r.m._phase_correct(T0 + 0.5);
    r.at(0.6);
    r.running = c.running;
    r.period_ms = c.period_ms;
    r.at(1.2);
    EXPECT_EQ(r.out.beats().size(), 1u);
    EXPECT_FALSE(r.m.ticking());
    EXPECT_EQ(r.timers.pending(), 0u);

    // Idle again, so the next prediction starts the metronome instead of correcting it.
    r.running = true;
    r.period_ms = 500;
    r.m._phase_correct(T0 + 1.25 + 0.2);
    EXPECT_EQ(r.m.next_tick_time(), T0 + 1.45);
  }
}

TEST(Metronome, ResyncMakesNowTheFirstBeatAndSendsBeatBeforeResync) {
  struct Case {
    bool running;
    int period_ms;
    bool sender;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {true, 500, true, {"beat", "resync"}},
      {true, 500, false, {}},
      {true, 0, true, {}},
      {false, 500, true, {}},
  };
  for (const Case& c : cases) {
    Rig r;
    r.m._draw_bar_segments(100, 20);
    r.m._phase_correct(T0 + 0.5);
    r.at(1.3);  // beats 0 and 1 shown, the next tick pending
    r.running = c.running;
    r.period_ms = c.period_ms;
    r.out.sender = c.sender;
    r.out.log.clear();
    const std::size_t bars_before = r.view.bars.size();
    r.m._resync();

    std::vector<std::string> sent;
    for (const Output::Msg& m : r.out.log) {
      sent.push_back(m.kind);
      EXPECT_EQ(m.t, T0 + 1.3);
    }
    EXPECT_EQ(sent, c.sent);
    if (!c.running || c.period_ms <= 0) {
      EXPECT_EQ(r.view.bars.size(), bars_before);
      EXPECT_EQ(r.m.bar_beat(), 1);
      continue;
    }
    // The bar goes through its idle look to beat 1.
    ASSERT_EQ(r.view.bars.size(), bars_before + 2);
    EXPECT_EQ(r.view.bars[bars_before].label_colour, palette::FG_DIM);
    EXPECT_EQ(r.view.bars[bars_before].segment_fills,
              std::vector<std::string_view>(4, palette::ACCENT2));
    EXPECT_EQ(r.view.bars.back().label_text, "1");
    EXPECT_EQ(r.view.bars.back().label_colour, palette::ACCENT);
    EXPECT_EQ(r.view.bars.back().segment_fills[0], palette::ACCENT);
    EXPECT_EQ(r.m.beat_flash_until(), T0 + 1.3 + 0.08);

    // The old pending tick is gone; the next follows one period after the resync.
    EXPECT_EQ(r.timers.pending(), 1u);
    r.out.sender = true;
    r.at(1.85);
    const std::vector<double> beats = r.out.beats();
    ASSERT_EQ(beats.size(), c.sender ? 2u : 1u);
    expect_on_time(beats.back(), T0 + 1.8);
    EXPECT_EQ(r.m.bar_beat(), 1);
  }
}

// The angle is the share of the period already gone, times 360. With 0.25 s of 0.5 s left it is
// 180 degrees, and with 0.499 s left it is 0.72. Times outside one period are wrapped, so 1.2 s
// left counts as 0.2 s and gives 216. A full turn is held at 359.9, and a very small slice is left
// out.
TEST(Metronome, WheelSliceSweepsClockwiseFromTwelveAsTheNextTickNears) {
  struct Case {
    double remaining;  // next tick time minus now, T = 0.5 s
    bool flashing;
    std::optional<double> angle;  // none = no slice
  };
  const Case cases[] = {
      {0.25, false, 180.0}, {0.499, false, 0.72}, {0.4997, false, std::nullopt},  // 0.216 degrees
      {0.5, false, 359.9},  // exactly one period wraps to phase 1
      {-0.1, false, 72.0},  // a late tick
      {-0.6, false, 72.0},  {1.2, false, 216.0},  {0.00001, false, 359.9},       {0.4, true, 72.0},
  };
  const double next = T0 + 0.5;
  for (const Case& c : cases) {
    const auto items =
        Metronome::beat_wheel_items(true, true, c.flashing, 0.5, next, next - c.remaining);
    // Circle, slice and hub in drawing order, or just circle and hub when there is no slice.
    ASSERT_EQ(items.size(), c.angle ? 3u : 2u) << c.remaining;
    EXPECT_EQ(items.front().kind, WheelItem::Kind::kCircle);
    EXPECT_EQ(items.front().fill, palette::ACCENT2);
    EXPECT_EQ(items.front().x0, 4);
    // From 4 to 60 is a circle of radius 28 around 32; the hub from 27 to 37 has radius 5 and the
    // same centre.
    EXPECT_EQ(items.front().x1, 60);
    const WheelItem& hub = items.back();
    EXPECT_EQ(hub.fill, palette::DARK_BG);
    EXPECT_EQ(hub.x0, 27);
    EXPECT_EQ(hub.y1, 37);
    if (!c.angle) continue;
    const WheelItem& slice = items[1];
    EXPECT_EQ(slice.kind, WheelItem::Kind::kPieSlice);
    // 90 degrees is twelve o'clock, and a negative extent turns clockwise.
    EXPECT_EQ(slice.start_deg, 90.0);
    EXPECT_NEAR(slice.extent_deg, -*c.angle, 1e-6) << c.remaining;
    EXPECT_EQ(slice.fill, c.flashing ? palette::WHITE : palette::GREEN);
    EXPECT_EQ(slice.y0, 4);
    EXPECT_EQ(slice.y1, 60);
  }

  // No sweep without a tempo, a tick time or a run.
  for (auto [T, next_tick, running] :
       {std::tuple{0.0, next, true}, std::tuple{0.5, 0.0, true}, std::tuple{0.5, next, false}}) {
    EXPECT_EQ(Metronome::beat_wheel_items(true, running, false, T, next_tick, next - 0.25).size(),
              2u);
  }
}

// Dot mode draws one circle around 32, and its size and colour both carry the state. The flash
// counts only during a run: when stopped, the flashing and the quiet case look the same.
TEST(Metronome, DotModeShowsRunningAndFlash) {
  struct Case {
    bool running, flashing;
    double radius;
    std::string_view fill;
  };
  const Case cases[] = {
      {true, true, 28, palette::WHITE},
      {true, false, 22, palette::GREEN},
      {false, true, 20, palette::ACCENT2},
      {false, false, 20, palette::ACCENT2},
  };
  for (const Case& c : cases) {
    const auto items = Metronome::beat_wheel_items(false, c.running, c.flashing, 0.5, T0, T0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, WheelItem::Kind::kCircle);
    EXPECT_EQ(items[0].x0, 32 - c.radius);
    EXPECT_EQ(items[0].y1, 32 + c.radius);
    EXPECT_EQ(items[0].fill, c.fill);
  }
}

TEST(Metronome, WheelRedrawsFollowTicksModeAndStop) {
  Rig r;
  r.m._phase_correct(T0 + 0.5);
  r.at(0.5);  // first tick, flash until 0.58
  r.m._toggle_beat_widget();
  ASSERT_EQ(r.view.wheel.size(), 1u);
  EXPECT_EQ(r.view.wheel[0].fill, palette::WHITE);
  r.at(0.579);
  r.m._update_beat_wheel();
  EXPECT_EQ(r.view.wheel[0].fill, palette::WHITE);
  r.at(0.581);
  r.m._update_beat_wheel();
  EXPECT_EQ(r.view.wheel[0].fill, palette::GREEN);

  r.m._toggle_beat_widget();
  r.at(0.75);  // half-way to the tick at 1.0
  r.m._update_beat_wheel();
  ASSERT_EQ(r.view.wheel.size(), 3u);
  EXPECT_NEAR(r.view.wheel[1].extent_deg, -180.0, 1e-6);

  // STOP: tick cancelled, period 0, running cleared, then the idle redraws.
  r.m.cancel_tick();
  r.period_ms = 0;
  r.running = false;
  r.m._draw_bar_segments(60, 20);
  r.m.reset_for_stop();
  EXPECT_EQ(r.view.wheel.size(), 2u);
  EXPECT_EQ(r.m.bar_beat(), -1);
  EXPECT_EQ(r.view.bars.back().label_colour, palette::FG_DIM);
  EXPECT_EQ(r.timers.pending(), 0u);
  r.at(5.0);
  EXPECT_EQ(r.out.beats().size(), 1u);
}

TEST(Metronome, BarSegmentsShareTheWidthWithThreePixelGaps) {
  struct Case {
    int w, h;
    std::vector<BarSegment> segments;  // empty = no layout at all
  };
  const Case cases[] = {
      {7, 20, {}},
      {8, 20, {{0, 2, -1, 18}, {2, 2, 1, 18}, {4, 2, 3, 18}, {6, 2, 5, 18}}},  // width rounds down
      {9, 20, {{0, 2, 0, 18}, {3, 2, 3, 18}, {6, 2, 6, 18}, {9, 2, 9, 18}}},
      {100, 20, {{0, 2, 22, 18}, {25, 2, 47, 18}, {50, 2, 72, 18}, {75, 2, 97, 18}}},
      {103, 30, {{0, 2, 23, 28}, {26, 2, 49, 28}, {52, 2, 75, 28}, {78, 2, 101, 28}}},
  };
  for (const Case& c : cases) {
    Rig r;
    r.m._resync();  // beat 0, and two ticks to beat 2
    r.m._metro_tick();
    r.m._metro_tick();
    ASSERT_EQ(r.m.bar_beat(), 2);
    r.view.bars.clear();
    r.m._draw_bar_segments(c.w, c.h);
    EXPECT_EQ(r.m.bar_rects(), c.segments) << c.w;
    if (c.segments.empty()) {
      EXPECT_EQ(r.view.layouts, 0);
      EXPECT_TRUE(r.view.bars.empty());
      // The label still counts without segments.
      r.m._update_bar();
      ASSERT_EQ(r.view.bars.size(), 1u);
      EXPECT_EQ(r.view.bars[0].label_text, "3");
      EXPECT_TRUE(r.view.bars[0].segment_fills.empty());
      continue;
    }
    EXPECT_EQ(r.view.layout, c.segments);
    ASSERT_EQ(r.view.bars.size(), 1u);  // coloured for the current beat at once
    EXPECT_EQ(r.view.bars[0].segment_fills,
              (std::vector<std::string_view>{palette::ACCENT2, palette::ACCENT2, palette::GREEN,
                                             palette::ACCENT2}));
  }
}

}  // namespace
}  // namespace korvane
