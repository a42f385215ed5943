// A layout that places its items left to right and starts a new row wherever the next item would
// pass the right edge, so that any number of items fits a given width (the main window's target
// dots). It asks for the width of its widest item only; the height follows the width it is given.
#pragma once

#include <QLayout>
#include <QList>

namespace korvane {

class FlowLayout : public QLayout {
 public:
  // `h_spacing` is the space after each item in a row, `v_spacing` the space between rows.
  FlowLayout(QWidget* parent, int h_spacing, int v_spacing);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(_items.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;

  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;
  void invalidate() override;

 private:
  // Lays the items out in `rect` (placing them when `apply`); returns the height used, margins
  // included.
  int _arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> _items;
  const int _h_spacing, _v_spacing;
  mutable int _cached_width = -1, _cached_height = 0;
};

}  // namespace korvane
