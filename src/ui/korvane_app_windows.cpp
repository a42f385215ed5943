// The main window among the program's other windows: the dialogs open over it come back with it
// from the tray, and the window manager's close request ends the program also while a dialog
// blocks the window.
#include <QApplication>
#include <algorithm>
#include <vector>

#include "ui/blocked_close.h"
#include "ui/korvane_app.h"

namespace korvane {
namespace {

// How many owners lie between `w` and `app`; -1 when `w` is not one of its windows.
int owner_depth(const QWidget* w, const QWidget* app) {
  int depth = 0;
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    ++depth;
    if (p == app) return depth;
  }
  return -1;
}

}  // namespace

void KORVANEApp::_show_dialogs_again() {
  // The window manager took them off the screen with their owner; an owner shown again does not
  // bring them back by itself. Owners first, so that each dialog ends above the window it
  // belongs to.
  std::vector<std::pair<int, QWidget*>> dialogs;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == this || !w->isVisible() || !w->isWindow()) continue;
    if (w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip) continue;
    if (const int depth = owner_depth(w, this); depth > 0) dialogs.emplace_back(depth, w);
  }
  std::stable_sort(dialogs.begin(), dialogs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [depth, w] : dialogs) {
    if (w->isMinimized()) w->showNormal();
    w->raise();
  }
  // The keyboard goes where the operator left it: the dialog that holds the window.
  if (QWidget* modal = QApplication::activeModalWidget()) modal->activateWindow();
}

void KORVANEApp::_watch_blocked_close_requests() {
  watch_blocked_close_requests(this, [this] { _on_close(); });
}

}  // namespace korvane
