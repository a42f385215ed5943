// The filled 1 px outline paints exactly the pixels of a 1 px pen's drawRect.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "ui/paint_outline.h"

namespace korvane {
namespace {

TEST(PaintOutline, SamePixelsAsAPenRectangle) {
  const QColor colour(0x60, 0x40, 0xc0);
  // The first box touches every image border; 2x2 has no interior, and the one-pixel-thin boxes
  // make opposite edges coincide.
  for (const QRect box : {QRect(0, 0, 40, 30), QRect(3, 2, 2, 2), QRect(1, 1, 2, 9),
                          QRect(5, 4, 17, 1), QRect(2, 2, 1, 1), QRect(0, 0, 1, 12)}) {
    QImage want(40, 30, QImage::Format_RGB32), got(40, 30, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels, so both need the same background before comparing.
    want.fill(Qt::black);
    got.fill(Qt::black);
    {
      QPainter p(&want);
      p.setPen(QPen(colour, 1));
      // A 1 px pen covers one pixel more than the rectangle's size each way: 39x29 paints 40x30.
      p.drawRect(box.adjusted(0, 0, -1, -1));
    }
    {
      QPainter p(&got);
      paint_outline(p, box, colour);
    }
    EXPECT_TRUE(got == want) << box.x() << "," << box.y() << " " << box.width() << "x"
                             << box.height();
  }
}

}  // namespace
}  // namespace korvane
