// The engine monitor's drawings, computed without a toolkit: the onset-detection trace with its
// threshold and onsets, the confidence bar, the BPM history and the candidate-tempo curve, plus
// the looks of the octave badge and the stability label. The widget paints the items; tests
// check them. Everything is redrawn 50 times a second, so each drawing is written into a
// MonitorDrawing that the caller reuses: once its vectors have grown, nothing allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct MonitorPoint {
  int x = 0, y = 0;
  bool operator==(const MonitorPoint&) const = default;
};

struct MonitorItem {
  enum class Kind { kPolygon, kPolyline, kLine, kRect, kEllipse, kText };
  // Where the text's anchor point (x0, y0) sits on the text's box.
  enum class Anchor { kMiddleLeft, kTopRight, kBottomRight, kBottomMiddle, kTopLeft, kCentre };
  enum class Font { kTiny, kMono };

  Kind kind = Kind::kLine;
  // Line: its end points. Rect, ellipse: the corners of the box, x1 and y1 exclusive.
  // Text: the anchor point in (x0, y0).
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Polygon, polyline: the points first … first + count − 1 of the drawing's point list.
  std::uint32_t first = 0, count = 0;
  std::string_view fill;          // polygon, rect, ellipse, text colour; empty: not filled
  std::string_view outline;       // line, polyline, rect outline; empty: none
  int width = 1;                  // line and polyline width
  int dash_on = 0, dash_off = 0;  // a dashed line's pattern in px; 0: solid
  Anchor anchor = Anchor::kCentre;
  Font font = Font::kTiny;
  std::string text;  // short, so it stays in the string's own buffer
  int clip_x1 = -1;  // text: painted only left of this x (exclusive); -1: all of it

  bool operator==(const MonitorItem&) const = default;
};

// One canvas's picture: items in painting order over the canvas's background.
struct MonitorDrawing {
  std::vector<MonitorItem> items;
  std::vector<MonitorPoint> points;

  void clear() {
    items.clear();
    points.clear();
  }
  std::span<const MonitorPoint> points_of(const MonitorItem& it) const {
    return std::span<const MonitorPoint>(points).subspan(it.first, it.count);
  }
  bool operator==(const MonitorDrawing&) const = default;
};

// A text's size in pixels as the canvas paints it.
struct MonitorTextSize {
  int w = 0, h = 0;
};

// Measures texts in the fonts the canvases paint them in, so that the drawings can give each label
// room and a background of its own.
class MonitorTextMetrics {
 public:
  virtual ~MonitorTextMetrics() = default;
  virtual MonitorTextSize size(std::string_view text, MonitorItem::Font font) const = 0;
};

// A fixed cell per character (6 × 11 px tiny, 8 × 14 px mono): the sizes the legend's layout was
// drawn for; a wider font pushes the legend's parts apart.
class NominalTextMetrics : public MonitorTextMetrics {
 public:
  MonitorTextSize size(std::string_view text, MonitorItem::Font font) const override;
  static const NominalTextMetrics& instance();
};

// The box a text of `size` covers with its anchor at (x, y): x0, y0 inclusive, x1, y1 exclusive.
struct MonitorBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
MonitorBox text_box(int x, int y, MonitorItem::Anchor anchor, MonitorTextSize size);

// A label's text and colours.
struct MonitorLabelLook {
  std::string text;
  std::string_view fg, bg;
  bool operator==(const MonitorLabelLook&) const = default;
};

class AlgoMonitorDrawing {
 public:
  static constexpr double SCALE_DECAY = 0.997;  // per redraw: halves in about 231 redraws
  static constexpr double SCALE_FLOOR = 1e-10;
  static constexpr double MIN_HISTORY_SPAN_BPM = 5.0;
  static constexpr double HISTORY_MARGIN_BPM = 2.0;
  static constexpr int ACF_GRID_STEP_BPM = 20;
  static constexpr std::size_t STABILITY_MIN_VALUES = 4;
  static constexpr std::size_t STABILITY_WINDOW = 20;

  static constexpr std::string_view SIG_FILL = "#0a3d2e";
  static constexpr std::string_view THR_COL = "#ffd600";
  static constexpr std::string_view YELLOW = "#ffd600";
  static constexpr std::string_view MID_LINE = "#252545";
  static constexpr std::string_view ACF_FILL = "#1a1040";
  static constexpr std::string_view ACF_LINE = "#6040c0";
  static constexpr const char* NO_FIX_TEXT = " \u2014 ";
  static constexpr const char* NO_STABILITY_TEXT = " \u00b1-- ";
  // Space between the legend's parts, and around a label on its background.
  static constexpr int LEGEND_GAP_PX = 3;
  static constexpr int LABEL_PAD_PX = 1;

  // The onset-detection trace in a w × h canvas. Returns false when the canvas is to keep its
  // previous picture (fewer than two points to draw); `out` is then left as it was. The three
  // lists have equal length.
  bool draw_odf(std::span<const double> flux, std::span<const double> thr,
                const std::vector<bool>& ons, int w, int h, MonitorDrawing& out,
                const MonitorTextMetrics& metrics = NominalTextMetrics::instance());
  // The trace's vertical scale: follows a new maximum at once, else shrinks by SCALE_DECAY per
  // drawn trace. It is never reset.
  double scale_max() const { return _scale_max; }

  // Returns false when the canvas keeps its picture (narrower than 2 px).
  static bool draw_conf(double conf, int w, int h, MonitorDrawing& out);
  static MonitorLabelLook octave_badge(std::string_view fix);
  static MonitorLabelLook stability_look(double stability);
  // Each of these two leaves the canvas empty when there is nothing to draw.
  // Their labels come last, each on a background of its own, so that no curve hides them.
  static void draw_bpm_history(std::span<const double> history, int w, int h, MonitorDrawing& out,
                               const MonitorTextMetrics& metrics = NominalTextMetrics::instance());
  static void draw_acf(std::span<const double> scores, std::span<const double> bpms, double bpm_min,
                       double bpm_max, double peak_bpm, int w, int h, MonitorDrawing& out,
                       const MonitorTextMetrics& metrics = NominalTextMetrics::instance());

  // Population standard deviation of the newest STABILITY_WINDOW values, or −1.0 when there are
  // fewer than STABILITY_MIN_VALUES.
  static double stability_of(std::span<const double> history);

 private:
  double _scale_max = SCALE_FLOOR;
  // The trace reduced to one value per pixel column; kept between redraws.
  std::vector<double> f_, t_;
  std::vector<bool> o_;
};

}  // namespace korvane
