/*
 * Wraps a content widget in a styled scroll area whose size hint is the content's wanted size plus
 * room for scroll bars, cut off at a limit. A layout request from the content or a new limit calls
 * updateGeometry(), which makes the enclosing layout ask for sizeHint() again.
 */
#include "ui/bounded_scroll_area.h"

#include <QEvent>
#include <QScrollBar>
#include <algorithm>

#include "ui/theme.h"

namespace korvane {

BoundedScrollArea::BoundedScrollArea(QWidget* parent, QWidget* content, const char* bg)
    : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: none; }"
                               "QScrollBar { background: %1; border: none; }"
                               "QScrollBar:vertical { width: 12px; }"
                               "QScrollBar:horizontal { height: 12px; }"
                               "QScrollBar::handle { background: %2; min-height: 20px; "
                               "min-width: 20px; }"
                               "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; "
                               "height: 0px; }"
                               "QScrollBar::add-page, QScrollBar::sub-page { background: %1; }")
                    .arg(bg, theme::ACCENT2));
  QPalette p = viewport()->palette();
  p.setColor(QPalette::Window, QColor(bg));
  viewport()->setPalette(p);
  viewport()->setAutoFillBackground(true);
  setWidget(content);
  // A row added to the content asks its own layout again; the window's layout must hear of it.
  content->installEventFilter(this);
}

void BoundedScrollArea::set_limit(QSize limit) {
  // An unchanged limit returns early and spares the window a new layout pass.
  if (limit == _limit) return;
  _limit = limit;
  updateGeometry();
}

QSize BoundedScrollArea::sizeHint() const {
  const QWidget* content = widget();
  // Without a content widget the hint is an invalid QSize, which states no preference.
  if (content == nullptr) return {};
  const QSize want = content->sizeHint().expandedTo(content->minimumSizeHint());
  int w = want.width();
  int h = want.height();
  // Height is tested first because a vertical bar takes width and can itself force a horizontal
  // one. With content of 300 × 500, a limit of 305 × 400 and 12-pixel bars, the width grows to
  // 312, exceeds 305, and the result is 305 × 400.
  const bool scrolls_v = h > _limit.height();
  if (scrolls_v) w += verticalScrollBar()->sizeHint().width();
  const bool scrolls_h = w > _limit.width();
  if (scrolls_h) h += horizontalScrollBar()->sizeHint().height();
  return {std::min(w, _limit.width()), std::min(h, _limit.height())};
}

bool BoundedScrollArea::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed, then passed on, so the content still handles its own layout
  // request.
  if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
  return QScrollArea::eventFilter(watched, event);
}

}  // namespace korvane
