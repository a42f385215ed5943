// The level meter's items for the cases a user sees: a normal level, full scale, silence, two
// channels, a falling peak, and an area not laid out yet.
#include <gtest/gtest.h>

#include <cmath>

#include "core/monitor/level_meter.h"

namespace korvane {
namespace {

std::vector<MeterItem> rects(const LevelMeterFrame& f) {
  std::vector<MeterItem> out;
  for (const auto& it : f.items) {
    if (it.kind == MeterItem::Kind::kRect) out.push_back(it);
  }
  return out;
}

void expect_rect(const MeterItem& r, int x0, int y0, int x1, int y1, const char* colour) {
  EXPECT_EQ(r.x0, x0);
  EXPECT_EQ(r.y0, y0);
  EXPECT_EQ(r.x1, x1);
  EXPECT_EQ(r.y1, y1);
  EXPECT_STREQ(r.colour, colour);
}

TEST(LevelMeter, OneChannelAtHalfScaleIn400px) {
  std::vector<double> peaks;
  const auto f = LevelMeter::redraw({0.5}, peaks, 400, 16);
  ASSERT_TRUE(f.drawn);
  EXPECT_EQ(f.required_height, 16);
  // Grid lines first, at the six dB marks.
  std::vector<int> xs;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(f.items[i].kind, MeterItem::Kind::kGridLine);
    xs.push_back(f.items[i].x0);
  }
  EXPECT_EQ(xs, (std::vector<int>{80, 160, 240, 280, 320, 360}));
  const auto r = rects(f);
  ASSERT_EQ(r.size(), 3u);
  expect_rect(r[0], 0, 2, 280, 14, LevelMeter::GREEN_ZONE);
  expect_rect(r[1], 280, 2, 359, 14, LevelMeter::YELLOW_ZONE);
  expect_rect(r[2], 357, 2, 359, 14, LevelMeter::YELLOW_ZONE);  // peak marker
  EXPECT_EQ(f.readout, "-6.0 dB");
}

TEST(LevelMeter, FullScaleReachesTheRedZone) {
  std::vector<double> peaks;
  const auto f = LevelMeter::redraw({1.0}, peaks, 400, 16);
  const auto r = rects(f);
  ASSERT_EQ(r.size(), 4u);
  expect_rect(r[2], 360, 2, 400, 14, LevelMeter::RED_ZONE);
  expect_rect(r[3], 398, 2, 400, 14, LevelMeter::RED_ZONE);
  EXPECT_EQ(f.readout, "+0.0 dB");
  EXPECT_EQ(LevelMeter::redraw({3.0}, peaks, 400, 16).readout, "+9.5 dB");
}

TEST(LevelMeter, SilenceDrawsNoBarAndThePeakFallsAway) {
  std::vector<double> peaks;
  LevelMeter::redraw({1.0}, peaks, 400, 16);
  auto f = LevelMeter::redraw({0.0}, peaks, 400, 16);
  EXPECT_EQ(f.readout, LevelMeter::IDLE_READOUT);
  auto r = rects(f);
  ASSERT_EQ(r.size(), 1u);  // only the held peak, one redraw lower (about 1.11 dB)
  EXPECT_NEAR(peaks[0], 0.88, 1e-12);
  int redraws = 1;
  while (!rects(f).empty()) {
    f = LevelMeter::redraw({0.0}, peaks, 400, 16);
    ASSERT_LT(++redraws, 200);
  }
  // -60 dB is 60 / 1.11 redraws below full scale.
  EXPECT_NEAR(redraws, 54, 1);
}

TEST(LevelMeter, TwoChannelsStackAndTheReadoutShowsTheLouder) {
  std::vector<double> peaks;
  const auto f = LevelMeter::redraw({0.1, 0.5}, peaks, 400, 16);
  EXPECT_EQ(f.required_height, 30);
  const auto r = rects(f);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front().y0, 2);
  EXPECT_EQ(r.back().y0, 16);
  EXPECT_EQ(r.back().y1, 28);
  EXPECT_EQ(f.readout, "-6.0 dB");
  EXPECT_EQ(peaks.size(), 2u);
  // Back to one channel: peaks rebuilt, area shrinks.
  EXPECT_EQ(LevelMeter::redraw({0.1}, peaks, 400, 30).required_height, 16);
  EXPECT_EQ(peaks.size(), 1u);
}

// The readout never needs more than its width: far below the scale it reads "-∞", far above it
// is held at the top, and everything between keeps its sign.
TEST(LevelMeter, TheReadoutKeepsItsSignDownToTheFloorAndFitsItsWidth) {
  struct Case {
    double level;
    const char* readout;
  };
  for (const Case& c : {Case{1.0116e-5, "-99.9 dB"}, Case{1.0e-5, LevelMeter::IDLE_READOUT},
                        Case{2.37e-6, LevelMeter::IDLE_READOUT},  // -112.5 dB
                        Case{1.0e-6, LevelMeter::IDLE_READOUT}, Case{0.0, LevelMeter::IDLE_READOUT},
                        Case{9.8e4, "+99.8 dB"}, Case{1.0e6, LevelMeter::LOUDEST_READOUT}}) {
    std::vector<double> peaks;
    EXPECT_EQ(LevelMeter::redraw({c.level}, peaks, 400, 16).readout, c.readout) << c.level;
  }
  // Every level from below the floor to far above full scale, in steps of about 0.1 dB.
  for (double db = -130.0; db < 130.0; db += 0.0973) {
    std::vector<double> peaks;
    const auto f = LevelMeter::redraw({std::pow(10.0, db / 20.0)}, peaks, 400, 16);
    ASSERT_TRUE(f.readout.has_value());
    const std::string& r = *f.readout;
    if (r == LevelMeter::IDLE_READOUT) {
      EXPECT_LT(db, -99.9) << r;
      continue;
    }
    ASSERT_LE(r.size(), static_cast<std::size_t>(LevelMeter::READOUT_CHARS)) << db << ": " << r;
    ASSERT_EQ(r[0], db < 0 ? '-' : '+') << db << ": " << r;
  }
}

TEST(LevelMeter, TooNarrowOrStoppedDrawsOnlyWhatItShould) {
  std::vector<double> peaks;
  const auto narrow = LevelMeter::redraw({0.5}, peaks, 3, 16);
  EXPECT_FALSE(narrow.drawn);
  EXPECT_TRUE(narrow.items.empty());
  EXPECT_FALSE(narrow.readout.has_value());
  const auto stopped = LevelMeter::redraw({}, peaks, 400, 16);
  EXPECT_EQ(stopped.items.size(), 6u);  // grid only
  EXPECT_EQ(stopped.required_height, 16);
  EXPECT_EQ(stopped.readout, LevelMeter::IDLE_READOUT);
}

// The poll loop's pass against a plain redraw on every pass: the same peaks and the same picture
// throughout, and a pass skipped only when it would have drawn the same and left the peaks alone.
TEST(LevelMeter, APassDrawsAsAPlainRedrawAndSkipsOnlyRepeats) {
  struct Pass {
    std::vector<double> levels;
    int w;
    bool clear_peaks;  // as STOP does
    bool draws;
  };
  const std::vector<Pass> passes = {
      {{0.5}, 400, false, true},   // first
      {{0.5}, 400, false, true},   // the peak was new
      {{0.5}, 400, false, false},  // level and peak as before
      {{0.5}, 300, false, true},   // another width
      {{0.5}, 300, false, false},
      {{0.6}, 300, false, true},  // louder
      {{0.0}, 300, false, true},  // silence: the peak falls on every pass
      {{0.0}, 300, false, true},
      {{0.5}, 300, true, true},  // peaks cleared, levels as before the clear: drawn again
      {{}, 300, true, true},     // stopped
      {{}, 300, false, false},
      {{}, 300, false, false},
      {{0.0, 0.0}, 300, false, true},  // two silent channels
      {{0.0, 0.0}, 300, false, true},  // peaks zero from the first pass, now settled
      {{0.0, 0.0}, 300, false, false},
  };
  LevelMeterPass pass;
  std::vector<double> peaks, plain_peaks;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    SCOPED_TRACE(i);
    const Pass& p = passes[i];
    if (p.clear_peaks) {
      peaks.clear();
      plain_peaks.clear();
    }
    pass.levels = p.levels;
    EXPECT_EQ(pass.redraw(peaks, p.w, 16), p.draws);
    const LevelMeterFrame plain = LevelMeter::redraw(p.levels, plain_peaks, p.w, 16);
    EXPECT_EQ(peaks, plain_peaks);
    EXPECT_EQ(pass.frame.items, plain.items);
    EXPECT_EQ(pass.frame.readout, plain.readout);
    EXPECT_EQ(pass.frame.required_height, plain.required_height);
  }
}

TEST(LevelMeter, ASilentInputSettlesOnceItsPeakHasStoppedFalling) {
  LevelMeterPass pass;
  std::vector<double> peaks;
  pass.levels = {1.0};
  ASSERT_TRUE(pass.redraw(peaks, 400, 16));
  pass.levels = {0.0};
  int drawn = 0;
  for (int i = 0; i < 20000 && pass.redraw(peaks, 400, 16); ++i) ++drawn;
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_LT(peaks[0], 1e-300);  // rounding holds it at the smallest values, not always at 0
  EXPECT_GT(drawn, 100);        // every pass while the peak falls
  EXPECT_LT(drawn, 20000);
  EXPECT_FALSE(pass.redraw(peaks, 400, 16));
}

}  // namespace
}  // namespace korvane
