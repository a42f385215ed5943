#include "ui/graph_fill.h"

namespace korvane {

bool is_graph_polygon(std::span<const QPoint> pts) {
  if (pts.size() < 4) return false;
  const std::size_t m = pts.size() - 2;
  const int base = pts[m].y();
  if (pts[m].x() != pts[m - 1].x() || pts[m + 1].x() != pts[0].x() || pts[m + 1].y() != base) {
    return false;
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (pts[i].x() != pts[0].x() + static_cast<int>(i) || pts[i].y() < 0 || pts[i].y() > base) {
      return false;
    }
  }
  return true;
}

void fill_graph_polygon(QPainter& p, std::span<const QPoint> pts, const QColor& colour,
                        std::vector<QRect>& spans) {
  const std::size_t m = pts.size() - 2;
  const int base = pts[m].y();
  spans.clear();
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const int y0 = pts[i].y(), y1 = pts[i + 1].y();
    // The edge crosses the column's centre at (y0 + y1) / 2; a centre right on it is inside
    // only where the edge falls by one pixel.
    const int top = y1 - y0 == 1 ? y0 : (y0 + y1 + 1) / 2;
    if (top < base) spans.emplace_back(pts[i].x(), top, 1, base - top);
  }
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawRects(spans.data(), static_cast<int>(spans.size()));
  p.restore();
}

}  // namespace korvane
