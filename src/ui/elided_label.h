// A one-line label that never widens its window: a text longer than the width it is given is
// shown shortened with an ellipsis (the whole text stays in text() and in the tooltip).
#pragma once

#include <QLabel>

namespace korvane {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  // `natural` is the text whose width the label asks for; longer texts are elided to fit.
  ElidedLabel(const QString& text, const QString& natural, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The text as painted in the current width.
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString natural_;
};

}  // namespace korvane
