/*
 * Turns series of numbers into flat lists of paint items for a canvas, without painting anything
 * itself. A draw function checks its input, works out a value-to-pixel mapping, writes the curve's
 * points into the drawing's shared point list, then appends items that refer to ranges of that
 * list. Items are painted in the order they are added, so fills come before lines and labels come
 * after the curves. The onset trace alone keeps state between calls, its vertical scale and its
 * reduction buffers; the other drawings depend on their arguments alone.
 */
#include "core/monitor/algo_monitor_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/beat/tempo_control.h"
#include "core/palette.h"

namespace korvane {
namespace {

using Kind = MonitorItem::Kind;
using Anchor = MonitorItem::Anchor;
using Font = MonitorItem::Font;

// Truncation toward zero. Converting NaN or an out-of-range double to int is undefined, and a
// damaged estimate can hand us either; such a value lands on 0 or saturates.
int trunc_px(double v) {
  // 1e9 fits in a 32-bit int with room to spare, so callers can still add or subtract a canvas
  // size without overflow. NaN needs its own test because std::clamp would pass it through.
  constexpr double LIMIT = 1e9;
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -LIMIT, LIMIT));
}

// No decimals, rounded like every displayed number (TempoControl::bpm_text has one decimal).
std::string whole_text(double v) {
  // snprintf cuts the text to 31 characters, so an absurdly large value cannot overrun the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The reference holds until the next item is added, which may move the whole vector.
MonitorItem& add(MonitorDrawing& d, Kind kind) {
  MonitorItem& it = d.items.emplace_back();
  it.kind = kind;
  return it;
}

// The item stores a view of the colour and not a copy, so the characters must outlive the drawing.
void add_line(MonitorDrawing& d, int x0, int y0, int x1, int y1, std::string_view colour,
              int width = 1) {
  MonitorItem& it = add(d, Kind::kLine);
  it.x0 = x0;
  it.y0 = y0;
  it.x1 = x1;
  it.y1 = y1;
  it.outline = colour;
  it.width = width;
}

void add_box(MonitorDrawing& d, Kind kind, int x0, int y0, int x1, int y1, std::string_view fill,
             std::string_view outline = {}) {
  MonitorItem& it = add(d, kind);
  it.x0 = x0;
  it.y0 = y0;
  it.x1 = x1;
  it.y1 = y1;
  it.fill = fill;
  it.outline = outline;
}

// The text is copied into the item, so a temporary string will do; the colour remains a view.
void add_text(MonitorDrawing& d, int x, int y, std::string_view text, Anchor anchor, Font font,
              std::string_view colour) {
  MonitorItem& it = add(d, Kind::kText);
  it.x0 = x;
  it.y0 = y;
  it.text.assign(text);
  it.anchor = anchor;
  it.font = font;
  it.fill = colour;
}

// A polygon or polyline over the points first … first + count − 1.
void add_path(MonitorDrawing& d, Kind kind, std::size_t first, std::size_t count,
              std::string_view colour) {
  // Items hold indices into the point list, not pointers, so they remain right when the list
  // grows. A polygon takes its colour as fill, a polyline as outline.
  MonitorItem& it = add(d, kind);
  it.first = static_cast<std::uint32_t>(first);
  it.count = static_cast<std::uint32_t>(count);
  if (kind == Kind::kPolygon) {
    it.fill = colour;
  } else {
    it.outline = colour;
  }
}

// A label over a curve: its own background, then the text.
void add_label(MonitorDrawing& d, int x, int y, std::string_view text, Anchor anchor, Font font,
               std::string_view colour, const MonitorTextMetrics& metrics) {
  // The background comes from the same anchor and metrics as the text, so the two stay together.
  // With nominal metrics, "120" anchored top right at (100, 4) covers x 82 to 100 and y 4 to 15;
  // the padded box is 81 to 101 and 3 to 16.
  constexpr int PAD = AlgoMonitorDrawing::LABEL_PAD_PX;
  const MonitorBox b = text_box(x, y, anchor, metrics.size(text, font));
  add_box(d, Kind::kRect, b.x0 - PAD, b.y0 - PAD, b.x1 + PAD, b.y1 + PAD, palette::DARK_BG);
  add_text(d, x, y, text, anchor, font, colour);
}

// Position i of a series drawn right-aligned from x_off.
int column(int x_off, std::size_t i) {
  return x_off + static_cast<int>(i);
}

// 100 values on 300 px start at column 200, which puts the newest at column 299. With n at or
// above w the offset is 0. A negative w would turn huge in the cast; the callers return first for
// widths under 4.
int right_aligned_offset(std::size_t n, int w) {
  return n < static_cast<std::size_t>(w) ? w - static_cast<int>(n) : 0;
}

}  // namespace

// Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "±5" is three bytes
// but two cells, 12 px in the tiny font.
MonitorTextSize NominalTextMetrics::size(std::string_view text, MonitorItem::Font font) const {
  int chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;  // code points
  return font == Font::kMono ? MonitorTextSize{8 * chars, 14} : MonitorTextSize{6 * chars, 11};
}

// Built on first use and kept until exit, so the reference can serve as a default argument.
const NominalTextMetrics& NominalTextMetrics::instance() {
  static const NominalTextMetrics metrics;
  return metrics;
}

// Starts from the centred position, and a case overrides just the axes on which its anchor
// differs. An 18 × 11 text anchored middle left at (16, 8) keeps the centred y of 3 and covers x
// 16 to 34, y 3 to 14.
MonitorBox text_box(int ax, int ay, MonitorItem::Anchor anchor, MonitorTextSize size) {
  const int w = size.w, h = size.h;
  int x = ax - w / 2, y = ay - h / 2;  // centre
  switch (anchor) {
    case Anchor::kMiddleLeft:
      x = ax;
      break;
    case Anchor::kTopRight:
      x = ax - w;
      y = ay;
      break;
    case Anchor::kBottomRight:
      x = ax - w;
      y = ay - h;
      break;
    case Anchor::kBottomMiddle:
      y = ay - h;
      break;
    case Anchor::kTopLeft:
      x = ax;
      y = ay;
      break;
    case Anchor::kCentre:
      break;
  }
  return {x, y, x + w, y + h};
}

bool AlgoMonitorDrawing::draw_odf(std::span<const double> flux, std::span<const double> thr,
                                  const std::vector<bool>& ons, int w, int h, MonitorDrawing& out,
                                  const MonitorTextMetrics& metrics) {
  // The shortest list sets the length, so unequal lists cannot be read past their end. No values,
  // or a canvas under 4 px, gives an empty picture and true; a single value goes on to the m < 2
  // test, which keeps the old picture.
  const std::size_t n = std::min({flux.size(), thr.size(), ons.size()});
  if (w < 4 || n == 0) {
    out.clear();
    return true;
  }
  std::span<const double> f = flux.first(n);
  std::span<const double> t = thr.first(n);
  // f, t and o refer either to the caller's data or to the reduced members, so the drawing code
  // below is the same for both. The flags need a pointer because std::vector<bool> has no
  // contiguous bools for a span.
  const std::vector<bool>* o = &ons;
  if (n > static_cast<std::size_t>(w)) {
    // One point per pixel column: each column takes the peaks of the values it covers, so a
    // short onset spike is never dropped.
    const double step = static_cast<double>(n) / w;
    f_.resize(static_cast<std::size_t>(w));
    t_.resize(static_cast<std::size_t>(w));
    o_.resize(static_cast<std::size_t>(w));
    for (int i = 0; i < w; ++i) {
      // A column ends where the next begins, since both use the same product: 1000 values on 300
      // px give a step of 3.33, so column 1 covers values 3 to 5. The step is above 1 here, so a
      // column has at least one value.
      const std::size_t s = std::min(static_cast<std::size_t>(i * step), n - 1);
      const std::size_t e = std::min(static_cast<std::size_t>((i + 1) * step), n);
      double fm = flux[s], tm = thr[s];
      bool om = ons[s];
      for (std::size_t j = s + 1; j < e; ++j) {
        fm = std::max(fm, flux[j]);
        tm = std::max(tm, thr[j]);
        om = om || ons[j];
      }
      f_[static_cast<std::size_t>(i)] = fm;
      t_[static_cast<std::size_t>(i)] = tm;
      o_[static_cast<std::size_t>(i)] = om;
    }
    f = f_;
    t = t_;
    o = &o_;
  }
  // This return comes before the scale and the drawing are touched, so a skipped trace does not
  // make the scale decay.
  const std::size_t m = f.size();
  if (m < 2) return false;

  // A non-finite value would pin the scale at infinity for good; it is left out of the maximum.
  double mx = SCALE_FLOOR;
  for (std::size_t i = 0; i < m; ++i) {
    if (std::isfinite(f[i])) mx = std::max(mx, f[i]);
    if (std::isfinite(t[i])) mx = std::max(mx, t[i]);
  }
  // With a scale of 10 and a highest value of 4 the next scale is 9.97, so the trace does not jump
  // when a peak leaves the window. mx starts at SCALE_FLOOR, which keeps the division below from
  // meeting zero in silence.
  _scale_max = std::max(mx, _scale_max * SCALE_DECAY);
  const double scale = _scale_max;
  // With h = 60, zero lands on y 58, half the scale on 30 and the full scale on 2. NaN is drawn at
  // the base line and plus infinity at the top.
  auto y = [&](double v) { return std::max(2, h - 2 - trunc_px(v / scale * (h - 4))); };
  const int x_off = right_aligned_offset(m, w);

  // Point order matters to the ranges below: m curve points, two base corners that close the
  // polygon, then m threshold points. The fill and the green line share the first m points, and
  // the threshold starts at m + 2, which is 302 for m = 300.
  out.clear();
  for (std::size_t i = 0; i < m; ++i) out.points.push_back({column(x_off, i), y(f[i])});
  out.points.push_back({column(x_off, m - 1), h - 2});
  out.points.push_back({x_off, h - 2});
  for (std::size_t i = 0; i < m; ++i) out.points.push_back({column(x_off, i), y(t[i])});
  add_path(out, Kind::kPolygon, 0, m + 2, SIG_FILL);
  add_path(out, Kind::kPolyline, 0, m, palette::GREEN);
  add_path(out, Kind::kPolyline, m + 2, m, THR_COL);
  for (std::size_t i = 0; i < m; ++i) {
    if ((*o)[i]) add_line(out, column(x_off, i), 0, column(x_off, i), h, palette::ACCENT);
  }

  // The legend, laid out by the widths of its texts in the font used: the nominal cell gives the
  // usual places, a wider font pushes each part right so that none runs into the next.
  constexpr int GAP = LEGEND_GAP_PX;
  const MonitorTextSize sig_size = metrics.size("sig", Font::kTiny);
  const MonitorTextSize thr_size = metrics.size("thr", Font::kTiny);
  const MonitorTextSize beat_size = metrics.size("beat", Font::kTiny);
  // With nominal metrics the fixed places win: 16 + 18 + 3 = 37 gives way to 38, and the marker
  // comes out at exactly 70. If "sig" were 24 px wide, the line would start at 43 and the later
  // parts would follow.
  const int thr_line = std::max(38, 16 + sig_size.w + GAP);
  const int thr_text = thr_line + 8 + GAP;
  const int marker = std::max(70, thr_text + thr_size.w + GAP);
  const int beat_text = marker + 4;
  const int right = std::max(104, beat_text + beat_size.w + GAP);
  const int text_h = std::max({sig_size.h, thr_size.h, beat_size.h});
  const int bottom = std::max(15, 8 + (text_h + 1) / 2 + 1);
  add_box(out, Kind::kRect, 2, 2, right, bottom, palette::DARK_BG);
  add_box(out, Kind::kRect, 5, 5, 13, 12, SIG_FILL, palette::GREEN);
  add_text(out, 16, 8, "sig", Anchor::kMiddleLeft, Font::kTiny, palette::FG_DIM);
  add_line(out, thr_line, 8, thr_line + 8, 8, THR_COL, 2);
  add_text(out, thr_text, 8, "thr", Anchor::kMiddleLeft, Font::kTiny, palette::FG_DIM);
  add_line(out, marker, 3, marker, 13, palette::ACCENT);
  add_text(out, beat_text, 8, "beat", Anchor::kMiddleLeft, Font::kTiny, palette::FG_DIM);
  return true;
}

bool AlgoMonitorDrawing::draw_conf(double conf, int w, int h, MonitorDrawing& out) {
  if (w < 2) return false;
  out.clear();
  // The order of the arguments matters: std::max(0.0, conf) yields 0.0 for NaN, so the bar is then
  // empty.
  const int fill_w = trunc_px(std::min(1.0, std::max(0.0, conf)) * w);
  const std::string_view colour =
      conf >= 0.7 ? palette::GREEN : (conf >= 0.4 ? YELLOW : palette::ACCENT);
  if (fill_w > 0) add_box(out, Kind::kRect, 0, 0, fill_w, h, colour);
  MonitorItem& text = add(out, Kind::kText);
  text.x0 = w / 2;
  text.y0 = h / 2;
  // The number is truncated and not clamped: 0.699 reads 69%, in step with its yellow bar, and 1.2
  // reads 120% over a full bar.
  text.text = std::to_string(trunc_px(conf * 100));
  text.text += '%';
  text.anchor = Anchor::kCentre;
  text.font = Font::kMono;
  text.fill = palette::WHITE;
  if (colour == YELLOW && fill_w > 0) {
    // White cannot be read on the yellow: the part of the text over the bar is dark.
    MonitorItem dark = out.items.back();
    dark.fill = palette::DARK_BG;
    dark.clip_x1 = fill_w;
    out.items.push_back(std::move(dark));
  }
  return true;
}

MonitorLabelLook AlgoMonitorDrawing::octave_badge(std::string_view fix) {
  if (fix.empty()) return {NO_FIX_TEXT, palette::FG_DIM, palette::PANEL_BG};
  std::string text(" ");
  text += fix;
  text += ' ';
  return {std::move(text), palette::WHITE, palette::ACCENT};
}

// A negative value is the "too few values" answer of stability_of. The limits belong to the higher
// band: exactly 1.0 is yellow and exactly 3.0 has the accent colour.
MonitorLabelLook AlgoMonitorDrawing::stability_look(double stability) {
  if (stability < 0) return {NO_STABILITY_TEXT, palette::FG_DIM, palette::PANEL_BG};
  std::string text("\u00b1");
  text += TempoControl::bpm_text(stability);
  text += ' ';
  const std::string_view colour =
      stability < 1.0 ? palette::GREEN : (stability < 3.0 ? YELLOW : palette::ACCENT);
  return {std::move(text), colour, palette::PANEL_BG};
}

void AlgoMonitorDrawing::draw_bpm_history(std::span<const double> history, int w, int h,
                                          MonitorDrawing& out, const MonitorTextMetrics& metrics) {
  // Clearing comes before the checks, so too little data blanks the canvas, whereas draw_odf can
  // keep its old picture.
  out.clear();
  const std::size_t n = history.size();
  if (w < 4 || n < 2) return;
  const auto [min_it, max_it] = std::minmax_element(history.begin(), history.end());
  double lo = *min_it - HISTORY_MARGIN_BPM;
  double hi = *max_it + HISTORY_MARGIN_BPM;
  // A steady tempo would otherwise magnify tiny changes: a flat history at 120 gives 118 to 122, a
  // span of 4, which is widened to 117.5 to 122.5. This also keeps hi - lo above zero for finite
  // values.
  if (hi - lo < MIN_HISTORY_SPAN_BPM) {
    const double mid = (hi + lo) / 2;
    lo = mid - MIN_HISTORY_SPAN_BPM / 2;
    hi = mid + MIN_HISTORY_SPAN_BPM / 2;
  }
  auto y = [&](double v) { return std::max(2, h - 2 - trunc_px((v - lo) / (hi - lo) * (h - 4))); };
  const int x_off = right_aligned_offset(n, w);

  const int y_mid = y((lo + hi) / 2);
  add_line(out, 0, y_mid, w, y_mid, MID_LINE);
  for (std::size_t i = 0; i < n; ++i) out.points.push_back({column(x_off, i), y(history[i])});
  out.points.push_back({column(x_off, n - 1), h - 2});
  out.points.push_back({x_off, h - 2});
  add_path(out, Kind::kPolygon, 0, n + 2, SIG_FILL);
  add_path(out, Kind::kPolyline, 0, n, palette::GREEN);
  const int y_end = y(history[n - 1]);
  add_box(out, Kind::kEllipse, w - 5, y_end - 3, w - 1, y_end + 3, palette::GREEN);
  add_label(out, w - 2, 4, whole_text(hi), Anchor::kTopRight, Font::kTiny, palette::FG_DIM,
            metrics);
  add_label(out, w - 2, h - 4, whole_text(lo), Anchor::kBottomRight, Font::kTiny, palette::FG_DIM,
            metrics);
}

void AlgoMonitorDrawing::draw_acf(std::span<const double> scores, std::span<const double> bpms,
                                  double bpm_min, double bpm_max, double peak_bpm, int w, int h,
                                  MonitorDrawing& out, const MonitorTextMetrics& metrics) {
  out.clear();
  if (w < 4 || scores.size() < 2 || bpms.size() < 2) return;
  const double range = bpm_max - bpm_min;
  // An empty range (a curve from before a preset change) has no horizontal mapping: nothing is
  // drawn until a curve for the new range arrives.
  if (range == 0 || !std::isfinite(range)) return;
  const std::size_t n = std::min(scores.size(), bpms.size());
  double mx = scores[0];
  for (std::size_t i = 1; i < n; ++i) mx = std::max(mx, scores[i]);
  // Written as a negated comparison so that NaN is caught too: a NaN first score stays in mx
  // through std::max. Scores that are all zero or negative also get a scale of 1.
  if (!(mx >= SCALE_FLOOR)) mx = 1.0;
  // bpm_min maps to column 1 and bpm_max to w - 1; values outside are held at those edges. For 60
  // to 200 on 142 px, 130 lands on 71.
  auto x = [&](double b) {
    return std::max(1, std::min(w - 1, trunc_px((b - bpm_min) / range * (w - 2)) + 1));
  };
  auto y = [&](double v) { return std::max(2, h - 2 - trunc_px(v / mx * (h - 4))); };

  // More marks than pixel columns would show nothing more (only a hand-edited range gets there).
  const std::int64_t end = trunc_px(bpm_max);
  // The first multiple of 20 above a positive bpm_min: both 60 and 65 give 80. The end is
  // exclusive, so a maximum of 200 has its last mark at 180. 64 bits are needed because a
  // saturated 1e9 times 20 overflows an int.
  const std::int64_t first_mark =
      std::int64_t{trunc_px(bpm_min / ACF_GRID_STEP_BPM + 1)} * ACF_GRID_STEP_BPM;
  // Run twice, for the lines under the curve and the labels over it, so both passes use the same
  // marks and columns.
  auto for_each_mark = [&](auto&& f) {
    int marks = 0;
    for (std::int64_t mark = first_mark; mark < end && marks < w;
         mark += ACF_GRID_STEP_BPM, ++marks) {
      f(mark, x(static_cast<double>(mark)));
    }
  };
  for_each_mark([&](std::int64_t, int xm) { add_line(out, xm, 0, xm, h - 10, MID_LINE); });

  for (std::size_t j = 0; j < n; ++j) out.points.push_back({x(bpms[j]), y(scores[j])});
  // The base corners sit under the curve's own ends, which need not be the canvas edges when the
  // curve covers less than the range.
  out.points.push_back({x(bpms[n - 1]), h - 2});
  out.points.push_back({x(bpms[0]), h - 2});
  add_path(out, Kind::kPolygon, 0, n + 2, ACF_FILL);
  add_path(out, Kind::kPolyline, 0, n, ACF_LINE);

  // A peak that is zero, negative or NaN means no peak: neither the line nor its label is drawn,
  // and px goes unused.
  const int px = peak_bpm > 0 ? x(peak_bpm) : 0;
  if (peak_bpm > 0) {
    add_line(out, px, 0, px, h, palette::GREEN);
    out.items.back().dash_on = 4;
    out.items.back().dash_off = 2;
  }
  // The labels last, the peak's on top.
  for_each_mark([&](std::int64_t mark, int xm) {
    add_label(out, xm, h - 2, std::to_string(mark), Anchor::kBottomMiddle, Font::kTiny,
              palette::FG_DIM, metrics);
  });
  if (peak_bpm > 0) {
    add_label(out, px + 3, 4, whole_text(peak_bpm), Anchor::kTopLeft, Font::kTiny, palette::GREEN,
              metrics);
  }
}

double AlgoMonitorDrawing::stability_of(std::span<const double> history) {
  if (history.size() < STABILITY_MIN_VALUES) return -1.0;
  // std::span::last must not be asked for more than the span holds, hence the minimum. For 119,
  // 121, 119, 121 the mean is 120, the squares add up to 4, and the result is sqrt(4 / 4) = 1.0.
  const std::span<const double> tail = history.last(std::min(STABILITY_WINDOW, history.size()));
  double mean = 0.0;
  for (double v : tail) mean += v;
  mean /= static_cast<double>(tail.size());
  double sq = 0.0;
  for (double v : tail) sq += (v - mean) * (v - mean);
  return std::sqrt(sq / static_cast<double>(tail.size()));
}

}  // namespace korvane
