// The rows of a window below its top bar, in a scroll area that sizes the window: as wide as the
// window's rows ask for, as high as they need at that width, and never larger than the available
// area of the screen the window is on (less its frame). Where the screen is too small, these
// rows scroll while everything above them (the main window's top bar with START/STOP) stays in
// view. The window is refitted whenever its rows ask for another size, when it is shown or moved
// (the frame's size is known only then) and when its screen or the screen's free area changes.
#pragma once

#include <QMetaObject>
#include <QScrollArea>
#include <QSize>

class QScreen;
class QScrollBar;
class QVBoxLayout;

namespace korvane {

class ScrollingRows : public QScrollArea {
  Q_OBJECT
 public:
  // `window`: the top-level widget; its layout, a vertical box, takes this area as its last item.
  explicit ScrollingRows(QWidget* window);

  // Where the rows go, top to bottom.
  QVBoxLayout* rows() const { return _rows; }
  // The vertical bar, shown while the rows do not fit.
  QScrollBar* bar() const { return _bar; }

  // Sizes the window as above; the window is fixed at that size.
  void fit_window();

  // The window's size with every row shown whole, and the largest size its screen allows.
  QSize natural_window_size() const;
  QSize screen_limit() const;

  // The size this area was given by the last fit (its natural size before the first).
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  // The height of everything in the window above this area, and the widest of those items.
  QSize _above() const;
  int _rows_height(int width) const;
  void _watch_screen();
  void _place_bar();

  QWidget* _window;
  QWidget* _body;
  QVBoxLayout* _rows;
  QScrollBar* _bar;  // the vertical bar shown; over the rows' right margin
  QSize _fitted;     // invalid until the first fit
  QScreen* _watched_screen = nullptr;
  QMetaObject::Connection _screen_conn, _free_area_conn;
  bool _fitting = false;
};

}  // namespace korvane
