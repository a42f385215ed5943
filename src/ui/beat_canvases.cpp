/*
 * Two widgets paint shape lists computed elsewhere: a fixed-size wheel of circles and pie slices,
 * and a row of filled rectangles. Their setters compare a new list with the stored one, keep a
 * copy when it differs and ask for a repaint; the paint handlers read only these copies. The
 * wheel's repaint goes through the pacer when one is set, the bar's straight to update(). Clicks
 * and size changes leave through the callbacks given to the constructors.
 */
#include "ui/beat_canvases.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ui/theme.h"

namespace korvane {

namespace {
// The wheel's few colour names, parsed once each (UI thread only): the wheel is repainted on
// every poll pass while it turns.
const QColor& colour(std::string_view name) {
  static std::vector<std::pair<std::string, QColor>> parsed;
  for (const auto& [n, c] : parsed) {
    if (n == name) return c;
  }
  parsed.emplace_back(std::string(name),
                      QColor(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
  // The reference holds only until another new name is added, since growth moves the entries; the
  // paint copies the colour into its brush at once.
  return parsed.back().second;
}
}  // namespace

BeatWheelCanvas::BeatWheelCanvas(QWidget* parent, std::function<void()> on_click)
    : QWidget(parent), on_click_(std::move(on_click)) {
  setFixedSize(64, 64);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_OpaquePaintEvent);  // the paint fills every pixel
}

void BeatWheelCanvas::set_items(const std::vector<WheelItem>& items) {
  // Redrawn on every poll pass; while stopped or between flashes nothing changes.
  auto same = [](const WheelItem& a, const WheelItem& b) {
    return a.kind == b.kind && a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1 &&
           a.start_deg == b.start_deg && a.extent_deg == b.extent_deg && a.fill == b.fill;
  };
  // Passing both ends makes lists of different length unequal instead of reading past the shorter
  // one.
  if (std::equal(items.begin(), items.end(), items_.begin(), items_.end(), same)) return;
  items_ = items;  // reuses the list's capacity
  if (pacer_) {
    pacer_->request(this);
  } else {
    update();
  }
}

void BeatWheelCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(theme::PANEL_BG));
  p.setPen(Qt::NoPen);
  for (const WheelItem& it : items_) {
    p.setBrush(colour(it.fill));
    const QRectF box(QPointF(it.x0, it.y0), QPointF(it.x1, it.y1));
    if (it.kind == WheelItem::Kind::kCircle) {
      p.drawEllipse(box);
    } else {
      // drawPie takes sixteenths of a degree: 22.5 becomes 360. Rounding keeps 0.1 (1.6) at 2,
      // where a plain cast would give 1.
      p.drawPie(box, static_cast<int>(std::lround(it.start_deg * 16)),
                static_cast<int>(std::lround(it.extent_deg * 16)));
    }
  }
}

void BeatWheelCanvas::mouseReleaseEvent(QMouseEvent* e) {
  // Releasing outside the wheel cancels the click.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && on_click_) {
    on_click_();
  }
}

BarCanvas::BarCanvas(QWidget* parent, std::function<void(int, int)> on_resize)
    : QWidget(parent), on_resize_(std::move(on_resize)) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // the paint fills every pixel
}

void BarCanvas::set_segments(const std::vector<BarSegment>& segments) {
  if (segments == segments_) return;
  segments_ = segments;
  update();
}

void BarCanvas::set_fills(const std::vector<QColor>& fills) {
  if (fills == fills_) return;
  fills_ = fills;
  update();
}

void BarCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(theme::PANEL_BG));
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const BarSegment& s = segments_[i];
    // Segments and fills may differ in length while one is set before the other: with 4 segments
    // and 2 fills, the last two get ACCENT2.
    const QColor c = i < fills_.size() ? fills_[i] : QColor(theme::ACCENT2);
    // A QRect built from two corners includes both, so x0 = 10 and x1 = 20 need the corner 19 for
    // a width of 10.
    p.fillRect(QRect(QPoint(s.x0, s.y0), QPoint(s.x1 - 1, s.y1 - 1)), c);
  }
}

void BarCanvas::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (on_resize_) on_resize_(e->size().width(), e->size().height());
}

}  // namespace korvane
