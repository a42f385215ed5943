// KORVANEApp in tray mode. The tray icon lives on the UI thread's event loop; its menu actions
// are still handed over as zero-delay timers, so each runs after the menu has closed, in the
// order the operator chose them, never inside the menu's own signal.
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>

#include "ui/icon.h"
#include "ui/korvane_app.h"

namespace korvane {

QImage KORVANEApp::_make_tray_image() {
  return icon::make(64);
}

void KORVANEApp::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Only the main window's own state changes arrive here, not those of its child widgets. The
  // change is reported before Qt is done with it (showMinimized shows the window right after),
  // so the withdrawal waits for the next turn of the event loop.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
      _unmap_bound) {
    QTimer::singleShot(0, this, &KORVANEApp::_on_unmap);
  }
}

bool KORVANEApp::has_tray() const {
  return _HAS_ICON &&
         (_tray_available ? _tray_available() : QSystemTrayIcon::isSystemTrayAvailable());
}

void KORVANEApp::_on_unmap() {
  if (!_unmap_bound || _tray_icon || _closing || !isMinimized()) return;
  // Without a tray now the window stays an ordinary minimised one; the next minimise asks again.
  if (!has_tray()) return;
  _unmap_bound = false;
  _go_to_tray();
}

void KORVANEApp::_go_to_tray() {
  // A window mapped again after a withdrawal is placed anew by the window manager unless it
  // asks for its place; it goes back where it was.
  _pos_before_tray = geometry().topLeft();
  hide();  // withdrawn: no window and no task-bar entry

  auto* menu = new QMenu(this);
  QAction* open = menu->addAction(QStringLiteral("Open KORVANE"));
  menu->setDefaultAction(open);
  menu->addSeparator();
  QAction* toggle = menu->addAction(QStringLiteral("Start"));
  QAction* resync = menu->addAction(QStringLiteral("Resync"));
  menu->addSeparator();
  QAction* quit = menu->addAction(QStringLiteral("Quit"));
  const auto refresh = [this, toggle, resync] {
    toggle->setText(_ctl.running() ? QStringLiteral("Stop") : QStringLiteral("Start"));
    resync->setEnabled(_ctl.running());
  };
  refresh();
  connect(menu, &QMenu::aboutToShow, this, refresh);

  // A new icon for every entry; a stopped one is never shown again.
  auto* tray = new QSystemTrayIcon(QIcon(QPixmap::fromImage(_make_tray_image())), this);
  tray->setObjectName(QStringLiteral("KORVANE"));
  tray->setToolTip(QStringLiteral("KORVANE v") + QString::fromUtf8(VERSION));
  tray->setContextMenu(menu);
  connect(open, &QAction::triggered, this, [this, tray] { _tray_restore(tray); });
  connect(toggle, &QAction::triggered, this,
          [this] { QTimer::singleShot(0, this, [this] { _ctl.toggle(); }); });
  connect(resync, &QAction::triggered, this,
          [this] { QTimer::singleShot(0, this, [this] { _ctl.resync(); }); });
  connect(quit, &QAction::triggered, this,
          [this] { QTimer::singleShot(0, this, &KORVANEApp::_on_close); });
  // The default item: a click on the icon (a double click starts with one).
  connect(tray, &QSystemTrayIcon::activated, this,
          [this, tray](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) {
              _tray_restore(tray);
            }
          });
  _tray_icon = tray;
  _tray_menu = menu;
  tray->show();
}

void KORVANEApp::_tray_restore(QSystemTrayIcon* icon) {
  // A second click, or the menu item after a click, finds the icon already stopped.
  if (!icon || icon != _tray_icon || !icon->isVisible()) return;
  _stop_tray_icon();
  QTimer::singleShot(0, this, &KORVANEApp::_show_from_tray);
}

void KORVANEApp::_show_from_tray() {
  _tray_icon = nullptr;
  _tray_menu = nullptr;
  if (_closing) return;
  // The client area's position, asked for explicitly before the window is mapped. Qt skips a
  // move to the position it already holds, which would leave the window without a position in
  // its hints, placed by the window manager as a new one; a step aside and back makes Qt send
  // it, to the still unmapped window.
  if (QWindow* w = windowHandle()) {
    w->setPosition(_pos_before_tray + QPoint(1, 0));
    w->setPosition(_pos_before_tray);
  }
  showNormal();
  raise();
  activateWindow();
  setFocus(Qt::ActiveWindowFocusReason);
  _show_dialogs_again();
  _unmap_bound = true;
}

bool KORVANEApp::bring_to_front() {
  if (_closing) return false;
  if (_tray_icon && _tray_icon->isVisible()) {
    _tray_restore(_tray_icon);
    return true;
  }
  // On its way out of the tray already (an icon stopped, its window not yet shown).
  if (_tray_icon) return true;
  const bool was_away = isMinimized() || isHidden();
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
  if (was_away) _show_dialogs_again();
  return true;
}

void KORVANEApp::_stop_tray_icon() {
  // Deferred: the menu may be the sender of the action being handled.
  if (_tray_icon) {
    _tray_icon->hide();
    _tray_icon->deleteLater();
  }
  if (_tray_menu) _tray_menu->deleteLater();
}

void KORVANEApp::_update_tray_title(const QString& text) {
  if (_tray_icon) _tray_icon->setToolTip(QStringLiteral("KORVANE  \u2014  ") + text);
}

}  // namespace korvane
