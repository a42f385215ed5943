#include "ui/readout_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

namespace korvane {

void ReadoutLabel::clear_cache() {
  cache_.clear();
}

const QPixmap& ReadoutLabel::pixmap_of(const QString& text) {
  if (alignment() != alignment_) {
    clear_cache();
    alignment_ = alignment();
  }
  if (auto it = cache_.constFind(text); it != cache_.constEnd()) return *it;
  const qreal dpr = devicePixelRatioF();
  QPixmap pm(size() * dpr);
  pm.setDevicePixelRatio(dpr);
  // The label's own drawing of a plain text without frame or margin: its background, then the
  // text aligned in the contents rectangle.
  pm.fill(palette().color(backgroundRole()));
  {
    QPainter p(&pm);
    p.setFont(font());
    const int flags = QStyle::visualAlignment(layoutDirection(), alignment()) |
                      (text.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
    style()->drawItemText(&p, contentsRect(), flags, palette(), isEnabled(), text,
                          foregroundRole());
  }
  if (cache_.size() >= CACHE_ENTRIES) cache_.clear();
  return *cache_.insert(text, std::move(pm));
}

void ReadoutLabel::paintEvent(QPaintEvent* e) {
  // Only what the cache reproduces exactly; anything else is painted as any label.
  if (frameWidth() != 0 || margin() != 0 || indent() > 0 || !autoFillBackground() ||
      textFormat() == Qt::RichText ||
      (textFormat() == Qt::AutoText && Qt::mightBeRichText(text())) || !pixmap().isNull()) {
    QLabel::paintEvent(e);
    return;
  }
  QPainter p(this);
  p.drawPixmap(0, 0, pixmap_of(text()));
}

void ReadoutLabel::changeEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::EnabledChange:
    case QEvent::LayoutDirectionChange:
      clear_cache();
      break;
    default:
      break;
  }
  QLabel::changeEvent(e);
}

void ReadoutLabel::resizeEvent(QResizeEvent* e) {
  clear_cache();
  QLabel::resizeEvent(e);
}

}  // namespace korvane
