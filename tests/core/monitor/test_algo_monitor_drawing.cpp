// The engine monitor's computed pictures: the trace's reduction to pixel columns and its decaying
// scale, the confidence bar, the badge and stability looks, the BPM history's span and labels,
// the curve's grid, peak and empty range; and that a redraw into reused buffers allocates nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <ostream>
#include <vector>

#include "core/monitor/algo_monitor_drawing.h"
#include "core/palette.h"

namespace {
// Counting is off except while the allocation test switches it on, so allocations by gtest, by
// static initialisation and by the other tests leave the total alone. Both variables are atomic
// because operator new can be called from any thread.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the global operator new for the whole test program, not just for this file. The
// standard array form forwards to it by default, so a growing vector or a long string is counted
// here as well.
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  // malloc(0) may return null, which would look like exhausted memory, so a request for zero bytes
  // asks for one. A real failure must still throw, since callers of operator new do not check for
  // null.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete must hand it back with free. Changing the
// allocator in operator new means changing the plain and the sized delete with it.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace korvane {

// Readable failures for the items.
void PrintTo(const MonitorPoint& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ")";
}
// gtest finds PrintTo by looking in the namespace of the printed type, so this has to stay outside
// the unnamed namespace below. The enums are cast to int because a scoped enum has no stream
// output of its own.
void PrintTo(const MonitorItem& it, std::ostream* os) {
  *os << "{kind " << static_cast<int>(it.kind) << " (" << it.x0 << ", " << it.y0 << ")-(" << it.x1
      << ", " << it.y1 << ") points " << it.first << "+" << it.count << " fill '" << it.fill
      << "' outline '" << it.outline << "' width " << it.width << " dash " << it.dash_on << "/"
      << it.dash_off << " anchor " << static_cast<int>(it.anchor) << " font "
      << static_cast<int>(it.font) << " text '" << it.text << "'}";
}

namespace {

using Kind = MonitorItem::Kind;
using Anchor = MonitorItem::Anchor;
using Font = MonitorItem::Font;
using Points = std::vector<MonitorPoint>;

std::vector<const MonitorItem*> of_kind(const MonitorDrawing& d, Kind kind) {
  std::vector<const MonitorItem*> out;
  for (const MonitorItem& it : d.items) {
    if (it.kind == kind) out.push_back(&it);
  }
  return out;
}

// Copies the points the item refers to, so the result stays valid after the drawing is reused and
// can be sliced and compared as an ordinary vector.
Points points(const MonitorDrawing& d, const MonitorItem& it) {
  const auto s = d.points_of(it);
  return Points(s.begin(), s.end());
}

// The texts of a drawing as (text, x, y, anchor).
struct Text {
  std::string text;
  int x, y;
  Anchor anchor;
  bool operator==(const Text&) const = default;
};
std::vector<Text> texts(const MonitorDrawing& d) {
  std::vector<Text> out;
  for (const MonitorItem* it : of_kind(d, Kind::kText))
    out.push_back({it->text, it->x0, it->y0, it->anchor});
  return out;
}

// Builds an expected item. Whatever is not set here keeps the MonitorItem default, so a test that
// expects dashes sets them on the result, as the peak line test does.
MonitorItem line(int x0, int y0, int x1, int y1, std::string_view colour, int width = 1) {
  MonitorItem it;
  it.kind = Kind::kLine;
  it.x0 = x0, it.y0 = y0, it.x1 = x1, it.y1 = y1;
  it.outline = colour;
  it.width = width;
  return it;
}
// Serves rectangles and ellipses alike, as both are given by two opposite corners. Leaving out the
// outline expects an item with an empty one.
MonitorItem box(Kind kind, int x0, int y0, int x1, int y1, std::string_view fill,
                std::string_view outline = {}) {
  MonitorItem it;
  it.kind = kind;
  it.x0 = x0, it.y0 = y0, it.x1 = x1, it.y1 = y1;
  it.fill = fill;
  it.outline = outline;
  return it;
}
// A text carries its colour in fill, while a line carries it in outline. x and y give the anchor
// point, so the same numbers mean a different place for a different anchor.
MonitorItem text(int x, int y, std::string s, Anchor anchor, Font font, std::string_view colour) {
  MonitorItem it;
  it.kind = Kind::kText;
  it.x0 = x, it.y0 = y;
  it.text = std::move(s);
  it.anchor = anchor;
  it.font = font;
  it.fill = colour;
  return it;
}

// Input for draw_odf: three series of equal length, all silent at first. A test then sets the
// positions it cares about, and one that assigns a whole series must keep the length n.
struct Trace {
  std::vector<double> flux, thr;
  std::vector<bool> ons;
  explicit Trace(std::size_t n) : flux(n, 0.0), thr(n, 0.0), ons(n, false) {}
};

TEST(AlgoMonitorOdf, FiveHundredTwelveValuesIn400pxTakeTheColumnsPeaks) {
  // step 1.28: columns 0, 1, 2 take positions 0, 1, 2; column 3 positions 3 and 4; column 4
  // position 5. Each marked position shows in exactly one column.
  Trace tr(512);
  // With a maximum of 1.0 the scale is 1, so heights can be worked out by hand: 0.25 × 52 = 13
  // gives y = 41, and 0.5 × 52 = 26 gives y = 28.
  tr.flux[2] = 0.25;
  tr.flux[4] = 1.0;  // the peak of column 3, beside a smaller value at 3
  tr.flux[3] = 0.5;
  tr.flux[5] = 0.5;
  tr.thr[3] = 0.75;
  tr.ons[1] = true;
  // Position 4 shares column 3 with position 3, so its onset line is expected at x = 3. Position
  // 511 lands in the last column, which starts at trunc(399 × 1.28) = 510.
  tr.ons[4] = true;
  tr.ons[511] = true;
  AlgoMonitorDrawing m;
  MonitorDrawing d;
  ASSERT_TRUE(m.draw_odf(tr.flux, tr.thr, tr.ons, 400, 56, d));
  EXPECT_EQ(m.scale_max(), 1.0);

  const auto polygons = of_kind(d, Kind::kPolygon);
  const auto polylines = of_kind(d, Kind::kPolyline);
  ASSERT_EQ(polygons.size(), 1u);
  ASSERT_EQ(polylines.size(), 2u);
  const Points fill = points(d, *polygons[0]);
  const Points sig = points(d, *polylines[0]);
  const Points thr = points(d, *polylines[1]);
  ASSERT_EQ(sig.size(), 400u);  // one point per column, the newest at the right edge
  ASSERT_EQ(thr.size(), 400u);
  // The fill has the 400 trace points plus two on the baseline, which close the area under the
  // curve.
  ASSERT_EQ(fill.size(), 402u);
  // y(v) = max(2, 54 − trunc(v × 52)).
  EXPECT_EQ(Points(sig.begin(), sig.begin() + 6),
            (Points{{0, 54}, {1, 54}, {2, 41}, {3, 2}, {4, 28}, {5, 54}}));
  EXPECT_EQ(sig.back(), (MonitorPoint{399, 54}));
  // Position 3 holds a threshold of 0.75, and 54 − 39 = 15. The threshold is reduced by its own
  // peaks, apart from the signal, which has its maximum in the same column at position 4.
  EXPECT_EQ(Points(thr.begin(), thr.begin() + 5),
            (Points{{0, 54}, {1, 54}, {2, 54}, {3, 15}, {4, 54}}));
  EXPECT_EQ(Points(fill.begin(), fill.end() - 2), sig);
  EXPECT_EQ(Points(fill.end() - 2, fill.end()), (Points{{399, 54}, {0, 54}}));
  EXPECT_EQ(polygons[0]->fill, AlgoMonitorDrawing::SIG_FILL);
  EXPECT_TRUE(polygons[0]->outline.empty());
  EXPECT_EQ(polylines[0]->outline, palette::GREEN);
  EXPECT_EQ(polylines[1]->outline, AlgoMonitorDrawing::THR_COL);

  // Painting order: fill, trace, threshold, onset lines, then the legend on top.
  ASSERT_EQ(d.items.size(), 3u + 3u + 7u);
  EXPECT_EQ(d.items[0].kind, Kind::kPolygon);
  EXPECT_EQ(d.items[1].first, polylines[0]->first);
  const std::vector<MonitorItem> onsets(d.items.begin() + 3, d.items.begin() + 6);
  EXPECT_EQ(onsets, (std::vector<MonitorItem>{line(1, 0, 1, 56, palette::ACCENT),
                                              line(3, 0, 3, 56, palette::ACCENT),
                                              line(399, 0, 399, 56, palette::ACCENT)}));
  const std::vector<MonitorItem> legend(d.items.end() - 7, d.items.end());
  EXPECT_EQ(legend, (std::vector<MonitorItem>{
                        box(Kind::kRect, 2, 2, 104, 15, palette::DARK_BG),
                        box(Kind::kRect, 5, 5, 13, 12, "#0a3d2e", palette::GREEN),
                        text(16, 8, "sig", Anchor::kMiddleLeft, Font::kTiny, palette::FG_DIM),
                        line(38, 8, 46, 8, "#ffd600", 2),
                        text(49, 8, "thr", Anchor::kMiddleLeft, Font::kTiny, palette::FG_DIM),
                        line(70, 3, 70, 13, palette::ACCENT),
                        text(74, 8, "beat", Anchor::kMiddleLeft, Font::kTiny, palette::FG_DIM)}));
}

TEST(AlgoMonitorOdf, FewerValuesThanColumnsEndAtTheRightEdge) {
  // With 100 values for 400 columns nothing is stretched: each value gets one column and the first
  // one used is 400 − 100 = 300. The outline therefore closes at x = 300 and not at 0.
  Trace tr(100);
  tr.flux[99] = 1.0;
  AlgoMonitorDrawing m;
  MonitorDrawing d;
  ASSERT_TRUE(m.draw_odf(tr.flux, tr.thr, tr.ons, 400, 56, d));
  const Points fill = points(d, *of_kind(d, Kind::kPolygon)[0]);
  ASSERT_EQ(fill.size(), 102u);
  EXPECT_EQ(fill.front(), (MonitorPoint{300, 54}));
  EXPECT_EQ(fill[99], (MonitorPoint{399, 2}));
  EXPECT_EQ(Points(fill.end() - 2, fill.end()), (Points{{399, 54}, {300, 54}}));
}

TEST(AlgoMonitorOdf, ASingleValueAfterAClearLeavesThePictureAsItWas) {
  // The return value tells whether the picture was replaced. Clearing counts as a replacement and
  // returns true; false means that d was left alone and still holds the earlier picture.
  AlgoMonitorDrawing m;
  MonitorDrawing d;
  Trace two(2);
  two.flux = {0.5, 1.0};
  ASSERT_TRUE(m.draw_odf(two.flux, two.thr, two.ons, 400, 56, d));
  ASSERT_TRUE(m.draw_odf({}, {}, {}, 400, 56, d));  // no values: cleared
  EXPECT_TRUE(d.items.empty());
  EXPECT_TRUE(d.points.empty());

  // The previous picture stays, whatever it is, and the scale does not move.
  ASSERT_TRUE(m.draw_odf(two.flux, two.thr, two.ons, 400, 56, d));
  const MonitorDrawing before = d;
  Trace one(1);
  // A value far above the current scale, so that a scale updated before the length check would
  // show up as 5.0 below.
  one.flux[0] = 5.0;
  EXPECT_FALSE(m.draw_odf(one.flux, one.thr, one.ons, 400, 56, d));
  EXPECT_EQ(d, before);
  EXPECT_EQ(m.scale_max(), 1.0);

  // Too narrow a canvas is cleared even with data.
  EXPECT_TRUE(m.draw_odf(two.flux, two.thr, two.ons, 3, 56, d));
  EXPECT_TRUE(d.items.empty());
}

TEST(AlgoMonitorOdf, TheScaleShrinksByThreeTenthsOfAPercentAndJumpsToANewMaximum) {
  AlgoMonitorDrawing m;
  MonitorDrawing d;
  // The start value is tiny but not zero, so it can be divided by, and practically any real signal
  // exceeds it and sets the scale at the first draw.
  EXPECT_EQ(m.scale_max(), 1e-10);
  Trace loud(4);
  loud.flux = {0.2, 1.0, 0.4, 0.1};
  m.draw_odf(loud.flux, loud.thr, loud.ons, 400, 56, d);
  EXPECT_EQ(m.scale_max(), 1.0);

  Trace quiet(4);
  quiet.flux = {0.1, 0.1, 0.1, 0.1};
  int redraws = 0;
  // The quiet signal peaks at 0.1, below the scale throughout the loop, so each redraw multiplies
  // the scale by 0.997 and does nothing else. 0.997 to the power 230 is still just above 0.5, and
  // the 231st step falls below it.
  while (m.scale_max() >= 0.5) {
    m.draw_odf(quiet.flux, quiet.thr, quiet.ons, 400, 56, d);
    // Bounds the loop, so that a scale that stopped shrinking fails the test and does not hang it.
    ASSERT_LT(++redraws, 1000);
  }
  EXPECT_EQ(redraws, 231);  // about 4.6 s at 50 redraws a second
  // Compared with a tolerance because 231 successive multiplications round differently from a
  // single pow.
  EXPECT_NEAR(m.scale_max(), std::pow(0.997, 231), 1e-12);
  // Drawn on the shrunken scale: 0.1 / 0.4998 of the height.
  EXPECT_EQ(points(d, *of_kind(d, Kind::kPolyline)[0])[0].y, 44);  // 54 − trunc(10.4)

  Trace louder(4);
  louder.thr = {0.0, 0.0, 2.0, 0.0};  // the threshold counts for the maximum too
  m.draw_odf(louder.flux, louder.thr, louder.ons, 400, 56, d);
  EXPECT_EQ(m.scale_max(), 2.0);

  // A damaged infinite value must not pin the scale at infinity for good.
  Trace broken(4);
  broken.flux = {0.1, HUGE_VAL, 0.1, 0.1};
  m.draw_odf(broken.flux, broken.thr, broken.ons, 400, 56, d);
  // The infinite value is passed over and the finite ones peak at 0.1, so this is an ordinary
  // decay step from 2.0 to 1.994. A single multiplication gives the same double on both sides, so
  // exact equality is fine.
  EXPECT_EQ(m.scale_max(), 2.0 * 0.997);
}

// Percentage and bar width are both cut off, not rounded: 0.999 gives 99% and trunc(79.92) = 79
// px. The rows sit on and just under the colour limits, which shows that 0.7 is already green and
// 0.4 already yellow.
TEST(AlgoMonitorConf, TextColourAndBarWidth) {
  struct Case {
    double conf;
    const char* text;
    std::string_view colour;
    int fill_w;  // 0: no bar
  };
  const Case cases[] = {
      {0.999, "99%", palette::GREEN, 79},
      {1.0, "100%", palette::GREEN, 80},
      {0.7, "70%", palette::GREEN, 56},
      {0.69, "69%", AlgoMonitorDrawing::YELLOW, 55},
      {0.4, "40%", AlgoMonitorDrawing::YELLOW, 32},
      {0.39, "39%", palette::ACCENT, 31},
      {0.29, "28%", palette::ACCENT, 23},  // 0.29 × 100 is just below 29
      {0.0, "0%", palette::ACCENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    MonitorDrawing d;
    ASSERT_TRUE(AlgoMonitorDrawing::draw_conf(c.conf, 80, 20, d));
    std::vector<MonitorItem> want;
    // At zero confidence no rectangle is expected at all, not one of zero width.
    if (c.fill_w > 0) want.push_back(box(Kind::kRect, 0, 0, c.fill_w, 20, c.colour));
    // The white text comes after the bar and is expected in full for each case, since it also has
    // to show on the part that the bar does not cover.
    want.push_back(text(40, 10, c.text, Anchor::kCentre, Font::kMono, palette::WHITE));
    if (c.colour == AlgoMonitorDrawing::YELLOW) {
      // White is unreadable on the yellow: over the bar the text is dark.
      want.push_back(text(40, 10, c.text, Anchor::kCentre, Font::kMono, palette::DARK_BG));
      // The clip ends the dark copy where the bar ends. At 0.4 the bar is 32 px wide, so from
      // there on the white text painted before it remains visible.
      want.back().clip_x1 = c.fill_w;
    }
    EXPECT_EQ(d.items, want);
  }
  MonitorDrawing kept;
  kept.items.push_back(line(0, 0, 1, 1, palette::FG));
  // A canvas of 1 × 1 is refused with false and the drawing keeps its contents, unlike draw_odf,
  // which clears the picture when the canvas is too narrow.
  EXPECT_FALSE(AlgoMonitorDrawing::draw_conf(0.5, 1, 1, kept));  // not laid out yet
  EXPECT_EQ(kept.items.size(), 1u);
}

TEST(AlgoMonitorLabels, OctaveBadgeAndStabilityFigure) {
  EXPECT_EQ(AlgoMonitorDrawing::octave_badge("\u00d72"),
            (MonitorLabelLook{" \u00d72 ", palette::WHITE, palette::ACCENT}));
  EXPECT_EQ(AlgoMonitorDrawing::octave_badge("4:3"),
            (MonitorLabelLook{" 4:3 ", palette::WHITE, palette::ACCENT}));
  EXPECT_EQ(AlgoMonitorDrawing::octave_badge(""),
            (MonitorLabelLook{" \u2014 ", palette::FG_DIM, palette::PANEL_BG}));

  struct Case {
    double stability;
    const char* text;
    std::string_view colour;
  };
  // A negative value means that there is no figure yet, while 0.0 is a real, perfectly steady
  // result and green. The colour follows the unrounded value: 2.99 and 3.0 both read 3.0 but get
  // different colours, and 1.0 is the first yellow value.
  const Case cases[] = {
      {-1.0, " \u00b1-- ", palette::FG_DIM},
      {0.0, "\u00b10.0 ", palette::GREEN},
      {std::sqrt(0.02), "\u00b10.1 ", palette::GREEN},
      {0.25, "\u00b10.2 ", palette::GREEN},  // an exact tie goes to even
      {0.95, "\u00b10.9 ", palette::GREEN},  // just below 0.95 as a double
      {1.0, "\u00b11.0 ", AlgoMonitorDrawing::YELLOW},
      {2.99, "\u00b13.0 ", AlgoMonitorDrawing::YELLOW},
      {3.0, "\u00b13.0 ", palette::ACCENT},
      {12.34, "\u00b112.3 ", palette::ACCENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stability);
    EXPECT_EQ(AlgoMonitorDrawing::stability_look(c.stability),
              (MonitorLabelLook{c.text, c.colour, palette::PANEL_BG}));
  }
}

TEST(AlgoMonitorLabels, StabilityIsTheSpreadOfTheNewestTwentyValues) {
  EXPECT_EQ(AlgoMonitorDrawing::stability_of(std::vector<double>{}), -1.0);
  // Three values are still too few and give the same −1 as none, which stability_look turns into
  // the dashes. Four are the fewest that give a figure here.
  EXPECT_EQ(AlgoMonitorDrawing::stability_of(std::vector<double>{120.0, 120.2, 119.8}), -1.0);
  const double four =
      AlgoMonitorDrawing::stability_of(std::vector<double>{120.0, 120.2, 119.8, 120.0});
  // The squared deviations are 0, 0.04, 0.04 and 0, and their sum 0.08 is divided by the count 4,
  // not by 3: the root of 0.02 is 0.1414.
  EXPECT_NEAR(four, 0.141421, 1e-6);
  EXPECT_EQ(AlgoMonitorDrawing::stability_look(four).text, "\u00b10.1 ");
  // Older values than the newest twenty do not count.
  std::vector<double> hist(5, 60.0);
  hist.insert(hist.end(), 10, 128.0);
  hist.insert(hist.end(), 10, 130.0);
  // The newest twenty values average 129 and each lies exactly 1 away, so the spread is 1. The
  // five values of 60 at the front would raise it far above that if they were counted.
  EXPECT_DOUBLE_EQ(AlgoMonitorDrawing::stability_of(hist), 1.0);
}

TEST(AlgoMonitorHistory, AFlatHistoryGetsAFiveBpmSpanAndLabelsRoundedToEven) {
  // A flat line has no spread of its own. The 2 BPM margin on either side gives 118 to 122, still
  // narrower than 5, so the span becomes 120 ± 2.5. This keeps the division by the span away from
  // zero.
  const std::vector<double> hist(10, 120.0);
  MonitorDrawing d;
  AlgoMonitorDrawing::draw_bpm_history(hist, 300, 40, d);
  // lo 117.5, hi 122.5: y(v) = max(2, 38 − trunc((v − 117.5) / 5 × 36)).
  ASSERT_EQ(d.items.size(), 8u);
  EXPECT_EQ(d.items[0], line(0, 20, 300, 20, "#252545"));
  ASSERT_EQ(d.items[1].kind, Kind::kPolygon);
  EXPECT_EQ(d.items[1].fill, "#0a3d2e");
  const Points fill = points(d, d.items[1]);
  ASSERT_EQ(fill.size(), 12u);
  // Ten values take the ten rightmost columns, 290 to 299. Their height is 38 − trunc(2.5 / 5 ×
  // 36) = 20, the same y as the middle grid line.
  EXPECT_EQ(fill.front(), (MonitorPoint{290, 20}));
  EXPECT_EQ(fill[9], (MonitorPoint{299, 20}));
  EXPECT_EQ(Points(fill.end() - 2, fill.end()), (Points{{299, 38}, {290, 38}}));
  ASSERT_EQ(d.items[2].kind, Kind::kPolyline);
  EXPECT_EQ(points(d, d.items[2]), Points(fill.begin(), fill.end() - 2));
  EXPECT_EQ(d.items[2].outline, palette::GREEN);
  EXPECT_EQ(d.items[3], box(Kind::kEllipse, 295, 17, 299, 23, palette::GREEN));
  // The labels last, each on its own background (nominal cells: 6 × 11 px a character, 1 px of
  // background around), so that neither the curve nor the end dot hides a digit.
  EXPECT_EQ(d.items[4], box(Kind::kRect, 279, 3, 299, 16, palette::DARK_BG));
  // Both limits are exact ties, and each goes to the even neighbour: 122.5 reads 122 and 117.5
  // reads 118. The labels are thus only 4 apart although the span is 5.
  EXPECT_EQ(d.items[5], text(298, 4, "122", Anchor::kTopRight, Font::kTiny, palette::FG_DIM));
  EXPECT_EQ(d.items[6], box(Kind::kRect, 279, 24, 299, 37, palette::DARK_BG));
  EXPECT_EQ(d.items[7], text(298, 36, "118", Anchor::kBottomRight, Font::kTiny, palette::FG_DIM));
}

TEST(AlgoMonitorHistory, TheSpanWidensToFiveBpmOnlyWhenNarrower) {
  struct Case {
    std::vector<double> hist;
    const char* hi;
    const char* lo;
    Points line;
  };
  // First row: the margin of 2 gives a span of 44, and y(140) = 38 − trunc(42 / 44 × 36) = 4.
  // Second row: 118 to 122.5 is only 4.5 wide, so the span is laid anew around the middle, 120.25
  // ± 2.5.
  const Case cases[] = {
      {{100.0, 140.0}, "142", "98", {{298, 37}, {299, 4}}},    // 98 … 142 as it is
      {{120.0, 120.5}, "123", "118", {{298, 22}, {299, 19}}},  // 117.75 … 122.75, not 118 … 122.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hi);
    MonitorDrawing d;
    AlgoMonitorDrawing::draw_bpm_history(c.hist, 300, 40, d);
    EXPECT_EQ(texts(d), (std::vector<Text>{{c.hi, 298, 4, Anchor::kTopRight},
                                           {c.lo, 298, 36, Anchor::kBottomRight}}));
    EXPECT_EQ(points(d, *of_kind(d, Kind::kPolyline)[0]), c.line);
  }
}

TEST(AlgoMonitorHistory, TooLittleToDrawLeavesTheCanvasEmpty) {
  for (const auto& [hist, w] : {std::pair{std::vector<double>{120.0}, 300},
                                std::pair{std::vector<double>{120.0, 121.0}, 3}}) {
    MonitorDrawing d;
    d.items.push_back(line(0, 0, 1, 1, palette::FG));  // a previous picture is cleared
    AlgoMonitorDrawing::draw_bpm_history(hist, w, 40, d);
    EXPECT_TRUE(d.items.empty());
  }
}

// Draws a curve over the given range and returns the numbers of its grid labels, checking their
// placement on the way. The peak is passed as 0.0, which suppresses the peak line and its text, so
// that the lines and texts found belong to the grid alone.
std::vector<int> grid_marks(double bpm_min, double bpm_max) {
  MonitorDrawing d;
  AlgoMonitorDrawing::draw_acf(std::vector<double>{1.0, 1.0}, std::vector<double>{bpm_min, bpm_max},
                               bpm_min, bpm_max, 0.0, 202, 40, d);
  std::vector<int> marks;
  for (const MonitorItem* t : of_kind(d, Kind::kText)) {
    EXPECT_EQ(t->anchor, Anchor::kBottomMiddle);
    EXPECT_EQ(t->y0, 38);
    marks.push_back(std::stoi(t->text));
  }
  // One grid line per mark, up to 10 px above the bottom, under the mark's text.
  const auto lines = of_kind(d, Kind::kLine);
  EXPECT_EQ(lines.size(), marks.size());
  // EXPECT_EQ does not stop the function when the counts differ, so the loop runs to the shorter
  // length and cannot index past either vector.
  for (std::size_t i = 0; i < std::min(lines.size(), marks.size()); ++i) {
    // The width of 202 leaves 200 px for the range, starting at x = 1. For 115 to 145 the mark 120
    // lies at trunc(5 / 30 × 200) + 1 = 34.
    const int x = std::max(
        1, std::min(201, static_cast<int>((marks[i] - bpm_min) / (bpm_max - bpm_min) * 200) + 1));
    EXPECT_EQ(*lines[i], line(x, 0, x, 30, "#252545"));
  }
  return marks;
}

TEST(AlgoMonitorAcf, GridMarksAreTheMultiplesOfTwentyStrictlyInsideTheRange) {
  // The limits 60 and 200 are multiples of 20 themselves and get no mark.
  EXPECT_EQ(grid_marks(60, 200), (std::vector<int>{80, 100, 120, 140, 160, 180}));
  EXPECT_EQ(grid_marks(115, 145), (std::vector<int>{120, 140}));
  EXPECT_EQ(grid_marks(50, 105), (std::vector<int>{60, 80, 100}));
}

TEST(AlgoMonitorAcf, CurvePointsFillAndLine) {
  MonitorDrawing d;
  AlgoMonitorDrawing::draw_acf(std::vector<double>{0.5, 1.0, 0.25, -0.5},
                               std::vector<double>{60.0, 130.0, 165.0, 200.0}, 60, 200, 0.0, 202,
                               40, d);
  // x(b) = trunc((b − 60) / 140 × 200) + 1 within 1 … 201; y(v) = max(2, 38 − trunc(v × 36)).
  const auto polygon = of_kind(d, Kind::kPolygon);
  const auto polyline = of_kind(d, Kind::kPolyline);
  ASSERT_EQ(polygon.size(), 1u);
  ASSERT_EQ(polyline.size(), 1u);
  // For 165 BPM, trunc(105 / 140 × 200) + 1 = 151, and a score of 0.25 gives 38 − 9 = 29. The
  // height is limited at the top only, so −0.5 gives 38 + 18 = 56, beyond the 40 px canvas.
  const Points curve{{1, 20}, {101, 2}, {151, 29}, {201, 56}};  // a negative score falls below
  EXPECT_EQ(points(d, *polyline[0]), curve);
  Points fill = curve;
  fill.push_back({201, 38});
  fill.push_back({1, 38});
  EXPECT_EQ(points(d, *polygon[0]), fill);
  EXPECT_EQ(polygon[0]->fill, "#1a1040");
  EXPECT_EQ(polyline[0]->outline, "#6040c0");
  // Grid lines first, then the fill and the line over them, then the labels.
  EXPECT_EQ(d.items.front().kind, Kind::kLine);
  EXPECT_EQ(d.items.back().kind, Kind::kText);

  // A flat zero curve is drawn on a scale of 1.
  AlgoMonitorDrawing::draw_acf(std::vector<double>{0.0, 0.0}, std::vector<double>{100.0, 140.0}, 60,
                               200, 0.0, 202, 40, d);
  EXPECT_EQ(points(d, *of_kind(d, Kind::kPolyline)[0]), (Points{{58, 38}, {115, 38}}));
}

TEST(AlgoMonitorAcf, ThePeakLineIsDashedAndStaysOnTheCanvas) {
  struct Case {
    double peak;
    int x;  // -1: no peak line
    const char* text;
  };
  // The position comes from the unrounded peak, only the text is rounded: 127.5 and 128.5 both
  // read 128 but stand at 97 and 98. A peak outside the range keeps its true number while its line
  // is held at the nearest edge.
  const Case cases[] = {
      {130.0, 101, "130"}, {127.5, 97, "128"},   // no decimals, ties to even
      {128.5, 98, "128"},  {250.0, 201, "250"},  // above the range: the last column
      {20.0, 1, "20"},                           // below it: the first
      {0.0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peak);
    MonitorDrawing d;
    AlgoMonitorDrawing::draw_acf(std::vector<double>{0.5, 1.0}, std::vector<double>{100.0, 140.0},
                                 60, 200, c.peak, 202, 40, d);
    std::vector<MonitorItem> dashed;
    for (const MonitorItem* l : of_kind(d, Kind::kLine)) {
      // The dash tells the peak line from the grid lines, which are solid. In the same way the top
      // left anchor picks out the peak's text below, as the grid labels are anchored at the
      // bottom.
      if (l->dash_on > 0) dashed.push_back(*l);
    }
    std::vector<Text> peak_text;
    for (const Text& t : texts(d)) {
      if (t.anchor == Anchor::kTopLeft) peak_text.push_back(t);
    }
    if (c.x < 0) {
      EXPECT_TRUE(dashed.empty());
      EXPECT_TRUE(peak_text.empty());
      EXPECT_EQ(d.items.back().anchor, Anchor::kBottomMiddle);  // a grid label is last
      continue;
    }
    MonitorItem want = line(c.x, 0, c.x, 40, palette::GREEN);
    want.dash_on = 4;
    want.dash_off = 2;
    EXPECT_EQ(dashed, std::vector<MonitorItem>{want});
    EXPECT_EQ(peak_text, (std::vector<Text>{{c.text, c.x + 3, 4, Anchor::kTopLeft}}));
    // The peak's text is painted after everything else, grid labels included, and has the colour
    // of its line.
    EXPECT_EQ(d.items.back().fill, palette::GREEN);
    EXPECT_EQ(d.items.back().font, Font::kTiny);
  }
}

TEST(AlgoMonitorAcf, NothingIsDrawnForAnEmptyRangeOrTooShortACurve) {
  struct Case {
    std::vector<double> scores, bpms;
    double lo, hi;
    int w;
  };
  // Equal limits leave no span to divide by when placing a point. The other rows have a single
  // point, a score without its BPM value, and a canvas 3 px wide.
  const Case cases[] = {
      {{0.5, 1.0}, {120.0, 120.0}, 120, 120, 202},  // a curve from before the range emptied
      {{1.0}, {120.0}, 60, 200, 202},
      {{0.5, 1.0}, {100.0}, 60, 200, 202},
      {{0.5, 1.0}, {100.0, 140.0}, 60, 200, 3},
  };
  for (const Case& c : cases) {
    MonitorDrawing d;
    d.items.push_back(line(0, 0, 1, 1, palette::FG));
    // A leftover point as well as a leftover item: the comparison with an empty drawing requires
    // both buffers to be cleared.
    d.points.push_back({1, 1});
    AlgoMonitorDrawing::draw_acf(c.scores, c.bpms, c.lo, c.hi, 130.0, c.w, 40, d);
    EXPECT_EQ(d, MonitorDrawing{});
  }
}

// A font wider than the nominal cell, as a fallback font may be.
struct WideMetrics : MonitorTextMetrics {
  // At 9 × 15 px a character, the text "184" is 27 px wide instead of the nominal 18. A background
  // computed from the nominal cell would be too small for it, and the checks below would notice.
  MonitorTextSize size(std::string_view t, Font) const override {
    return {9 * static_cast<int>(t.size()), 15};
  }
};

// Every label comes after everything else, each right after a DARK_BG rectangle that covers its
// whole box (as `metrics` measures it) with a pixel to spare.
void expect_labels_last_on_backgrounds(const MonitorDrawing& d, const MonitorTextMetrics& metrics) {
  std::size_t first_label = d.items.size();
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    if (d.items[i].kind == Kind::kText) {
      // The background before the label counts as the start of the label block. For a text at
      // index 0, i - 1 wraps to the largest value and min ignores it; the next line then stops
      // before items[i - 1] is read.
      first_label = std::min(first_label, i - 1);
      ASSERT_GE(i, 1u);
      const MonitorItem& bg = d.items[i - 1];
      const MonitorItem& t = d.items[i];
      ASSERT_EQ(bg.kind, Kind::kRect) << t.text;
      EXPECT_EQ(bg.fill, palette::DARK_BG) << t.text;
      const MonitorBox b = text_box(t.x0, t.y0, t.anchor, metrics.size(t.text, t.font));
      EXPECT_LE(bg.x0, b.x0 - 1) << t.text;
      EXPECT_LE(bg.y0, b.y0 - 1) << t.text;
      EXPECT_GE(bg.x1, b.x1 + 1) << t.text;
      EXPECT_GE(bg.y1, b.y1 + 1) << t.text;
    }
  }
  ASSERT_LT(first_label, d.items.size()) << "no label";
  // From the first label's background to the end, nothing but texts and dark rectangles may
  // follow. A curve, dot or grid line here would be painted across a label.
  for (std::size_t i = first_label; i < d.items.size(); ++i) {
    EXPECT_TRUE(d.items[i].kind == Kind::kText ||
                (d.items[i].kind == Kind::kRect && d.items[i].fill == palette::DARK_BG))
        << "item " << i << " is drawn over a label";
  }
}

TEST(AlgoMonitorLabels, HistoryAndCurveLabelsAreDrawnLastOnTheirOwnBackgrounds) {
  const NominalTextMetrics& nominal = NominalTextMetrics::instance();
  const WideMetrics wide;
  for (const MonitorTextMetrics* metrics : {static_cast<const MonitorTextMetrics*>(&nominal),
                                            static_cast<const MonitorTextMetrics*>(&wide)}) {
    SCOPED_TRACE(metrics == &nominal ? "nominal" : "wide");
    // A history that ends at its top: the curve and the end dot run through the "184".
    MonitorDrawing hist;
    // The limits are 120 − 2 and 182 + 2. The last point has y = 38 − trunc(64 / 66 × 36) = 4,
    // which is the row where the top label begins.
    AlgoMonitorDrawing::draw_bpm_history(std::vector<double>{120.0, 150.0, 182.0}, 300, 40, hist,
                                         *metrics);
    expect_labels_last_on_backgrounds(hist, *metrics);
    EXPECT_EQ(texts(hist), (std::vector<Text>{{"184", 298, 4, Anchor::kTopRight},
                                              {"118", 298, 36, Anchor::kBottomRight}}));
    // A peak on a grid mark: its dashed line crosses the mark's label, which is drawn over it.
    MonitorDrawing acf;
    AlgoMonitorDrawing::draw_acf(std::vector<double>{0.5, 1.0, 0.5},
                                 std::vector<double>{100.0, 120.0, 140.0}, 60, 200, 120.0, 202, 40,
                                 acf, *metrics);
    expect_labels_last_on_backgrounds(acf, *metrics);
    ASSERT_GE(acf.items.size(), 2u);
    // Two texts read "120" here, the grid mark's and the peak's. The green colour checked next
    // shows that the peak's is the one painted last.
    EXPECT_EQ(acf.items.back().text, "120");  // the peak's label is the last of all
    EXPECT_EQ(acf.items.back().fill, palette::GREEN);
  }
}

// The legend's parts never run into one another, whatever the font's width: at least
// LEGEND_GAP_PX between a text and what follows it, and the background covers all of them.
void expect_legend_apart(const MonitorDrawing& d, const MonitorTextMetrics& metrics) {
  const MonitorItem *sig = nullptr, *thr = nullptr, *beat = nullptr, *thr_line = nullptr,
                    *marker = nullptr, *bg = nullptr;
  for (const MonitorItem& it : d.items) {
    if (it.kind == Kind::kText && it.text == "sig") sig = &it;
    if (it.kind == Kind::kText && it.text == "thr") thr = &it;
    if (it.kind == Kind::kText && it.text == "beat") beat = &it;
    if (it.kind == Kind::kLine && it.outline == AlgoMonitorDrawing::THR_COL && it.width == 2)
      thr_line = &it;
    // The beat marker in the legend has the same colour as the onset lines, but starts at y = 3
    // while those start at 0. Likewise the legend's background is told from the swatch by its left
    // edge at 2.
    if (it.kind == Kind::kLine && it.outline == palette::ACCENT && it.y0 == 3) marker = &it;
    if (it.kind == Kind::kRect && it.fill == palette::DARK_BG && it.x0 == 2) bg = &it;
  }
  ASSERT_TRUE(sig && thr && beat && thr_line && marker && bg);
  auto right_of = [&](const MonitorItem* t) {
    return text_box(t->x0, t->y0, t->anchor, metrics.size(t->text, t->font)).x1;
  };
  constexpr int GAP = AlgoMonitorDrawing::LEGEND_GAP_PX;
  // With the nominal font "sig" ends at 16 + 18 = 34, well before the line at 38. With the wide
  // one it ends at 43, so the line and all that follows must have moved right.
  EXPECT_LE(right_of(sig) + GAP, thr_line->x0);
  EXPECT_LE(thr_line->x1 + GAP, thr->x0);
  EXPECT_LE(right_of(thr) + GAP, marker->x0) << "\"thr\" runs into the beat marker";
  EXPECT_LE(marker->x0 + 4, beat->x0);
  EXPECT_LE(right_of(beat), bg->x1);
}

TEST(AlgoMonitorOdf, TheLegendKeepsItsPlacesAndMakesRoomForAWiderFont) {
  Trace t(100);
  AlgoMonitorDrawing m;
  // The silent trace has no onsets, and a trace picture has no texts besides the legend's, so
  // texts(d) below returns exactly its three words.
  MonitorDrawing d;
  ASSERT_TRUE(m.draw_odf(t.flux, t.thr, t.ons, 400, 56, d));
  expect_legend_apart(d, NominalTextMetrics::instance());
  // The nominal cell gives the usual places.
  const std::vector<MonitorItem> legend(d.items.end() - 7, d.items.end());
  EXPECT_EQ(legend[0], box(Kind::kRect, 2, 2, 104, 15, palette::DARK_BG));
  EXPECT_EQ(legend[3], line(38, 8, 46, 8, AlgoMonitorDrawing::THR_COL, 2));
  EXPECT_EQ(legend[5], line(70, 3, 70, 13, palette::ACCENT));
  EXPECT_EQ((std::vector<Text>{{"sig", 16, 8, Anchor::kMiddleLeft},
                               {"thr", 49, 8, Anchor::kMiddleLeft},
                               {"beat", 74, 8, Anchor::kMiddleLeft}}),
            texts(d));
  const WideMetrics wide;
  ASSERT_TRUE(m.draw_odf(t.flux, t.thr, t.ons, 400, 56, d, wide));
  expect_legend_apart(d, wide);
}

TEST(AlgoMonitorDrawing, RedrawingIntoTheSameBuffersAllocatesNothing) {
  std::vector<double> flux(512), thr(512), hist(120), scores(200), bpms(200);
  std::vector<bool> ons(512);
  for (std::size_t i = 0; i < 512; ++i) {
    flux[i] = 0.5 + 0.5 * std::sin(0.1 * static_cast<double>(i));
    thr[i] = 0.6;
    ons[i] = i % 37 == 0;
  }
  for (std::size_t i = 0; i < 120; ++i) hist[i] = 128.0 + 0.1 * static_cast<double>(i % 7);
  for (std::size_t i = 0; i < 200; ++i) {
    bpms[i] = 60.0 + 0.7 * static_cast<double>(i);
    scores[i] = std::cos(0.05 * static_cast<double>(i));
  }
  AlgoMonitorDrawing m;
  MonitorDrawing odf, conf, history, acf;
  // Runs all the drawing functions once. k shifts the confidence and the peak a little, so that
  // the repeated pictures are not identical, and the label sizes are returned so that both looks
  // are used.
  auto redraw = [&](double k) {
    m.draw_odf(flux, thr, ons, 400, 56, odf);
    AlgoMonitorDrawing::draw_conf(0.5 + k, 80, 20, conf);
    const MonitorLabelLook badge = AlgoMonitorDrawing::octave_badge("\u00f72");
    const MonitorLabelLook stab =
        AlgoMonitorDrawing::stability_look(AlgoMonitorDrawing::stability_of(hist));
    AlgoMonitorDrawing::draw_bpm_history(hist, 400, 40, history);
    AlgoMonitorDrawing::draw_acf(scores, bpms, 60, 200, 130.0 + k, 400, 40, acf);
    return badge.text.size() + stab.text.size();
  };
  // The first pass is not counted, because it is the one that grows the buffers. The claim under
  // test is about later redraws, which find enough capacity for items and points.
  redraw(0.0);
  // The total is reset before counting begins and read after it has ended, so gtest's own
  // allocations in the checks below are not included.
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 10; ++i) redraw(0.01 * i);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // Guards against a hollow pass, since drawing nothing would allocate nothing either.
  EXPECT_FALSE(odf.items.empty());
  EXPECT_FALSE(acf.items.empty());
}

}  // namespace
}  // namespace korvane
