#include "ui/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace korvane {

FlowLayout::FlowLayout(QWidget* parent, int h_spacing, int v_spacing)
    : QLayout(parent), _h_spacing(h_spacing), _v_spacing(v_spacing) {}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
  _items.append(item);
  invalidate();
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= _items.size()) return nullptr;
  QLayoutItem* item = _items.takeAt(index);
  invalidate();
  return item;
}

void FlowLayout::invalidate() {
  _cached_width = -1;
  QLayout::invalidate();
}

int FlowLayout::heightForWidth(int width) const {
  // Asked several times per layout pass with the same width; 500 targets are 500 items.
  if (width != _cached_width) {
    _cached_height = _arrange(QRect(0, 0, width, 0), false);
    _cached_width = width;
  }
  return _cached_height;
}

QSize FlowLayout::minimumSize() const {
  // The widest item's minimum: an item wider than its row is narrowed (its label elides).
  QSize s(0, 0);
  for (const QLayoutItem* item : _items) s = s.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  // Never the width of all items in one row: the window's width must not follow the number of
  // items. The rows ask for it, and the height follows (heightForWidth).
  const QSize min = minimumSize();
  return {min.width(), heightForWidth(min.width())};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const QMargins m = contentsMargins();
  int x = area.x(), y = area.y(), row_height = 0;
  bool any = false;
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    const QSize min = item->minimumSize();
    QSize size = item->sizeHint().expandedTo(min);
    // An item wider than a whole row gets the row, or at least its own minimum.
    size.setWidth(std::max(min.width(), std::min(size.width(), area.width())));
    if (x > area.x() && x + size.width() > area.x() + area.width()) {
      x = area.x();
      y += row_height + _v_spacing;
      row_height = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), size));
    x += size.width() + _h_spacing;
    row_height = std::max(row_height, size.height());
    any = true;
  }
  const int content = any ? y + row_height - area.y() : 0;
  return content + m.top() + m.bottom();
}

}  // namespace korvane
