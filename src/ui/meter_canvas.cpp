#include "ui/meter_canvas.h"

#include <QPainter>
#include <cstring>
#include <utility>

#include "ui/paint_outline.h"

namespace korvane {
namespace {

// The meter's few colour names, parsed once each (UI thread only): parsing a name costs more
// than filling a bar.
QColor colour(const char* name) {
  static std::vector<std::pair<const char*, QColor>> parsed;
  for (const auto& [n, c] : parsed) {
    if (n == name || std::strcmp(n, name) == 0) return c;
  }
  parsed.emplace_back(name, QColor(QLatin1StringView(name)));
  return parsed.back().second;
}

}  // namespace

MeterCanvas::MeterCanvas(QWidget* parent, const char* background, const char* border)
    : QWidget(parent), background_(background), border_(border) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void MeterCanvas::set_items(const std::vector<MeterItem>& items) {
  // The poll loop calls this 50 times a second; repaint only what changed. The copy reuses the
  // list's capacity.
  if (items == items_) return;
  items_ = items;
  if (pacer_) {
    pacer_->request(this);
  } else {
    update();
  }
}

void MeterCanvas::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (pacer_) pacer_->surface_changed();
}

void MeterCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), background_);
  for (const MeterItem& it : items_) {
    if (it.kind == MeterItem::Kind::kGridLine) {
      p.fillRect(QRect(it.x0, it.y0, 1, it.y1 - it.y0), colour(it.colour));
    } else {
      p.fillRect(QRect(QPoint(it.x0, it.y0), QPoint(it.x1 - 1, it.y1 - 1)), colour(it.colour));
    }
  }
  paint_outline(p, rect(), border_);
}

}  // namespace korvane
