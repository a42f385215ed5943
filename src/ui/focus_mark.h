// FocusMark: a 1 px outline over the button of a window that holds the keyboard focus, so that
// the operator sees where Tab has landed on a dark window whose flat buttons show no focus of
// their own. It is drawn over the button's edge by a widget of its own, so no button changes
// size and the fixed-size window never relayouts for it.
#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

namespace korvane {

class FocusMark : public QWidget {
  Q_OBJECT

 public:
  // Marks the buttons of `window` (a top-level window, which owns the mark) in `colour`.
  FocusMark(QWidget* window, QColor colour);
  // The button marked now; null when no button of the window has the focus.
  QWidget* marked() const { return isVisible() ? target_.data() : nullptr; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow(QWidget* now);
  void place();

  QPointer<QWidget> target_;
  QColor colour_;
};

}  // namespace korvane
