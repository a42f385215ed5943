#include "ui/live_label.h"

namespace korvane::live_label {

void set_colours(QLabel* label, const QColor& fg, const QString& bg) {
  // Without a "color" in the sheet the style takes the text colour from the palette, so a new
  // colour is a palette change and not a new sheet to parse and polish.
  label->setStyleSheet(QStringLiteral("background: %1;").arg(bg));
  set_colour(label, fg);
}

void set_colour(QLabel* label, const QColor& fg) {
  if (label->palette().color(QPalette::WindowText) == fg &&
      label->palette().isBrushSet(QPalette::Active, QPalette::WindowText)) {
    return;
  }
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, fg);  // every colour group
  label->setPalette(pal);
}

void set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

namespace {
// The size a one-line text takes in the label's font, as the label measures it.
QSize text_size(const QLabel* label, const QString& text) {
  return label->fontMetrics()
      .boundingRect(QRect(0, 0, 2000, 2000), static_cast<int>(label->alignment()), text)
      .size();
}
}  // namespace

void set_text_fitted(QLabel* label, const QString& text) {
  const QString old = label->text();
  if (old == text) return;
  if (text_size(label, text) == text_size(label, old)) {
    label->setText(text);  // pinned: no relayout
    return;
  }
  // A label's size hint never falls below its minimum size: unpinned, it can shrink.
  label->setMinimumSize(0, 0);
  label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  label->setText(text);
  fit(label);
}

void fit(QLabel* label) {
  label->setFixedSize(label->sizeHint());
}

}  // namespace korvane::live_label
