// The precise beat clock in simulated time: it starts on the predicted beat, ticks at exact
// fractional times on the exact period plus its learnt drift dT, and takes every plausible
// prediction as a correction of the next tick and of dT. Also ManualTimers' exact-time timers.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/beat/manual_timers.h"
#include "core/beat/metronome.h"

namespace korvane {
namespace {

constexpr double T0 = 1000.0;

struct Output final : TempoOutput {
  const ManualTimers* timers = nullptr;
  std::vector<double> beats;  // when each beat message went out
  struct Tick {
    double ideal;
    int bar_beat;
    double period;
  };
  std::vector<Tick> ticks;
  std::vector<double> scheduled_periods;  // schedule_beat's, cancels left out
  bool has_sender() const override { return true; }
  void send_bpm(double) override { ADD_FAILURE() << "the metronome sends no BPM"; }
  void send_beat() override { beats.push_back(timers->now()); }
  void send_resync() override {}
  void schedule_beat(std::optional<double> beat_time, double period_secs, UiTimers&) override {
    if (beat_time) scheduled_periods.push_back(period_secs);
  }
  void beat_ticked(double t, int bar_beat, double period) override {
    ticks.push_back({t, bar_beat, period});
  }
};

struct View final : MetronomeView {
  void draw_beat_wheel(const std::vector<WheelItem>&) override {}
  void lay_out_bar(const std::vector<BarSegment>&) override {}
  void colour_bar(const BarColours&) override {}
};

struct Rig {
  ManualTimers timers{T0};
  bool running = true;
  double exact = 0.5;  // the tempo control's exact period
  Output out;
  View view;
  Metronome m{timers, out, view,
              MetronomeInputs{timers.clock(), [this] { return running; },
                              [this] { return TempoControl::period_ms_for(60.0 / exact); },
                              [] { return true; }, [this] { return exact; }}};
  Rig() { out.timers = &timers; }
  void at(double t) { timers.advance_to(T0 + t); }
};

TEST(ManualTimers, StartAtFiresAtTheExactDueTimeInOrderWithWholeMillisecondTimers) {
  ManualTimers timers(10.0);
  std::vector<std::pair<char, double>> fired;
  auto note = [&](char name) { return [&, name] { fired.push_back({name, timers.now()}); }; };
  timers.start_at(10.0123456, note('A'));
  timers.start(12, note('B'));
  const UiTimers::Id c = timers.start_at(10.005, note('C'));
  timers.start_at(9.0, note('D'));  // already past: at once
  timers.cancel(c);
  timers.advance_to(10.02);
  EXPECT_EQ(fired,
            (std::vector<std::pair<char, double>>{{'D', 10.0}, {'B', 10.012}, {'A', 10.0123456}}));
  // Lateness models a late loop for these too.
  fired.clear();
  timers.set_lateness([] { return 0.0005; });
  timers.start_at(10.0301, note('E'));
  timers.advance_to(10.04);
  EXPECT_EQ(fired, (std::vector<std::pair<char, double>>{{'E', 10.0306}}));
}

TEST(MetronomePrecise, StartsOnThePredictedBeatAtLeast20MsAheadAndTicksAtExactTimes) {
  struct Case {
    double prediction;  // relative to now
    double exact;
    bool running;
    std::optional<double> first_tick;  // relative to now; none = ignored
  };
  const Case cases[] = {
      {-0.010, 0.4873, true, 0.4773},  {0.015, 0.4873, true, 0.5023},
      {0.3001, 0.4873, true, 0.3001},  {0.019, 0.3337, true, 0.3527},
      {-1.2, 0.5, true, 0.3},          {0.3, 0.0, true, std::nullopt},
      {0.3, 0.5, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Rig r;
    r.exact = c.exact;
    r.running = c.running;
    r.m._phase_correct(T0 + c.prediction);
    r.at(3.0);
    if (!c.first_tick) {
      EXPECT_TRUE(r.out.beats.empty()) << c.prediction;
      EXPECT_FALSE(r.m.ticking());
      continue;
    }
    // No prediction after the start: the ticks fall on the exact period from the first, each at
    // its own fractional time, and every output hears that period.
    ASSERT_GE(r.out.beats.size(), 4u) << c.prediction;
    for (std::size_t k = 0; k < r.out.beats.size(); ++k) {
      const double ideal = T0 + *c.first_tick + static_cast<double>(k) * c.exact;
      EXPECT_NEAR(r.out.beats[k], ideal, 1e-9) << c.prediction << " tick " << k;
      EXPECT_NEAR(r.out.ticks[k].ideal, ideal, 1e-9);
      EXPECT_EQ(r.out.ticks[k].period, c.exact);
    }
    for (double p : r.out.scheduled_periods) EXPECT_EQ(p, c.exact);
    EXPECT_GE(r.out.beats[0], T0 + 0.020);
  }
}

TEST(MetronomePrecise, APredictionMovesTheNextTickByItsGainAndTeachesDrift) {
  struct Case {
    double now;         // relative to the pending tick t0
    double prediction;  // relative to t0
    double moved_to;    // relative to t0
    double drift;       // dT afterwards
  };
  // T = 0.5: errors up to 30 ms move a quarter of the way, larger ones 70 %, and 2 % of every
  // error goes into dT; 0.45 T = 0.225 and beyond is noise.
  const Case cases[] = {
      {-0.3, 0.010, 0.0025, 0.0002}, {-0.3, -0.020, -0.005, -0.0004},
      {-0.3, 0.030, 0.0075, 0.0006}, {-0.3, 0.040, 0.028, 0.0008},
      {-0.3, -0.1, -0.07, -0.002},   {-0.3, 0.45, -0.035, -0.001},  // -0.05 after wrapping
      {-0.3, 0.22, 0.154, 0.0044},   {-0.3, 0.23, 0.0, 0.0},
      {-0.3, -0.23, 0.0, 0.0},       {-0.3, 0.27, 0.0, 0.0},  // -0.23 after wrapping
      {-0.03, -0.05, -0.02, -0.001},                          // not earlier than now + 10 ms
  };
  for (const Case& c : cases) {
    Rig r;
    const double t0 = T0 + 0.5;
    r.m._phase_correct(t0);
    r.at(0.5 + c.now);
    r.m._phase_correct(t0 + c.prediction);
    EXPECT_NEAR(r.m.next_tick_time(), t0 + c.moved_to, 1e-9) << c.prediction;
    EXPECT_NEAR(r.m.drift_secs(), c.drift, 1e-12) << c.prediction;
    EXPECT_EQ(r.timers.pending(), 1u);
    EXPECT_NEAR(*r.timers.next_deadline(), t0 + c.moved_to, 1e-9) << c.prediction;

    // The ticks from the moved one on run at the exact period plus dT, and say so.
    r.at(3.0);
    const double T = 0.5 + c.drift;
    ASSERT_GE(r.out.beats.size(), 4u);
    for (std::size_t k = 0; k < r.out.beats.size(); ++k) {
      EXPECT_NEAR(r.out.beats[k], t0 + c.moved_to + static_cast<double>(k) * T, 1e-9)
          << c.prediction << " tick " << k;
      EXPECT_NEAR(r.out.ticks[k].period, T, 1e-12);
    }
    EXPECT_NEAR(r.out.scheduled_periods.back(), T, 1e-12);
    EXPECT_NEAR(r.m.period_secs(), T, 1e-12);
  }
}

TEST(MetronomePrecise, ARunOfPredictionsOnTheOffBeatPutsTheClockOnTheBeat) {
  // T = 0.5, ticks at t0 + k T; the music's beats at t0 + 0.25 + k T (half a beat off, as after
  // the tempo halved under the clock). One or two such predictions are noise; the third in a row
  // moves the next tick onto the music, and from then on ordinary corrections hold it there.
  struct Case {
    std::vector<double> offsets;  // of each prediction from the ticks' grid, one per beat
    bool moved;
  };
  const Case cases[] = {
      {{0.25, 0.25}, false},
      {{0.25, 0.25, 0.25}, true},
      {{0.24, -0.245, 0.25}, true},       // half a beat either way is the same off-beat
      {{0.25, 0.25, 0.01, 0.25}, false},  // a prediction on the beat ends the run
  };
  for (const Case& c : cases) {
    Rig r;
    const double t0 = T0 + 0.5;
    r.m._phase_correct(t0);
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      // Between two ticks, a beat period after the last prediction.
      r.at(0.5 + 0.1 + 0.5 * static_cast<double>(i));
      r.m._phase_correct(r.m.next_tick_time() + c.offsets[i]);
    }
    const double off = std::remainder(r.m.next_tick_time() - t0, 0.5);
    if (c.moved) {
      EXPECT_LT(std::abs(std::abs(off) - 0.25), 0.011) << c.offsets.size();
    } else {
      EXPECT_LT(std::abs(off), 0.011) << c.offsets.size();
    }
  }
}

TEST(MetronomePrecise, DriftStopsAtTwoPercentOfThePeriodAndIsForgottenWhenTheTempoMoves) {
  struct Case {
    double new_exact;  // the exact period after the drift was learnt
    double drift;      // dT then
  };
  // Learnt on 0.5 and clamped at +10 ms; a move of more than 2 % (10 ms) forgets it.
  const Case cases[] = {
      {0.5, 0.01}, {0.509, 0.01}, {0.491, 0.01}, {0.511, 0.0}, {0.489, 0.0}, {0.25, 0.0},
  };
  for (const Case& c : cases) {
    Rig r;
    r.m._phase_correct(T0 + 0.5);
    // Predictions 0.2 s late against each pending tick: 4 ms of dT each, which would be 40 ms.
    for (int i = 0; i < 10; ++i) {
      r.at(r.m.next_tick_time() - T0 - 0.3);
      r.m._phase_correct(r.m.next_tick_time() + 0.2);
    }
    EXPECT_NEAR(r.m.drift_secs(), 0.01, 1e-12);
    r.exact = c.new_exact;
    EXPECT_NEAR(r.m.period_secs(), c.new_exact + c.drift, 1e-12) << c.new_exact;
    EXPECT_NEAR(r.m.drift_secs(), c.drift, 1e-12) << c.new_exact;
    // The clamp belongs to the period it was learnt on: a learning step on the new tempo stays
    // within 2 % of that.
    r.at(r.m.next_tick_time() - T0 - 0.1);
    r.m._phase_correct(r.m.next_tick_time() - 0.2 * c.new_exact);
    EXPECT_LE(std::abs(r.m.drift_secs()), 0.02 * c.new_exact + 1e-12) << c.new_exact;
  }
}

TEST(MetronomePrecise, ResyncMakesNowTheFirstBeatAndTheGridFollowsFromIt) {
  Rig r;
  r.exact = 0.4687;
  r.m._phase_correct(T0 + 0.3);
  r.at(1.0);
  const std::size_t before = r.out.ticks.size();
  r.at(1.1234);
  r.m._resync();
  EXPECT_EQ(r.m.bar_beat(), 0);
  r.at(2.5);
  ASSERT_GE(r.out.ticks.size(), before + 3);
  for (std::size_t k = before; k < r.out.ticks.size(); ++k) {
    EXPECT_NEAR(r.out.ticks[k].ideal, T0 + 1.1234 + static_cast<double>(k - before) * 0.4687, 1e-9);
    EXPECT_EQ(r.out.ticks[k].bar_beat, static_cast<int>((k - before) % 4));
  }
}

}  // namespace
}  // namespace korvane
