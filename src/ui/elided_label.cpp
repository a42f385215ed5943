/*
 * Separates the size a label asks for from its text: the hints measure a fixed sample, and
 * painting shortens the real text to the width received.
 */
#include "ui/elided_label.h"

#include <QPainter>
#include <QStyle>

namespace korvane {

ElidedLabel::ElidedLabel(const QString& text, const QString& natural, QWidget* parent)
    : QLabel(text, parent), natural_(natural) {}

// The hint follows the font, never the text, so a long message cannot widen the window.

QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(natural_) + m.left() + m.right(),
          fontMetrics().height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
  // Equal to the hint, so a layout does not squeeze the label below the sample's width.
  return sizeHint();
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QString shown = shown_text();
  // Painting owns the tooltip: one set from outside is replaced, or cleared when the text fits.
  const QString tip = shown == text() ? QString() : text();
  if (toolTip() != tip) setToolTip(tip);
  style()->drawItemText(&p, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(),
                        shown, foregroundRole());
}

}  // namespace korvane
