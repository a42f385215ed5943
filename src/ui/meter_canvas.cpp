#include "ui/meter_canvas.h"

#include <QPainter>

namespace korvane {

MeterCanvas::MeterCanvas(QWidget* parent, const char* background, const char* border)
    : QWidget(parent), background_(background), border_(border) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void MeterCanvas::set_items(std::vector<MeterItem> items) {
  // The poll loop calls this 50 times a second; repaint only what changed.
  if (items == items_) return;
  items_ = std::move(items);
  update();
}

void MeterCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), background_);
  for (const MeterItem& it : items_) {
    if (it.kind == MeterItem::Kind::kGridLine) {
      p.fillRect(QRect(it.x0, it.y0, 1, it.y1 - it.y0), QColor(it.colour));
    } else {
      p.fillRect(QRect(QPoint(it.x0, it.y0), QPoint(it.x1 - 1, it.y1 - 1)), QColor(it.colour));
    }
  }
  p.setPen(border_);
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace korvane
