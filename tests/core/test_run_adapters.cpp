// The controller's callback adapters and the monitor data they fill.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/run_adapters.h"
#include "support/test_support.h"

namespace korvane {
namespace {

// Calls the callbacks from make_engine_callbacks directly, with no engine behind them, and checks
// where the reports end up: as events in the queue and as values in MonitorData. The fixture
// shares its queue, monitor and run token with the callbacks, so a test can end the run or read
// the results from outside. The last two tests leave the callbacks out and run a writer thread
// against a reader, with values chosen so that a mixed copy shows.
struct Adapters {
  std::shared_ptr<UiEventQueue> queue = std::make_shared<UiEventQueue>();
  std::shared_ptr<MonitorData> monitor = std::make_shared<MonitorData>();
  std::shared_ptr<RunToken> run = std::make_shared<RunToken>();
  test::FakeClock clock{500.0};
  // Declared last because members are initialised in declaration order and the callbacks are built
  // from the ones above.
  EngineCallbacks cb;
  explicit Adapters(double auto_lock = 0.0)
      : cb(make_engine_callbacks(queue, monitor, run, clock.clock(), auto_lock)) {}

  std::vector<UiEvent> drain() {
    std::vector<UiEvent> out;
    while (auto e = queue->try_get()) out.push_back(*e);
    return out;
  }
};

TEST(RunAdapters, ReportsBecomeEventsInOrder) {
  Adapters a;
  a.cb.on_beat();
  a.clock.advance(0.5);
  a.cb.on_bpm(128.4);
  a.cb.on_beat_phase(501.25);
  a.cb.on_error("device gone");
  const auto events = a.drain();
  ASSERT_EQ(events.size(), 4u);
  // The onset keeps the clock's time at the call, not the 500.5 reached before the drain.
  EXPECT_EQ(std::get<OnsetEvent>(events[0]).time, 500.0);
  EXPECT_EQ(std::get<BpmEvent>(events[1]).bpm, 128.4);
  EXPECT_EQ(std::get<BeatPhaseEvent>(events[2]).beat_abs, 501.25);
  EXPECT_EQ(std::get<ErrorEvent>(events[3]).message, "device gone");
  EXPECT_EQ(a.monitor->bpm_history_copy(), std::vector<double>{128.4});
}

TEST(RunAdapters, AnEndedRunPutsNoMoreEvents) {
  Adapters a;
  // The callbacks share this token, so clearing it after they were built still silences them.
  a.run->active.store(false);
  a.cb.on_beat();
  a.cb.on_bpm(120.0);
  a.cb.on_beat_phase(1.0);
  a.cb.on_error("late");
  EXPECT_EQ(a.queue->size(), 0u);
}

TEST(RunAdapters, HistoriesAreBoundedAndGrowTogether) {
  Adapters a;
  for (int i = 0; i < 600; ++i) a.cb.on_debug_odf(i, i + 0.5, i % 7 == 0);
  for (int i = 0; i < 130; ++i) a.cb.on_bpm(60.0 + i);
  const auto odf = a.monitor->odf_copy();
  ASSERT_EQ(odf.flux.size(), 512u);
  ASSERT_EQ(odf.thr.size(), 512u);
  ASSERT_EQ(odf.ons.size(), 512u);
  EXPECT_EQ(odf.flux.front(), 88.0);  // the oldest 88 were dropped
  EXPECT_EQ(odf.thr.back(), 599.5);
  EXPECT_EQ(odf.ons.front(), 88 % 7 == 0);
  const auto bpms = a.monitor->bpm_history_copy();
  ASSERT_EQ(bpms.size(), 120u);
  // 130 reports into 120 places drop the first ten, so the oldest left is 60 + 10.
  EXPECT_EQ(bpms.front(), 70.0);
}

TEST(RunAdapters, AutoLockFollowsTheThresholdStrictly) {
  struct Case {
    double threshold, conf;
    bool locked;
  };
  // Locking needs a confidence below the threshold: 0.39 locks at 0.4, an equal 0.4 does not.
  for (const Case& c : {Case{0.0, 0.01, false}, Case{0.4, 0.39, true}, Case{0.4, 0.4, false},
                        Case{0.4, 0.9, false}, Case{-1.0, 0.0, false}}) {
    Adapters a(c.threshold);
    a.cb.on_debug_acf(c.conf, "\u00d72");
    EXPECT_EQ(a.monitor->auto_locked.load(), c.locked) << c.threshold << " " << c.conf;
    EXPECT_EQ(a.monitor->acf_conf.load(), c.conf);
    EXPECT_EQ(a.monitor->acf_fix.load(), OctaveFix::kDouble);
  }
}

TEST(RunAdapters, CurveIsSortedByBpmThenScoreWithThePeakFromTheReportedOrder) {
  Adapters a;
  const std::vector<double> scores = {0.2, 0.9, 0.5, 0.9, 0.1, 0.3};
  const std::vector<double> bpms = {120.0, 150.0, 60.0, 75.0, 60.0, 200.0};
  a.cb.on_debug_acf_curve(scores, bpms);
  const auto c = a.monitor->curve_copy();
  // Sorting puts 75 ahead of 150, so the peak has to be picked before the sort.
  EXPECT_EQ(c.peak_bpm, 150.0);  // first of the two 0.9 scores
  EXPECT_EQ(c.bpms, (std::vector<double>{60.0, 60.0, 75.0, 120.0, 150.0, 200.0}));
  EXPECT_EQ(c.scores, (std::vector<double>{0.1, 0.5, 0.9, 0.2, 0.9, 0.3}));
  // An empty report changes nothing.
  a.cb.on_debug_acf_curve({}, {});
  EXPECT_EQ(a.monitor->curve_copy().bpms.size(), 6u);
}

TEST(RunAdapters, CurveWithNanValuesDoesNotBreakTheSort) {
  Adapters a;
  const double nan = std::nan("");
  const std::vector<double> scores = {nan, 0.5, 0.4, nan};
  const std::vector<double> bpms = {100.0, nan, 90.0, 90.0};
  // NaN compares false with everything, which breaks the ordering std::sort requires under a plain
  // less-than. Only the count is checked, as no order is promised.
  a.cb.on_debug_acf_curve(scores, bpms);
  EXPECT_EQ(a.monitor->curve_copy().bpms.size(), 4u);
}

TEST(LevelSnapshot, ReaderNeverSeesATornList) {
  LevelSnapshot snap;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<double> levels(8);
    for (int i = 1; i <= 200000; ++i) {
      // The value fixes the length: 10 is stored as three tens, so a reader can check a list by
      // itself.
      levels.assign(1 + i % 8, static_cast<double>(i));
      snap.store(levels);
    }
    done.store(true);
  });
  long reads = 0;
  while (!done.load()) {
    const auto got = snap.load();
    for (double v : got) {
      ASSERT_EQ(v, got.front());
    }
    // A read before the first store may find the list empty.
    if (!got.empty()) {
      ASSERT_EQ(got.size(), 1 + static_cast<std::size_t>(got.front()) % 8);
    }
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(snap.load(), std::vector<double>(1 + 200000 % 8, 200000.0));
}

TEST(OdfHistory, ReaderAlwaysGetsThreeMatchingListsOfConsecutiveValues) {
  MonitorData m;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Threshold and onset flag follow from the flux value: 14 goes with 14.5 and true.
    for (int i = 0; i < 200000; ++i) m.append_odf(i, i + 0.5, i % 7 == 0);
    done.store(true);
  });
  long reads = 0;
  while (!done.load()) {
    const auto t = m.odf_copy();
    ASSERT_EQ(t.flux.size(), t.thr.size());
    ASSERT_EQ(t.flux.size(), t.ons.size());
    for (std::size_t i = 0; i < t.flux.size(); ++i) {
      ASSERT_EQ(t.thr[i], t.flux[i] + 0.5);
      ASSERT_EQ(t.ons[i], static_cast<long>(t.flux[i]) % 7 == 0);
      // The first value may be any, since old entries drop out, but a gap or repeat after it
      // fails.
      if (i > 0) {
        ASSERT_EQ(t.flux[i], t.flux[i - 1] + 1);
      }
    }
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(m.odf_copy().flux.back(), 199999.0);
}

}  // namespace
}  // namespace korvane
