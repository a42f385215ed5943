/*
 * Keeps one frame widget over whichever button of its parent window has the keyboard focus.
 * Application focus changes reach follow(), which moves the event filter to the new button; that
 * button's events then re-place, hide or restore the frame. A hidden button stays in target_, so
 * the frame can return with it.
 */
#include "ui/focus_mark.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPainter>

namespace korvane {

FocusMark::FocusMark(QWidget* window, QColor colour) : QWidget(window), colour_(colour) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  hide();
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
}

void FocusMark::follow(QWidget* now) {
  // A null `now` fails the cast first, so window() is not called on it.
  QWidget* button =
      qobject_cast<QAbstractButton*>(now) && now->window() == parentWidget() ? now : nullptr;
  if (target_ && target_ != button) target_->removeEventFilter(this);
  if (!button) {
    target_ = nullptr;
    hide();
    return;
  }
  if (target_ != button) {
    target_ = button;
    button->installEventFilter(this);
  }
  place();
  show();
  raise();
}

void FocusMark::place() {
  if (!target_) return;
  // mapTo also covers a button nested in inner containers, whose own position is relative to its
  // direct parent.
  const QRect r(target_->mapTo(parentWidget(), QPoint(0, 0)), target_->size());
  // Paint events lead here too, so an unchanged rectangle is left alone.
  if (geometry() != r) setGeometry(r);
}

bool FocusMark::eventFilter(QObject* watched, QEvent* event) {
  if (watched == target_) {
    switch (event->type()) {
      // A relayout moves the button with its row; it is repainted there, so a paint re-places.
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Paint:
        place();
        break;
      case QEvent::Hide:
        hide();
        break;
      case QEvent::Show:
        // The target is unchanged here, so follow() installs no second filter.
        if (target_->hasFocus()) follow(target_);
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void FocusMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(Qt::NoPen);
  p.setBrush(colour_);
  // Four 1 px bands along the edges, filled: a pen's outline would depend on its rounding.
  const int w = width();
  const int h = height();
  p.drawRect(0, 0, w, 1);
  // With h = 24 this band fills row 23, the last inside the widget.
  p.drawRect(0, h - 1, w, 1);
  p.drawRect(0, 0, 1, h);
  p.drawRect(w - 1, 0, 1, h);
}

}  // namespace korvane
