/*
 * Turns linear channel levels into the rectangles, grid lines and readout of a level meter on a
 * decibel scale. The caller owns the peak-hold values, and a redraw moves them on, so it is a step
 * in time as well as a drawing. The pass at the end wraps this and skips the work once neither the
 * input nor the peaks change.
 */
#include "core/monitor/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvane {

// FLOOR_DB maps to 0 and 0 dB (level 1.0) to 1. The lower limit keeps log10 away from zero and
// negative levels; NaN gets past both std::max and std::clamp, so it is caught by itself before
// callers convert to int.
double LevelMeter::position(double level) {
  const double db = 20.0 * std::log10(std::max(level, MIN_LEVEL));
  const double p = (db - FLOOR_DB) / -FLOOR_DB;
  if (std::isnan(p)) return 0.0;
  return std::clamp(p, 0.0, 1.0);
}

LevelMeterFrame LevelMeter::redraw(const std::vector<double>& levels, std::vector<double>& peaks,
                                   int w, int h) {
  LevelMeterFrame f;
  redraw_into(levels, peaks, w, h, f);
  return f;
}

void LevelMeter::redraw_into(const std::vector<double>& levels, std::vector<double>& peaks, int w,
                             int h, LevelMeterFrame& f) {
  f.drawn = false;
  f.items.clear();
  f.readout.reset();
  const std::size_t n = levels.size();
  // A changed channel count starts all peaks afresh. The peaks move before the width check, so
  // they go on falling while the meter is too narrow to draw, at a speed set by how often this is
  // called.
  if (peaks.size() != n) peaks.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) peaks[i] = std::max(levels[i], peaks[i] * PEAK_FALL);

  // No channels still reserve the height of one bar. Three bars have two gaps, and the extra 4 px
  // include the 2 px above the first bar.
  const int m = static_cast<int>(std::max<std::size_t>(n, 1));
  f.required_height = BAR_HEIGHT_PX * m + BAR_GAP_PX * (m - 1) + 4;
  if (w < 4) return;
  f.drawn = true;

  for (int d : {-48, -36, -24, -18, -12, -6}) {
    // The 60 dB span is written out here, so changing FLOOR_DB alone would not move the grid. On
    // 200 px, -6 dB lands at 54 / 60 × 200 = 180.
    const int x = static_cast<int>((d + 60) / 60.0 * w);
    f.items.push_back({MeterItem::Kind::kGridLine, x, 0, x, h, GRID});
  }
  if (n == 0) {
    f.readout = IDLE_READOUT;
    return;
  }
  const int Y = static_cast<int>(YELLOW_FROM * w);
  const int R = static_cast<int>(RED_FROM * w);
  for (std::size_t i = 0; i < n; ++i) {
    const int y0 = 2 + static_cast<int>(i) * (BAR_HEIGHT_PX + BAR_GAP_PX);
    const int y1 = y0 + BAR_HEIGHT_PX;
    const int fill = static_cast<int>(position(levels[i]) * w);
    const double peak_pos = position(peaks[i]);
    const int peak = static_cast<int>(peak_pos * w);
    if (fill > 0) {
      // The bar is cut at the zone borders: with Y at 70 and R at 90, a fill of 95 gives 0 to 70,
      // 70 to 90 and 90 to 95.
      const int g = std::min(fill, Y);
      if (g > 0) f.items.push_back({MeterItem::Kind::kRect, 0, y0, g, y1, GREEN_ZONE});
      if (fill > Y)
        f.items.push_back({MeterItem::Kind::kRect, Y, y0, std::min(fill, R), y1, YELLOW_ZONE});
      if (fill > R) f.items.push_back({MeterItem::Kind::kRect, R, y0, fill, y1, RED_ZONE});
    }
    // The mark is 2 px wide and ends at the peak's column, so smaller positions are left out. Its
    // colour follows the unrounded position.
    if (peak > 2) {
      const char* c =
          peak_pos >= RED_FROM ? RED_ZONE : (peak_pos >= YELLOW_FROM ? YELLOW_ZONE : GREEN_ZONE);
      f.items.push_back({MeterItem::Kind::kRect, peak - 2, y0, peak, y1, c});
    }
  }
  const double loudest = *std::max_element(levels.begin(), levels.end());
  f.readout = IDLE_READOUT;
  if (loudest > MIN_LEVEL) {
    const double db = 20.0 * std::log10(loudest);
    char buf[32];
    // Judged on the rounded text: -99.96 dB prints as "-100.0 dB", one character too many.
    const int len = std::snprintf(buf, sizeof buf, "%+.1f dB", db);
    // A text that is too long leaves the idle readout for a quiet level and becomes
    // LOUDEST_READOUT for one above 0 dB.
    if (len <= READOUT_CHARS) {
      f.readout = buf;
    } else if (db > 0) {
      f.readout = LOUDEST_READOUT;
    }
  }
}

bool LevelMeterPass::redraw(std::vector<double>& peaks, int w, int h) {
  if (settled_ && w == last_w_ && h == last_h_ && levels == last_levels_ && peaks == last_peaks_) {
    return false;
  }
  last_levels_ = levels;  // the copies keep their capacity
  last_peaks_ = peaks;
  last_w_ = w;
  last_h_ = h;
  LevelMeter::redraw_into(levels, peaks, w, h, frame);
  // last_peaks_ was copied before the redraw, so equality means this pass left the peaks at rest
  // and repeating it would change nothing. While a peak falls, or the meter is too narrow to draw,
  // the next call redraws.
  settled_ = frame.drawn && peaks == last_peaks_;
  return true;
}

}  // namespace korvane
