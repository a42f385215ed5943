// The span fill of a trace's area paints the painter's own polygon fill, pixel for pixel, and
// takes only polygons of that shape.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <random>
#include <vector>

#include "ui/graph_fill.h"

namespace korvane {
namespace {

TEST(GraphFill, SamePixelsAsThePaintersPolygonFill) {
  std::mt19937 rng(7);
  const QColor fill(0x0a, 0x3d, 0x2e);
  std::vector<QRect> spans;
  for (int trial = 0; trial < 300; ++trial) {
    const int w = 8 + static_cast<int>(rng() % 700), h = 6 + static_cast<int>(rng() % 80);
    const int m = 2 + static_cast<int>(rng() % static_cast<unsigned>(w - 1));
    const int x_off = static_cast<int>(rng() % static_cast<unsigned>(w - m + 1));
    const int base = h - 2;
    std::vector<QPoint> pts;
    for (int i = 0; i < m; ++i) {
      // Steps of every size, runs along the baseline and the top, single-pixel slopes.
      const unsigned kind = rng() % 4;
      const int y = kind == 0   ? (rng() % 2 ? 0 : base)
                    : kind == 1 ? (pts.empty() ? base : std::min(base, pts.back().y() + 1))
                                : static_cast<int>(rng() % static_cast<unsigned>(base + 1));
      pts.emplace_back(x_off + i, y);
    }
    pts.emplace_back(x_off + m - 1, base);
    pts.emplace_back(x_off, base);
    ASSERT_TRUE(is_graph_polygon(pts));

    QImage want(w, h, QImage::Format_RGB32), got(w, h, QImage::Format_RGB32);
    want.fill(Qt::black);
    got.fill(Qt::black);
    {
      QPainter p(&want);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawPolygon(pts.data(), static_cast<int>(pts.size()));
    }
    {
      QPainter p(&got);
      fill_graph_polygon(p, pts, fill, spans);
    }
    ASSERT_TRUE(got == want) << "trial " << trial << ": " << w << "x" << h << ", " << m
                             << " points from " << x_off;
  }
}

TEST(GraphFill, OtherPolygonsAreLeftToThePainter) {
  const std::vector<std::vector<QPoint>> others = {
      {{0, 3}, {1, 2}, {1, 9}},                  // too few points
      {{0, 3}, {2, 2}, {2, 9}, {0, 9}},          // a column skipped
      {{0, 3}, {1, 12}, {1, 9}, {0, 9}},         // a point below the baseline
      {{0, -1}, {1, 2}, {1, 9}, {0, 9}},         // a point above the canvas
      {{0, 3}, {1, 2}, {1, 9}, {0, 8}},          // not closed along one baseline
      {{0, 3}, {1, 2}, {2, 4}, {1, 9}, {0, 9}},  // closed from the wrong column
  };
  for (const std::vector<QPoint>& pts : others) EXPECT_FALSE(is_graph_polygon(pts));
}

}  // namespace
}  // namespace korvane
