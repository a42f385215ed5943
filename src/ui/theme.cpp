/*
 * Picks one installed family for fixed-width text and one for labels, and builds the fonts by role
 * from these two. It also makes panels filled with a given colour.
 */
#include "ui/theme.h"

#include <QFontDatabase>
#include <QFrame>
#include <QPalette>
#include <QStringList>

namespace korvane::theme {
namespace {

// Candidates go from most to least wanted and must not be empty. If none is installed the last is
// returned anyway, and Qt's font matching finds a substitute.
QString first_family(const QStringList& candidates) {
  const QStringList installed = QFontDatabase::families();
  for (const QString& f : candidates) {
    if (installed.contains(f, Qt::CaseInsensitive)) return f;
  }
  return candidates.back();
}

// Looked up on the first call and then kept, so that call must come after the application object
// exists, as QFontDatabase needs it.
const QString& mono_family() {
#ifdef _WIN32
  static const QString f = first_family({"Consolas", "Courier New"});
#else
  static const QString f = first_family({"Menlo", "DejaVu Sans Mono", "Monospace"});
#endif
  return f;
}

const QString& label_family() {
#ifdef _WIN32
  static const QString f = first_family({"Segoe UI", "Arial"});
#else
  static const QString f = first_family({"Helvetica Neue", "DejaVu Sans", "Sans Serif"});
#endif
  return f;
}

QFont make(const QString& family, int points, bool bold) {
  QFont f(family, points);
  f.setBold(bold);
  return f;
}

}  // namespace

QFont font_mono() { return make(mono_family(), 10, false); }
QFont font_tiny() { return make(mono_family(), 8, false); }
QFont font_big() { return make(mono_family(), 48, true); }
QFont font_label() { return make(label_family(), 9, false); }
QFont font_head() { return make(label_family(), 10, true); }
QFont font_unit() { return make(mono_family(), 14, false); }

QFrame* make_panel(QWidget* parent, const char* bg) {
  auto* f = new QFrame(parent);
  f->setAutoFillBackground(true);
  QPalette p = f->palette();
  p.setColor(QPalette::Window, QColor(bg));
  f->setPalette(p);
  return f;
}

}  // namespace korvane::theme
