// The level meter's drawing, computed without a toolkit: one bar per input channel on a -60..0 dB
// scale with green/yellow/red zones, a falling peak-hold marker and the dB readout. The window
// paints the items; tests check them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct MeterItem {
  enum class Kind { kGridLine, kRect };
  Kind kind;
  int x0, y0, x1, y1;
  const char* colour;
  bool operator==(const MeterItem&) const = default;
};

struct LevelMeterFrame {
  int required_height = 16;
  bool drawn = false;                  // false: area not laid out yet, nothing touched
  std::vector<MeterItem> items;        // in drawing order
  std::optional<std::string> readout;  // new readout text, when it changes
};

struct LevelMeter {
  static constexpr double PEAK_FALL = 0.88;  // per redraw
  static constexpr double YELLOW_FROM = 0.7;
  static constexpr double RED_FROM = 0.9;
  static constexpr int BAR_HEIGHT_PX = 12;
  static constexpr int BAR_GAP_PX = 2;
  static constexpr double FLOOR_DB = -60.0;
  static constexpr double MIN_LEVEL = 0.000001;
  static constexpr const char* GRID = "#252545";
  static constexpr const char* GREEN_ZONE = "#00c853";
  static constexpr const char* YELLOW_ZONE = "#ffd600";
  static constexpr const char* RED_ZONE = "#f44336";
  static constexpr const char* IDLE_READOUT = "-\u221e  ";
  // The readout's width in characters: "-99.9 dB". A reading that needs more shows IDLE_READOUT
  // below the scale (anything under -99.9 dB is silence here) and "+99.9 dB" above it, so the
  // sign is never cut off.
  static constexpr int READOUT_CHARS = 8;
  static constexpr const char* LOUDEST_READOUT = "+99.9 dB";

  // One redraw: updates `peaks` (rebuilt with zeros when the channel count changes) and returns
  // what to draw in an area of width w and height h.
  static LevelMeterFrame redraw(const std::vector<double>& levels, std::vector<double>& peaks,
                                int w, int h);
  // The same into `out`, whose item list keeps its capacity: a redraw 50 times a second
  // allocates nothing once the list has grown.
  static void redraw_into(const std::vector<double>& levels, std::vector<double>& peaks, int w,
                          int h, LevelMeterFrame& out);
  // Scale position 0..1 of a linear level.
  static double position(double level);
};

// The meter as a poll loop redraws it, 50 times a second: the levels are loaded into `levels`,
// and redraw() draws into `frame`, both kept between passes so that a pass allocates nothing.
// A pass whose levels, peaks and size are those of the last drawing, with peaks that drawing
// left unchanged (stopped, or silence after the peaks have fallen), would draw the same again
// and leave the peaks as they are: it draws nothing and `frame` keeps the last drawing.
class LevelMeterPass {
 public:
  std::vector<double> levels;
  LevelMeterFrame frame;

  // Returns false when the pass drew nothing.
  bool redraw(std::vector<double>& peaks, int w, int h);

 private:
  std::vector<double> last_levels_, last_peaks_;
  int last_w_ = 0, last_h_ = 0;
  bool settled_ = false;  // the last drawing left the peaks as it found them
};

}  // namespace korvane
