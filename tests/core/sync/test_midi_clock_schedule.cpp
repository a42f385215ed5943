// The MIDI clock's timing in simulated time: a real Metronome on ManualTimers reports through
// TempoOutput as in the program, MidiClockFeed numbers its ticks, and MidiClockSchedule says
// when each Start, clock and Stop goes out. Commands reach the schedule at once here; the clock
// thread sees them within a few milliseconds, ahead of the ticks they are about.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/beat/manual_timers.h"
#include "core/beat/metronome.h"
#include "core/sync/midi_clock.h"
#include "core/sync/midi_clock_schedule.h"

namespace korvane {
namespace {

constexpr double START = 100.0;

struct Message {
  double time;
  std::uint8_t byte;
};

struct NoView : MetronomeView {
  void draw_beat_wheel(const std::vector<WheelItem>&) override {}
  void lay_out_bar(const std::vector<BarSegment>&) override {}
  void colour_bar(const BarColours&) override {}
};

// The window's adapter, reduced to the clock's share.
struct ClockOutput : TempoOutput {
  MidiClockFeed feed;
  MidiClockSchedule schedule;
  std::vector<double> ticks;  // ideal tick times, as reported
  bool has_sender() const override { return true; }
  void send_bpm(double) override {}
  void send_beat() override {}
  void send_resync() override {}
  void schedule_beat(std::optional<double> t, double period, UiTimers&) override {
    if (auto c = feed.next_tick(t, period)) schedule.apply(*c);
  }
  void beat_ticked(double t, int, double) override {
    feed.ticked();
    ticks.push_back(t);
  }
  void bar_resynced(double t) override { schedule.apply(feed.resynced(t)); }
};

struct Rig {
  ManualTimers timers{START};
  ClockOutput out;
  NoView view;
  bool running = true;
  int period_ms = 500;
  bool precise = false;  // the precise beat clock, on `exact` seconds
  double exact = 0.0;
  Metronome metro{timers,
                  out,
                  view,
                  {timers.clock(), [this] { return running; }, [this] { return period_ms; },
                   [this] { return precise; }, [this] { return exact; }}};
  std::vector<Message> sent;

  void start_run(double first_beat) {
    out.schedule.apply(out.feed.run_started());
    metro._phase_correct(first_beat);
  }
  void stop_run() {
    metro.cancel_tick();
    running = false;
    out.schedule.apply(out.feed.run_stopped());
    run_until(timers.now());
  }
  // Fires timers and clock messages in time order up to `end`; at equal times the clock first,
  // as its thread is not held up by the event loop.
  void run_until(double end) {
    for (;;) {
      const std::optional<double> due = out.schedule.next_deadline();
      const std::optional<double> timer = timers.next_deadline();
      if (due && *due <= end && (!timer || *due <= *timer)) {
        timers.advance_to(std::max(timers.now(), *due));
        std::uint8_t bytes[MidiClockSchedule::MAX_BYTES_PER_STEP];
        const std::size_t n = out.schedule.take(bytes);
        for (std::size_t i = 0; i < n; ++i)
          sent.push_back({std::max(timers.now(), *due), bytes[i]});
      } else if (timer && *timer <= end) {
        timers.advance_to(*timer);
      } else {
        timers.advance_to(end);
        return;
      }
    }
  }
  std::vector<double> clock_times() const {
    std::vector<double> t;
    for (const Message& m : sent) {
      if (m.byte == MIDI_CLOCK_BYTE) t.push_back(m.time);
    }
    return t;
  }
};

// Largest relative change of one interval against the one before, from message `from` on.
double max_glide_step(const std::vector<double>& t, std::size_t from = 1) {
  double worst = 0.0;
  for (std::size_t i = std::max<std::size_t>(from, 2); i < t.size(); ++i) {
    const double a = t[i - 1] - t[i - 2], b = t[i] - t[i - 1];
    worst = std::max(worst, std::abs(b - a) / a);
  }
  return worst;
}

// How far the clock message counted as tick k's lies from tick k, for every tick reported.
std::vector<double> tick_offsets(const std::vector<double>& clocks,
                                 const std::vector<double>& ticks,
                                 std::size_t first_tick_clock = 0) {
  std::vector<double> off;
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    const std::size_t i = first_tick_clock + k * MidiClockSchedule::PULSES_PER_BEAT;
    if (i < clocks.size()) off.push_back(clocks[i] - ticks[k]);
  }
  return off;
}

TEST(MidiClockSchedule, SendsAStartAtTheFirstTickThen24ClocksPerBeatOnTheTicksAndAStopAtStop) {
  Rig rig;
  const double first = START + 0.3;
  rig.start_run(first);
  rig.run_until(first + 4 * 0.5 + 0.01);  // five ticks
  rig.stop_run();

  ASSERT_GE(rig.sent.size(), 3u);
  EXPECT_EQ(rig.sent.front().byte, MIDI_START_BYTE);
  EXPECT_DOUBLE_EQ(rig.sent.front().time, first);
  EXPECT_EQ(rig.sent[1].byte, MIDI_CLOCK_BYTE);
  EXPECT_DOUBLE_EQ(rig.sent[1].time, first);
  EXPECT_EQ(rig.sent.back().byte, MIDI_STOP_BYTE);
  const auto starts = std::count_if(rig.sent.begin(), rig.sent.end(),
                                    [](const Message& m) { return m.byte == MIDI_START_BYTE; });
  EXPECT_EQ(starts, 1);

  const std::vector<double> clocks = rig.clock_times();
  ASSERT_EQ(rig.out.ticks.size(), 5u);
  EXPECT_EQ(clocks.size(), 4u * 24 + 1);  // up to the fifth tick, which is the last one
  for (std::size_t i = 1; i < clocks.size(); ++i) {
    EXPECT_NEAR(clocks[i] - clocks[i - 1], 0.5 / 24, 1e-9) << i;
  }
  for (double off : tick_offsets(clocks, rig.out.ticks)) EXPECT_NEAR(off, 0.0, 1e-9);

  // Nothing after the Stop.
  const std::size_t n = rig.sent.size();
  rig.run_until(rig.timers.now() + 2.0);
  EXPECT_EQ(rig.sent.size(), n);
}

TEST(MidiClockSchedule, ThePreciseClocksExactPeriodIsDividedInto24EqualPulses) {
  Rig rig;
  rig.precise = true;
  rig.exact = 0.4873;  // 487 whole milliseconds on the standard clock
  rig.period_ms = 487;
  const double first = START + 0.3;
  rig.start_run(first);
  rig.run_until(first + 4 * rig.exact + 0.01);
  const std::vector<double> clocks = rig.clock_times();
  ASSERT_EQ(rig.out.ticks.size(), 5u);
  ASSERT_EQ(clocks.size(), 4u * 24 + 1);
  for (std::size_t i = 1; i < clocks.size(); ++i) {
    EXPECT_NEAR(clocks[i] - clocks[i - 1], rig.exact / 24, 1e-9) << i;
  }
  for (double off : tick_offsets(clocks, rig.out.ticks)) EXPECT_NEAR(off, 0.0, 1e-9);
}

TEST(MidiClockSchedule, ANewTempoGlidesInAndTheClockLandsOnTheTicksAgainWithinTwoBeats) {
  struct Case {
    int from_ms, to_ms;
  };
  for (const Case c : {Case{500, 461}, Case{500, 600}, Case{400, 300}}) {
    SCOPED_TRACE(std::to_string(c.from_ms) + " -> " + std::to_string(c.to_ms) + " ms");
    Rig rig;
    rig.period_ms = c.from_ms;
    rig.start_run(START + 0.1);
    rig.run_until(START + 0.1 + 2 * c.from_ms / 1000.0 + 0.05);  // three ticks
    const std::size_t before = rig.clock_times().size();
    rig.period_ms = c.to_ms;
    rig.run_until(rig.timers.now() + 8 * c.to_ms / 1000.0);

    const std::vector<double> clocks = rig.clock_times();
    EXPECT_LE(max_glide_step(clocks, before - 2), MidiClockSchedule::GLIDE_MAX_STEP + 1e-9);
    const std::vector<double> off = tick_offsets(clocks, rig.out.ticks);
    ASSERT_GE(off.size(), 8u);
    for (std::size_t k = 5; k < off.size(); ++k) EXPECT_NEAR(off[k], 0.0, 1e-4) << "tick " << k;
    const double last = clocks.back() - clocks[clocks.size() - 2];
    EXPECT_NEAR(last, c.to_ms / 1000.0 / 24, 1e-6);
  }
}

TEST(MidiClockSchedule, APhaseCorrectionIsSpreadOverTheFollowingClocksAndTheTicksAreMetAgain) {
  struct Case {
    const char* name;
    double at_beat_fraction;  // when in the beat the prediction comes
    double shift_secs;        // of the predicted beat against the metronome's next tick
  };
  const Case cases[] = {
      {"late, early in the beat", 0.1, 0.08},
      {"early, early in the beat", 0.1, -0.08},
      {"late, just before the tick", 0.9, 0.1},
      {"early, just before the tick", 0.85, -0.06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start_run(START + 0.1);
    const double third_tick = START + 0.1 + 2 * 0.5;
    rig.run_until(third_tick + c.at_beat_fraction * 0.5);
    const double next_tick = rig.metro.next_tick_time();
    const std::size_t before = rig.clock_times().size();
    rig.metro._phase_correct(next_tick + c.shift_secs);
    ASSERT_NE(rig.metro.next_tick_time(), next_tick) << "the metronome took no correction";
    rig.run_until(rig.timers.now() + 6 * 0.5);

    const std::vector<double> clocks = rig.clock_times();
    EXPECT_LE(max_glide_step(clocks, before - 2), MidiClockSchedule::GLIDE_MAX_STEP + 1e-9);
    const std::vector<double> off = tick_offsets(clocks, rig.out.ticks);
    ASSERT_GE(off.size(), 8u);
    for (std::size_t k = 6; k < off.size(); ++k) EXPECT_NEAR(off[k], 0.0, 1e-4) << "tick " << k;
  }
}

TEST(MidiClockSchedule, AResyncSendsAStartAgainAtTheNextBarsFirstBeatOnItsTick) {
  Rig rig;
  rig.start_run(START + 0.1);
  rig.run_until(START + 0.1 + 1.5 + 0.2);  // four ticks, then into the beat
  const std::size_t ticks_before = rig.out.ticks.size();
  rig.metro._resync();
  const double resync_tick = rig.out.ticks.back();
  rig.run_until(rig.timers.now() + 7 * 0.5);

  std::vector<double> starts;
  for (std::size_t i = 0; i < rig.sent.size(); ++i) {
    if (rig.sent[i].byte != MIDI_START_BYTE) continue;
    starts.push_back(rig.sent[i].time);
    ASSERT_LT(i + 1, rig.sent.size());
    EXPECT_EQ(rig.sent[i + 1].byte, MIDI_CLOCK_BYTE);  // the downbeat's clock follows it
    EXPECT_EQ(rig.sent[i + 1].time, rig.sent[i].time);
  }
  ASSERT_EQ(starts.size(), 2u);
  // The resync tick is bar beat 0; the next bar begins four ticks later.
  ASSERT_GT(rig.out.ticks.size(), ticks_before + 4);
  EXPECT_NEAR(starts[1], rig.out.ticks[ticks_before + 4], 1e-4);
  EXPECT_NEAR(starts[1], resync_tick + 4 * 0.5, 1e-4);
  const std::vector<double> clocks = rig.clock_times();
  EXPECT_LE(max_glide_step(clocks), MidiClockSchedule::GLIDE_MAX_STEP + 1e-9);
  // From the new Start on, 24 clocks per beat on the ticks.
  const std::size_t at_start =
      static_cast<std::size_t>(std::find(clocks.begin(), clocks.end(), starts[1]) - clocks.begin());
  ASSERT_LT(at_start, clocks.size());
  const std::vector<double> after(rig.out.ticks.begin() + ticks_before + 4, rig.out.ticks.end());
  for (double off : tick_offsets(clocks, after, at_start)) EXPECT_NEAR(off, 0.0, 1e-4);
}

TEST(MidiClockSchedule, ANewRunAfterStopStartsAgainAtItsFirstTick) {
  Rig rig;
  rig.start_run(START + 0.1);
  rig.run_until(START + 1.0);
  rig.stop_run();
  rig.running = true;
  const double second = START + 3.05;
  rig.start_run(second);
  rig.run_until(second + 0.3);

  std::string kinds;
  for (const Message& m : rig.sent) {
    if (m.byte != MIDI_CLOCK_BYTE) kinds += m.byte == MIDI_START_BYTE ? 'S' : 'P';
  }
  EXPECT_EQ(kinds, "SPS");
  const auto second_start = std::find_if(rig.sent.rbegin(), rig.sent.rend(), [](const Message& m) {
    return m.byte == MIDI_START_BYTE;
  });
  EXPECT_DOUBLE_EQ(second_start->time, second);
}

TEST(MidiClockSchedule, NothingIsSentBeforeAStartOrAfterAStopWithoutOne) {
  MidiClockSchedule s;
  EXPECT_FALSE(s.next_deadline());
  s.apply({MidiClockCommand::Kind::kNextTick, 1, START, 0.5});  // no run yet
  EXPECT_FALSE(s.next_deadline());
  s.apply({MidiClockCommand::Kind::kRunStart, 0, 0.0, 0.0});
  EXPECT_FALSE(s.next_deadline());  // no tick known yet
  s.apply({MidiClockCommand::Kind::kRunStop, 0, 0.0, 0.0});
  EXPECT_FALSE(s.next_deadline());  // no Start went out, so no Stop either
}

}  // namespace
}  // namespace korvane
