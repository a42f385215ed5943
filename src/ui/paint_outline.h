// A 1 px outline on the inside of a box, filled as four rectangles: the same pixels as a 1 px
// pen's drawRect of the box less one pixel, without the cost of stroking a path.
#pragma once

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QRect>

namespace korvane {

inline void paint_outline(QPainter& p, const QRect& box, const QColor& colour) {
  if (box.width() < 2 || box.height() < 2) {
    p.save();
    p.setPen(QPen(colour, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(box.adjusted(0, 0, -1, -1));
    p.restore();
    return;
  }
  p.fillRect(QRect(box.left(), box.top(), box.width(), 1), colour);
  p.fillRect(QRect(box.left(), box.bottom(), box.width(), 1), colour);
  p.fillRect(QRect(box.left(), box.top() + 1, 1, box.height() - 2), colour);
  p.fillRect(QRect(box.right(), box.top() + 1, 1, box.height() - 2), colour);
}

}  // namespace korvane
