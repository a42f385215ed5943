#include "ui/scrolling_rows.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "ui/theme.h"

namespace korvane {
namespace {

// The vertical bar lies over the rows' right margin (12 px), so that scrolling never changes the
// window's width; 2 px of margin stay on each side of it.
constexpr int BAR_PX = 8;
constexpr int BAR_EDGE_PX = 2;
// Room kept for a window manager's frame (title bar, borders) at least. The frame is known only
// once the window has been framed, and a window resized right after it was placed may be moved by
// the window manager (jwm shifts it by its frame); with this much kept from the start, a usual
// frame changes nothing after the first fit.
constexpr QSize FRAME_RESERVE_PX(16, 40);

// Narrow bars in the window's colours, the handle light enough to be found on a dark stage; the
// arrows go.
QString scroll_bar_style() {
  return QStringLiteral(
             "QScrollBar { background: %1; border: none; margin: 0px; }"
             "QScrollBar:vertical { width: %3px; } QScrollBar:horizontal { height: %3px; }"
             "QScrollBar::handle { background: %2; min-width: 24px; min-height: 24px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
      .arg(theme::PANEL_BG, theme::FG_DIM)
      .arg(BAR_PX);
}

}  // namespace

ScrollingRows::ScrollingRows(QWidget* window) : QScrollArea(window), _window(window) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);  // the window keeps the keyboard focus (a Space presses nothing)
  setWidgetResizable(true);
  horizontalScrollBar()->setStyleSheet(scroll_bar_style());
  // The area's own vertical bar would take its width from the rows; this one lies over their
  // margin and drives the hidden one.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _bar = new QScrollBar(Qt::Vertical, this);
  _bar->setStyleSheet(scroll_bar_style());
  _bar->setFocusPolicy(Qt::NoFocus);
  _bar->hide();
  QScrollBar* inner = verticalScrollBar();
  connect(inner, &QScrollBar::rangeChanged, this, [this](int min, int max) {
    _bar->setRange(min, max);
    _bar->setPageStep(verticalScrollBar()->pageStep());
    _bar->setSingleStep(verticalScrollBar()->singleStep());
    _bar->setVisible(max > min);
    _place_bar();
  });
  connect(inner, &QScrollBar::valueChanged, _bar, &QScrollBar::setValue);
  connect(_bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
  _body = new QWidget;
  _rows = new QVBoxLayout(_body);
  _rows->setContentsMargins(0, 0, 0, 0);
  _rows->setSpacing(0);
  setWidget(_body);  // the body fills its background: the window's DARK_BG
  // The fit fixes the window's size; the window's own layout only places its items.
  if (QLayout* root = _window->layout()) root->setSizeConstraint(QLayout::SetNoConstraint);
  _body->installEventFilter(this);
  _window->installEventFilter(this);
}

QSize ScrollingRows::sizeHint() const {
  if (_fitted.isValid()) return _fitted;
  const int w = _body->sizeHint().width();
  return {w, _rows_height(w)};
}

QSize ScrollingRows::_above() const {
  QLayout* root = _window->layout();
  if (!root) return {0, 0};
  int w = 0, h = 0, others = 0;
  for (int i = 0; i < root->count(); ++i) {
    QLayoutItem* item = root->itemAt(i);
    if (item->widget() == this) continue;
    const QSize s = item->sizeHint();
    w = std::max(w, s.width());
    h += s.height();
    ++others;
  }
  const QMargins m = root->contentsMargins();
  return {w + m.left() + m.right(),
          h + others * std::max(0, root->spacing()) + m.top() + m.bottom()};
}

int ScrollingRows::_rows_height(int width) const {
  const int h = _body->heightForWidth(width);
  return h >= 0 ? h : _body->sizeHint().height();
}

QSize ScrollingRows::natural_window_size() const {
  const QMargins m = _window->layout() ? _window->layout()->contentsMargins() : QMargins();
  const QSize above = _above();
  const int w = std::max(above.width(), _body->sizeHint().width() + m.left() + m.right());
  return {w, above.height() + _rows_height(w - m.left() - m.right())};
}

QSize ScrollingRows::screen_limit() const {
  QScreen* screen = _window->screen();
  if (!screen) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
  // The frame (title bar, borders) is known once a window manager has framed the window; the
  // fit runs again then.
  const QSize frame = _window->frameGeometry().size() - _window->geometry().size();
  return screen->availableGeometry().size() - frame.expandedTo(FRAME_RESERVE_PX);
}

void ScrollingRows::fit_window() {
  if (_fitting) return;
  _fitting = true;
  const QSize natural = natural_window_size();
  const QSize limit = screen_limit();
  QSize size = natural;
  size.setHeight(std::min(size.height(), limit.height()));
  if (size.width() > limit.width()) {
    size.setWidth(limit.width());
    size.setHeight(
        std::min(size.height() + horizontalScrollBar()->sizeHint().height(), limit.height()));
  }
  const QMargins m = _window->layout() ? _window->layout()->contentsMargins() : QMargins();
  const QSize fitted(size.width() - m.left() - m.right(), size.height() - _above().height());
  if (fitted != _fitted) {
    _fitted = fitted;
    updateGeometry();
  }
  if (_window->size() != size || _window->minimumSize() != size || _window->maximumSize() != size) {
    _window->setFixedSize(size);
  }
  // The rows' height may have changed within the same area: the area lays them out again.
  QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
  _fitting = false;
}

void ScrollingRows::_place_bar() {
  const int bar_h =
      height() - (horizontalScrollBar()->isVisible() ? horizontalScrollBar()->height() : 0);
  _bar->setGeometry(width() - BAR_EDGE_PX - BAR_PX, 0, BAR_PX, std::max(0, bar_h));
  _bar->raise();
}

void ScrollingRows::resizeEvent(QResizeEvent* e) {
  QScrollArea::resizeEvent(e);
  _place_bar();
}

void ScrollingRows::_watch_screen() {
  QWindow* handle = _window->windowHandle();
  if (!handle) return;
  if (!_screen_conn) {
    _screen_conn = connect(handle, &QWindow::screenChanged, this, [this] {
      _watch_screen();
      fit_window();
    });
  }
  QScreen* screen = handle->screen();
  if (screen == _watched_screen) return;
  disconnect(_free_area_conn);
  _watched_screen = screen;
  if (screen) {
    _free_area_conn =
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { fit_window(); });
  }
}

bool ScrollingRows::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _body && event->type() == QEvent::LayoutRequest) {
    fit_window();
  } else if (watched == _window) {
    switch (event->type()) {
      case QEvent::Show:
        _watch_screen();
        fit_window();
        break;
      case QEvent::Move:
        // Also the moment a window manager's frame becomes known.
        fit_window();
        break;
      default:
        break;
    }
  }
  return QScrollArea::eventFilter(watched, event);
}

}  // namespace korvane
