// The Link output's own arithmetic: the clock mapping, the beat that puts a bar beat on a tick,
// the peer count's text, and that nothing of Link exists before the first enable. The session
// itself, with a second peer, is in test_link_session.cpp (it needs a private network).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sync/link_output.h"

namespace korvane {
namespace {

TEST(LinkClockMap, ConvertsBothWaysInWholeMicrosecondsAtLargeClockValues) {
  const LinkClockMap map{-250.000125};
  struct Case {
    double program;
    std::int64_t link;
  };
  const Case cases[] = {
      {1000.0, 749'999'875},
      {1000.0000004, 749'999'875},  // rounded to the nearest microsecond
      {1000.0000006, 749'999'876},
      {2'000'000.5, 1'999'750'499'875},  // weeks of uptime keep sub-microsecond precision
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.to_link_micros(c.program), c.link) << c.program;
    EXPECT_NEAR(map.to_program_secs(c.link), c.program, 0.6e-6) << c.program;
  }
}

TEST(LinkClockMap, MeasureKeepsTheNarrowestBracketAndTakesItsMiddle) {
  // Scripted readings: program clock before, Link's clock, program clock after, per round. The
  // first round was preempted between its readings (a wide bracket, a wrong offset); the
  // second is tight.
  const std::vector<double> program = {10.0, 10.2, 11.0, 11.000002, 12.0, 12.00001};
  const std::vector<std::int64_t> link = {5'100'000, 6'000'001, 7'000'000};
  std::size_t p = 0, l = 0;
  const LinkClockMap map =
      LinkClockMap::measure([&] { return program.at(p++); }, [&] { return link.at(l++); }, 3);
  EXPECT_EQ(p, 6u);
  EXPECT_EQ(l, 3u);
  EXPECT_NEAR(map.offset_secs, 6.000001 - 11.000001, 1e-9);
}

TEST(LinkAlignedBeat, TheNearestBeatWithTheBarBeatsPhase) {
  struct Case {
    double current;
    int bar_beat;
    double expected;
  };
  const Case cases[] = {
      {0.0, 0, 0.0},
      {8.0, 0, 8.0},
      {8.1, 1, 9.0},
      {9.9, 1, 9.0},
      {10.5, 0, 12.0},  // the next bar's downbeat is nearer than this bar's
      {10.5, 3, 11.0},
      {8.5, 3, 7.0},    // the last bar's fourth beat is nearer than this bar's
      {13.0, 3, 15.0},  // a tie goes forward
      {-0.5, 0, 0.0},
      {-1.2, 3, -1.0},
      {-3.0, 2, -2.0},
      {1e6 + 0.25, 2, 1e6 + 2.0},
      {1e6 + 0.25, 3, 1e6 - 1.0},
  };
  for (const Case& c : cases) {
    const double b = aligned_beat(c.current, c.bar_beat, LinkOutput::QUANTUM);
    EXPECT_DOUBLE_EQ(b, c.expected) << c.current << " beat " << c.bar_beat;
    // Its phase is the bar beat and it lies within half a bar.
    EXPECT_DOUBLE_EQ(b - std::floor(b / 4.0) * 4.0, c.bar_beat) << c.current;
    EXPECT_LE(std::abs(b - c.current), 2.0) << c.current;
  }
}

TEST(LinkGlideShare, TakesAsMuchAsStillLeavesRoomToComeBackInSteps) {
  struct Case {
    double behind, step, share;
  };
  // n steps now, then n-1, …, 1: n(n+1)/2 steps in all; what fits in one step is taken at once.
  const Case cases[] = {
      {0.0, 0.003, 0.0},     {0.0015, 0.003, 0.0015}, {0.003, 0.003, 0.003},
      {0.009, 0.003, 0.006}, {-0.018, 0.003, -0.009}, {0.03, 0.003, 0.012},
      {0.05, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(glide_share(c.behind, c.step), c.share, 1e-12) << c.behind << " " << c.step;
  }
}

TEST(LinkPeersText, CountsPeersInTheWindowsWords) {
  EXPECT_EQ(link_peers_text(0), "Link: 0 peers");
  EXPECT_EQ(link_peers_text(1), "Link: 1 peer");
  EXPECT_EQ(link_peers_text(2), "Link: 2 peers");
}

TEST(LinkOutput, BeforeTheFirstEnableEveryCallIsKeptLocal) {
  // No Link instance exists yet, so no thread runs and nothing can be sent: the calls of a run
  // with the setting off must be harmless.
  LinkOutput out(system_clock());
  out.set_tempo(128.0);
  out.beat_ticked(steady_seconds(), 0);
  out.bar_resynced(steady_seconds());
  out.disable();
  EXPECT_FALSE(out.enabled());
  EXPECT_EQ(out.peers(), 0u);
}

}  // namespace
}  // namespace korvane
