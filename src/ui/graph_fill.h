// The filled area under a trace: a polygon of one point per pixel column, closed along a
// baseline below every point. Painted as one pixel-wide span per column, which is many times
// faster than the painter's polygon fill and gives the same pixels: a column takes the pixels
// whose centres lie below the edge through its two points, at the column's centre, with the
// painter's own choice for a centre exactly on an edge that falls by one pixel.
#pragma once

#include <QColor>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <span>
#include <vector>

namespace korvane {

// Whether `pts` is such a polygon: p[0..m-1] at consecutive columns, then (p[m-1].x, base) and
// (p[0].x, base), every y between 0 and base.
bool is_graph_polygon(std::span<const QPoint> pts);

// Fills a polygon that is_graph_polygon accepts; `spans` is the caller's buffer.
void fill_graph_polygon(QPainter& p, std::span<const QPoint> pts, const QColor& colour,
                        std::vector<QRect>& spans);

}  // namespace korvane
