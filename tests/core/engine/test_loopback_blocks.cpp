// The loopback block assembler on packet sequences of known timing: packets pass through
// unchanged, a silent output still yields blocks at the clock's pace, the zeros give way to the
// music when it returns, and the latency follows the packets' times.
#include "core/engine/loopback_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {
namespace {

constexpr std::int64_t SEC = LoopbackBlockAssembler::TICKS_PER_SEC;
constexpr std::int64_t MS = SEC / 1000;
constexpr int RATE = 48000;
constexpr int CHANNELS = 2;
constexpr std::int64_t GAP = 30 * MS;
constexpr std::size_t PACKET = 480;  // 10 ms, the usual device period

// A packet whose samples count up from `first`, so order and losses show.
std::vector<float> ramp(std::size_t frames, float first) {
  std::vector<float> s(frames * CHANNELS);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = first + static_cast<float>(i);
  return s;
}

std::int64_t ticks(std::size_t frames) {
  return static_cast<std::int64_t>(frames) * SEC / RATE;
}

TEST(LoopbackBlocks, PacketsPassThroughInOrderAndTheLatencyFollowsTheirTimes) {
  LoopbackBlockAssembler a(CHANNELS, RATE, GAP, 0);
  const std::vector<float> p1 = ramp(PACKET, 0.0f);
  const std::vector<float> p2 = ramp(PACKET, static_cast<float>(p1.size()));
  // Each packet is read 2 ms after its last frame was captured.
  a.add_packet(p1, PACKET, 0, ticks(PACKET) + 2 * MS);
  a.add_packet(p2, PACKET, ticks(PACKET), ticks(2 * PACKET) + 2 * MS);
  ASSERT_EQ(a.frames_ready(), 2 * PACKET);

  std::vector<float> block(700 * CHANNELS);
  const double latency = a.take(700, block, ticks(2 * PACKET) + 2 * MS);
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], static_cast<float>(i));
  // The 700th frame was captured 260 frames before the end of the second packet.
  EXPECT_NEAR(latency, (260.0 / RATE) + 0.002, 1e-6);
  EXPECT_EQ(a.frames_ready(), 2 * PACKET - 700);
}

TEST(LoopbackBlocks, PacketsWithoutTimesReportNoLatency) {
  LoopbackBlockAssembler a(CHANNELS, RATE, GAP, 0);
  a.add_packet(ramp(PACKET, 0.0f), PACKET, std::nullopt, 20 * MS);
  std::vector<float> block(PACKET * CHANNELS);
  EXPECT_EQ(a.take(PACKET, block, 20 * MS), 0.0);
}

TEST(LoopbackBlocks, APacketMarkedSilentGivesZerosOfItsLength) {
  LoopbackBlockAssembler a(CHANNELS, RATE, GAP, 0);
  a.add_packet({}, PACKET, 0, ticks(PACKET));
  ASSERT_EQ(a.frames_ready(), PACKET);
  std::vector<float> block(PACKET * CHANNELS, 1.0f);
  a.take(PACKET, block, ticks(PACKET));
  for (float v : block) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(a.next_frame_time(), ticks(PACKET));
}

// The engine's capture loop on an output that never plays, its recorder polling every 5 ms: blocks
// keep coming, all zeros, as many frames as the time allows, and dated no later than the time
// they stand for.
TEST(LoopbackBlocks, ASilentOutputYieldsZerosAtTheClocksPace) {
  LoopbackBlockAssembler a(CHANNELS, RATE, GAP, 0);
  EXPECT_FALSE(a.fill_silence(256, GAP)) << "no zeros before the silence gap has passed";

  const std::size_t block_frames = 256;
  const std::int64_t poll = 5 * MS;
  std::vector<float> block(block_frames * CHANNELS, 1.0f);
  std::size_t delivered = 0;
  for (std::int64_t now = poll; now <= 2 * SEC; now += poll) {
    // Every block that can be completed at this poll, as back-to-back record() calls would.
    for (;;) {
      while (a.frames_ready() < block_frames &&
             a.fill_silence(block_frames - a.frames_ready(), now)) {
      }
      if (a.frames_ready() < block_frames) break;
      const double latency = a.take(block_frames, block, now);
      const double block_end = static_cast<double>(delivered + block_frames) / RATE;
      EXPECT_NEAR(latency, static_cast<double>(now) / SEC - block_end, 1e-4);
      for (float v : block) ASSERT_EQ(v, 0.0f);
      delivered += block_frames;
    }
  }
  // Everything from the start up to the last poll, less what has not yet made a whole block.
  EXPECT_LE(delivered, static_cast<std::size_t>(2 * RATE));
  EXPECT_GT(delivered + block_frames, static_cast<std::size_t>(2 * RATE));
}

// After a silence the music returns. The zeros have run up to the moment of the poll, so the
// first packet (captured a little earlier, as a device's time stamps are) overlaps their time:
// the overlap is dropped, the rest follows the zeros, and a packet wholly inside their time is
// dropped without moving the clock back.
TEST(LoopbackBlocks, MusicAfterSilenceTakesOverFromTheZeros) {
  struct Case {
    const char* what;
    std::int64_t start_before_zeros_end;  // how far the packet starts before the zeros end
    std::size_t kept;
  };
  const Case cases[] = {
      {"starts where the zeros end", 0, PACKET},
      {"overlaps the zeros by 4 ms", 4 * MS, PACKET - 192},
      {"lies wholly inside the zeros", 15 * MS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackBlockAssembler a(CHANNELS, RATE, GAP, 0);
    const std::int64_t now = 100 * MS;
    ASSERT_TRUE(a.fill_silence(100 * PACKET, now));
    const std::size_t zeros = a.frames_ready();
    EXPECT_EQ(zeros, static_cast<std::size_t>(RATE / 10));
    const std::int64_t zeros_end = a.next_frame_time();

    const std::vector<float> p = ramp(PACKET, 1.0f);
    a.add_packet(p, PACKET, zeros_end - c.start_before_zeros_end, now + MS);
    ASSERT_EQ(a.frames_ready(), zeros + c.kept);
    EXPECT_EQ(a.next_frame_time(),
              std::max(zeros_end, zeros_end - c.start_before_zeros_end + ticks(PACKET)));

    std::vector<float> all(a.frames_ready() * CHANNELS);
    a.take(a.frames_ready(), all, now + MS);
    for (std::size_t i = 0; i < zeros * CHANNELS; ++i) ASSERT_EQ(all[i], 0.0f);
    const std::size_t skipped = PACKET - c.kept;
    for (std::size_t i = 0; i < c.kept * CHANNELS; ++i) {
      ASSERT_EQ(all[zeros * CHANNELS + i], p[skipped * CHANNELS + i]);
    }
    // The stream no longer counts as silent: the next poll right after adds nothing.
    EXPECT_FALSE(a.fill_silence(PACKET, now + 2 * MS));
  }
}

TEST(LoopbackBlocks, AnActiveStreamBetweenPacketsIsNotTakenForSilent) {
  LoopbackBlockAssembler a(CHANNELS, RATE, GAP, 0);
  // Time stamps that run 50 ms late: silence is judged by arrivals, not by them.
  a.add_packet(ramp(PACKET, 0.0f), PACKET, 0, 60 * MS);
  EXPECT_FALSE(a.fill_silence(PACKET, 60 * MS + GAP));
  EXPECT_EQ(a.frames_ready(), PACKET);
  EXPECT_TRUE(a.fill_silence(PACKET, 60 * MS + GAP + MS));
}

TEST(LoopbackBlocks, AStallIsMadeUpWithAtMostOneSecondOfZeros) {
  LoopbackBlockAssembler a(CHANNELS, RATE, GAP, 0);
  const std::int64_t now = 10 * SEC;
  std::size_t total = 0;
  while (a.fill_silence(RATE, now)) {
    total += a.frames_ready();
    std::vector<float> block(a.frames_ready() * CHANNELS);
    a.take(a.frames_ready(), block, now);
  }
  EXPECT_EQ(total, static_cast<std::size_t>(RATE));
  EXPECT_EQ(a.next_frame_time(), now);
}

}  // namespace
}  // namespace korvane
