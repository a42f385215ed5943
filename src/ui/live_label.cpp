#include "ui/live_label.h"

namespace korvane::live_label {

void set_colours(QLabel* label, const QColor& fg, const QColor& bg) {
  // A solid filled background makes the label opaque to the window's repaints.
  label->setAutoFillBackground(true);
  const QPalette& shown = label->palette();
  if (shown.isBrushSet(QPalette::Active, QPalette::Window) &&
      shown.isBrushSet(QPalette::Active, QPalette::WindowText) &&
      shown.color(QPalette::Window) == bg && shown.color(QPalette::WindowText) == fg) {
    return;
  }
  QPalette pal = shown;
  pal.setColor(QPalette::Window, bg);  // every colour group
  pal.setColor(QPalette::WindowText, fg);
  label->setPalette(pal);
}

void set_colour(QLabel* label, const QColor& fg) {
  set_colours(label, fg, label->palette().color(QPalette::Window));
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
