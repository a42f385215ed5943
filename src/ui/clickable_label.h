// A label with a hand cursor that runs a command on a left click (the credit labels).
#pragma once

#include <QLabel>
#include <QMouseEvent>
#include <functional>

namespace korvane {

class ClickableLabel : public QLabel {
  Q_OBJECT
 public:
  ClickableLabel(const QString& text, QWidget* parent, std::function<void()> on_click)
      : QLabel(text, parent), on_click_(std::move(on_click)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && on_click_) {
      on_click_();
    }
    QLabel::mouseReleaseEvent(e);
  }

 private:
  std::function<void()> on_click_;
};

}  // namespace korvane
