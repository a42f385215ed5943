// The controller's callback adapters and the monitor data they fill.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor/run_adapters.h"
#include "core/spsc_queue.h"
#include "support/test_support.h"

namespace korvane {
namespace {

// Owns everything one set of engine callbacks writes to, so a test reports through cb and then
// looks at where the report ended up: the run's ring, the UI queue or the monitor. Nothing runs on
// a thread of its own here. The callbacks are called directly, and the clock moves only when a
// test advances it. cb must stay the last member, because members are initialised in declaration
// order and it is built from all the others.
struct Adapters {
  std::shared_ptr<UiEventQueue> queue = std::make_shared<UiEventQueue>();
  std::shared_ptr<MonitorData> monitor = std::make_shared<MonitorData>();
  std::shared_ptr<RunToken> run = std::make_shared<RunToken>();
  test::FakeClock clock{500.0};
  EngineCallbacks cb;
  explicit Adapters(double auto_lock = 0.0)
      : cb(make_engine_callbacks(queue, monitor, run, clock.clock(), auto_lock)) {}

  // Pops until the ring is empty, so a second call returns only what was reported since the first.
  std::vector<EngineEvent> drain_ring() {
    std::vector<EngineEvent> out;
    while (auto e = run->engine_events.try_pop()) out.push_back(*e);
    return out;
  }
};

TEST(RunAdapters, EngineReportsTakeTheRunsRingAndErrorsTheFifo) {
  Adapters a;
  a.cb.on_beat();
  a.clock.advance(0.5);
  // This puts nothing in the ring, which is why five reports before the error give three events.
  // The confidence is kept and leaves with the next tempo.
  a.cb.on_debug_acf(0.625, "");  // the analysis gives the confidence before the tempo
  a.cb.on_bpm(128.4);
  a.cb.on_beat_phase(501.25);
  a.cb.on_error("device gone");
  const auto events = a.drain_ring();
  ASSERT_EQ(events.size(), 3u);
  // The beat was reported before the clock advanced by 0.5, so it carries 500.0 and not 500.5.
  EXPECT_EQ(std::get<OnsetEvent>(events[0]).time, 500.0);
  EXPECT_EQ(std::get<BpmEvent>(events[1]).bpm, 128.4);
  EXPECT_EQ(std::get<BpmEvent>(events[1]).conf, 0.625);
  EXPECT_EQ(std::get<BeatPhaseEvent>(events[2]).beat_abs, 501.25);
  ASSERT_EQ(a.queue->size(), 1u);
  // try_get removes the event, and the size check just above guarantees there is one to
  // dereference.
  EXPECT_EQ(std::get<ErrorEvent>(*a.queue->try_get()).message, "device gone");
  EXPECT_EQ(a.monitor->bpm_history_copy(), std::vector<double>{128.4});
}

// An exact value is used up by the next on_bpm. The second 128.4 therefore carries 0.0, which
// stands for no exact value, and not the 128.4372 left from the first.
TEST(RunAdapters, ATempoCarriesTheExactValueReportedJustBeforeItAndOnlyThat) {
  Adapters a;
  a.cb.on_exact_bpm(128.4372);
  a.cb.on_bpm(128.4);
  a.cb.on_bpm(128.4);  // a report without an exact value (standard clock)
  a.cb.on_exact_bpm(127.9516);
  a.cb.on_bpm(128.0);
  const auto events = a.drain_ring();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<BpmEvent>(events[0]).bpm, 128.4);
  EXPECT_EQ(std::get<BpmEvent>(events[0]).exact, 128.4372);
  EXPECT_EQ(std::get<BpmEvent>(events[1]).exact, 0.0);
  EXPECT_EQ(std::get<BpmEvent>(events[2]).bpm, 128.0);
  EXPECT_EQ(std::get<BpmEvent>(events[2]).exact, 127.9516);
  // The monitor's history keeps the reported values.
  EXPECT_EQ(a.monitor->bpm_history_copy(), (std::vector<double>{128.4, 128.4, 128.0}));
}

TEST(RunAdapters, AnEndedRunPutsNoMoreEvents) {
  Adapters a;
  // The flag is cleared before any report, and it stops both routes: the ring for beats and
  // tempos, and the queue for errors.
  a.run->active.store(false);
  a.cb.on_beat();
  a.cb.on_bpm(120.0);
  a.cb.on_beat_phase(1.0);
  a.cb.on_error("late");
  EXPECT_EQ(a.queue->size(), 0u);
  EXPECT_EQ(a.run->engine_events.size(), 0u);
}

// A replaced sender's reconnect thread may still report an attempt it began; once its callbacks
// are retired that report is dropped, so it cannot overwrite what the new sender said.
TEST(RunAdapters, ARetiredSendersConnectionReportsAreDropped) {
  auto queue = std::make_shared<UiEventQueue>();
  SenderCallbacks old_sender = make_sender_callbacks(queue);
  old_sender.on_tcp_status("desk", true);
  // Each set of sender callbacks has its own current flag, so retiring the old set leaves the new
  // one working on the same queue.
  old_sender.current->store(false);
  SenderCallbacks new_sender = make_sender_callbacks(queue);
  new_sender.on_tcp_status("desk", true);
  // The join follows at once, so the late report is over before the queue is read and the outcome
  // doesn't depend on timing.
  std::thread late([&] { old_sender.on_tcp_status("desk", false); });
  late.join();
  std::vector<std::pair<std::string, bool>> got;
  while (auto e = queue->try_get()) {
    // The pointer refers into e, so it is valid only within this pass of the loop.
    const auto* tcp = std::get_if<TcpStatusEvent>(&*e);
    ASSERT_NE(tcp, nullptr);
    got.emplace_back(tcp->label, tcp->connected);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"desk", true}, {"desk", true}}));
}

TEST(RunAdapters, AFullRingDropsAndCountsTheNewestWithoutWaiting) {
  Adapters a;
  const auto capacity = static_cast<long>(a.run->engine_events.capacity());
  ASSERT_EQ(capacity, static_cast<long>(RunToken::ENGINE_EVENT_CAPACITY));
  // Five more reports than fit, with nobody reading. The last one kept has i = capacity - 1, and
  // the check below computes its BPM with the same expression, so exact comparison holds.
  for (long i = 0; i < capacity + 5; ++i) a.cb.on_bpm(60.0 + 0.1 * static_cast<double>(i));
  EXPECT_EQ(a.run->engine_events.dropped(), 5u);
  const auto events = a.drain_ring();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(capacity));
  EXPECT_EQ(std::get<BpmEvent>(events.back()).bpm, 60.0 + 0.1 * static_cast<double>(capacity - 1));
  // Room again once the reader has caught up.
  a.cb.on_beat();
  EXPECT_EQ(a.drain_ring().size(), 1u);
  // The drop count is a running total: neither draining the ring nor a later successful report
  // resets it.
  EXPECT_EQ(a.run->engine_events.dropped(), 5u);
}

// Four threads with 50 puts each must give exactly 200 wakes, so no two puts may share one. The
// counter is atomic because the waker may run on several putting threads at once.
TEST(UiEventQueue, EveryPutFromAnyThreadCallsTheWakerUntilItIsCleared) {
  UiEventQueue q;
  std::atomic<int> wakes{0};
  q.set_waker([&] { ++wakes; });
  std::vector<std::thread> putters;
  for (int t = 0; t < 4; ++t) {
    putters.emplace_back([&q, t] {
      for (int i = 0; i < 50; ++i) q.put(TargetSendEvent{"t" + std::to_string(t)});
    });
  }
  for (std::thread& t : putters) t.join();
  EXPECT_EQ(wakes.load(), 200);
  EXPECT_EQ(q.size(), 200u);
  q.set_waker(nullptr);
  q.put(OnsetEvent{1.0});
  EXPECT_EQ(wakes.load(), 200);
  EXPECT_EQ(q.size(), 201u);
}

TEST(SpscQueue, ConcurrentReaderGetsEveryKeptItemInOrder) {
  // A small ring, so that the writer outruns the reader now and then and drops.
  SpscQueue<long> q(6);
  // The requested 6 is raised to 8.
  EXPECT_EQ(q.capacity(), 8u);
  constexpr long N = 200000;
  long kept = 0;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // try_push returns whether the item was kept, so adding the result counts the kept ones. kept
    // is a plain long, which is fine because the test reads it only after the join.
    for (long i = 1; i <= N; ++i) kept += q.try_push(i);
    done.store(true);
  });
  long last = 0, got = 0;
  bool ordered = true;
  for (;;) {
    // Read before draining, not after. Once it is true, every push has already happened, so the
    // drain that follows gets the rest. Read after the drain, it could miss items pushed between
    // the last empty pop and the flag.
    const bool finished = done.load();
    while (auto v = q.try_pop()) {
      // Greater, not exactly one more, because dropped items leave gaps in the sequence.
      ordered = ordered && *v > last;
      last = *v;
      ++got;
    }
    if (finished) break;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(got, kept);
  EXPECT_EQ(kept + static_cast<long>(q.dropped()), N);
  EXPECT_EQ(q.size(), 0u);
}

// The ODF lists keep 512 entries, so 600 reports leave 88 to 599. The tempo history keeps 120, so
// of 130 reports the first ten go and the oldest left is 60 + 10 = 70.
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
  EXPECT_EQ(bpms.front(), 70.0);
}

// Locked means a positive threshold with a confidence strictly below it: 0.39 locks at 0.4, but
// 0.4 itself doesn't. A threshold of zero or less never locks in these cases. The confidence and
// the octave fix are stored either way.
TEST(RunAdapters, AutoLockFollowsTheThresholdStrictly) {
  struct Case {
    double threshold, conf;
    bool locked;
  };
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
  // Taking the peak after the sort would give 75, since that 0.9 comes first by BPM.
  EXPECT_EQ(c.peak_bpm, 150.0);  // first of the two 0.9 scores
  EXPECT_EQ(c.bpms, (std::vector<double>{60.0, 60.0, 75.0, 120.0, 150.0, 200.0}));
  EXPECT_EQ(c.scores, (std::vector<double>{0.1, 0.5, 0.9, 0.2, 0.9, 0.3}));
  // An empty report changes nothing.
  a.cb.on_debug_acf_curve({}, {});
  EXPECT_EQ(a.monitor->curve_copy().bpms.size(), 6u);
}

// NaN compares false with everything, so a plain less-than on such values is not a valid ordering
// for std::sort and its behaviour would be undefined. Only the number of points is checked, as the
// order of NaN values is not what matters here.
TEST(RunAdapters, CurveWithNanValuesDoesNotBreakTheSort) {
  Adapters a;
  const double nan = std::nan("");
  const std::vector<double> scores = {nan, 0.5, 0.4, nan};
  const std::vector<double> bpms = {100.0, nan, 90.0, 90.0};
  a.cb.on_debug_acf_curve(scores, bpms);
  EXPECT_EQ(a.monitor->curve_copy().bpms.size(), 4u);
}

TEST(CurveBuffer, ReaderAlwaysGetsOneWholeCurveEvenWhenTheCurveOutgrowsTheBuffers) {
  CurveBuffer curve;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  constexpr int N = 20000;
  // Curve k has k % 40 + 1 points (and now and then more than the buffers hold), all of BPM k
  // and score k, so a curve assembled from two reports shows.
  std::thread writer([&] {
    std::vector<double> values;
    for (int k = 1; k <= N; ++k) {
      // Normally 1 to 40 points, for example 2 for k = 41. Each multiple of 997 exceeds the
      // reserved size, so growing is exercised while the reader is copying.
      const std::size_t n = k % 997 == 0 ? CurveBuffer::RESERVED_POINTS + 100 : k % 40 + 1;
      values.assign(n, static_cast<double>(k));
      curve.set(values, values);
      // The rest only once the reader is reading, so the two really overlap.
      while (k == 1 && reads.load() == 0) std::this_thread::yield();
    }
    done.store(true);
  });
  double last = 0;
  while (!done.load()) {
    const CurveBuffer::Curve c = curve.copy();
    ASSERT_EQ(c.bpms.size(), c.scores.size());
    // Nothing has been set yet. Such a copy is not counted as a read, so the writer stays at curve
    // 1 until the reader has really seen it.
    if (c.bpms.empty()) continue;
    const int k = static_cast<int>(c.peak_bpm);
    // Equal is allowed, since the reader may copy the same curve twice.
    ASSERT_GE(c.peak_bpm, last);  // never an older curve after a newer one
    last = c.peak_bpm;
    ASSERT_EQ(c.bpms.size(), k % 997 == 0 ? CurveBuffer::RESERVED_POINTS + 100
                                          : static_cast<std::size_t>(k % 40 + 1));
    for (std::size_t i = 0; i < c.bpms.size(); ++i) {
      ASSERT_EQ(c.bpms[i], c.peak_bpm);
      ASSERT_EQ(c.scores[i], c.peak_bpm);
    }
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(curve.copy().peak_bpm, static_cast<double>(N));
}

TEST(SeqHistory, ReaderAlwaysGetsConsecutiveValuesOldestFirst) {
  MonitorData m;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) {
      m.append_bpm(i);
      // The rest only once the reader is reading, so the two really overlap.
      while (i == 0 && reads.load() == 0) std::this_thread::yield();
    }
    done.store(true);
  });
  while (!done.load()) {
    const auto h = m.bpm_history_copy();
    ASSERT_LE(h.size(), MonitorData::BPM_HISTORY);
    for (std::size_t i = 1; i < h.size(); ++i) {
      // The writer appends consecutive integers, so a copy that mixed old and new slots would show
      // a jump.
      ASSERT_EQ(h[i], h[i - 1] + 1);
    }
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  const auto h = m.bpm_history_copy();
  ASSERT_EQ(h.size(), MonitorData::BPM_HISTORY);
  EXPECT_EQ(h.back(), 199999.0);
}

TEST(LevelSnapshot, ReaderNeverSeesATornList) {
  LevelSnapshot snap;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::thread writer([&] {
    std::vector<double> levels(8);
    for (int i = 1; i <= 200000; ++i) {
      // The length follows from the value: i = 8 gives one level, i = 15 gives eight. A list whose
      // length and contents come from different stores is therefore caught even if its values
      // agree.
      levels.assign(1 + i % 8, static_cast<double>(i));
      snap.store(levels);
      while (i == 1 && reads.load() == 0) std::this_thread::yield();
    }
    done.store(true);
  });
  while (!done.load()) {
    const auto got = snap.load();
    for (double v : got) {
      ASSERT_EQ(v, got.front());
    }
    // Loads before the first store may be empty, and front() on an empty vector is undefined.
    if (!got.empty()) {
      ASSERT_EQ(got.size(), 1 + static_cast<std::size_t>(got.front()) % 8);
    }
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  // 200000 is divisible by 8, so the last list holds a single level. The parentheses matter:
  // braces would make a list of two values.
  EXPECT_EQ(snap.load(), std::vector<double>(1 + 200000 % 8, 200000.0));
}

TEST(OdfHistory, ReaderAlwaysGetsThreeMatchingListsOfConsecutiveValues) {
  MonitorData m;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) {
      m.append_odf(i, i + 0.5, i % 7 == 0);
      while (i == 0 && reads.load() == 0) std::this_thread::yield();
    }
    done.store(true);
  });
  while (!done.load()) {
    const auto t = m.odf_copy();
    ASSERT_EQ(t.flux.size(), t.thr.size());
    ASSERT_EQ(t.flux.size(), t.ons.size());
    for (std::size_t i = 0; i < t.flux.size(); ++i) {
      // The three lists are tied to each other by value, so a copy that took one of them a step
      // later than the rest fails even when all have the same length. Halves are exact in a
      // double, so plain equality works.
      ASSERT_EQ(t.thr[i], t.flux[i] + 0.5);
      ASSERT_EQ(t.ons[i], static_cast<long>(t.flux[i]) % 7 == 0);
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
