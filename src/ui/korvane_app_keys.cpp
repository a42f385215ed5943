// The operator's keyboard in the main window: T = TAP, R = RESYNC, L = LOCK, 1 to 9 = the preset
// buttons in their order. Each key clicks its button, so it does exactly what the mouse does and
// nothing while the button is disabled. No key starts or stops a run: a stray Space or Enter must
// not end a show, so START/STOP is left out of the Tab chain too. Keys typed into a dialog stay
// there: it is a window of its own and its keys never reach this one.
#include <QKeyEvent>

#include "ui/focus_mark.h"
#include "ui/korvane_app.h"
#include "ui/theme.h"

namespace korvane {

void KORVANEApp::_init_keyboard() {
  _btn_start->setFocusPolicy(Qt::NoFocus);
  new FocusMark(this, QColor(theme::GREEN));
}

void KORVANEApp::keyPressEvent(QKeyEvent* event) {
  // Shift and the keypad are the same key to the operator; with Ctrl, Alt or Meta it is not ours.
  const Qt::KeyboardModifiers other =
      event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
  QPushButton* button = nullptr;
  bool ours = other == Qt::NoModifier;
  if (ours) {
    const int key = event->key();
    if (key == Qt::Key_T) {
      button = _btn_tap;
    } else if (key == Qt::Key_R) {
      button = _btn_resync;
    } else if (key == Qt::Key_L) {
      button = _btn_lock;
    } else if (key >= Qt::Key_1 && key <= Qt::Key_9) {
      const auto i = static_cast<std::size_t>(key - Qt::Key_1);
      if (i < _preset_btns.size()) button = _preset_btns[i].second;
    } else {
      ours = false;
    }
  }
  if (!ours) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  // A key held down is one press: its repeats would tap a tempo of their own.
  if (button && !event->isAutoRepeat()) button->click();
}

}  // namespace korvane
