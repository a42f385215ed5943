#include "ui/about_box.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/clickable_label.h"
#include "ui/credits.h"
#include "ui/korvane_app.h"
#include "ui/theme.h"

namespace korvane {
namespace {

QLabel* centred(QWidget* parent, const QString& text, const QFont& font, const char* fg) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setAlignment(Qt::AlignHCenter);
  l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(fg, theme::PANEL_BG));
  return l;
}

// The line gets a layout of its own because the column has no margins, so a line added directly
// would run from edge to edge. With 14 px above and below, one separator takes 29 px of the
// column's height.
void add_separator(QVBoxLayout* v, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(theme::ACCENT2));
  auto* wrap = new QHBoxLayout();
  wrap->setContentsMargins(28, 14, 28, 14);
  wrap->addWidget(line);
  v->addLayout(wrap);
}

QFont segoe(int points, bool bold) {
  QFont f(QStringLiteral("Segoe UI"), points);
  f.setBold(bold);
  return f;
}

}  // namespace

AboutBox::AboutBox(QWidget* owner, std::function<void()> on_donate) : QDialog(owner) {
  setWindowTitle(QStringLiteral("About KORVANE"));
  _set_icon(this);  // the run's icon file, as every window of the program has it
  // Modal over the main window only: the tray icon, a window of its own, stays usable.
  setWindowModality(Qt::WindowModal);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(theme::PANEL_BG));
  setPalette(p);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addSpacing(24);
  v->addWidget(centred(this, QStringLiteral("KORVANE"), segoe(22, true), theme::FG));
  v->addWidget(centred(this, QStringLiteral("versione ") + QString::fromUtf8(VERSION),
                       theme::font_label(), theme::FG_DIM));
  add_separator(v, this);

  auto* credit = new QHBoxLayout();
  credit->setContentsMargins(28, 6, 28, 6);
  credit->setSpacing(0);
  credit->addStretch(1);
  struct Piece {
    QString text;
    const char* fg;
  };
  for (const Piece& piece :
       {Piece{QStringLiteral("made with "), theme::FG_DIM},
        Piece{QStringLiteral("\u2764"), theme::ACCENT},
        Piece{credits::maker_line() + QStringLiteral("  \u2022  "), theme::FG_DIM},
        Piece{QStringLiteral("\u2615  Buy me a coffee (or beer \U0001F37A)"), theme::GREEN}}) {
    auto* l = new ClickableLabel(piece.text, this, on_donate);
    l->setFont(theme::font_label());
    l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(piece.fg, theme::PANEL_BG));
    credit->addWidget(l);
  }
  credit->addStretch(1);
  v->addLayout(credit);
  add_separator(v, this);

  v->addWidget(
      centred(this, QStringLiteral("Special thanks to:"), theme::font_label(), theme::FG_DIM));
  v->addSpacing(4);
  bool first = true;
  for (const QString& line : credits::special_thanks()) {
    if (!first) v->addSpacing(2);
    first = false;
    v->addWidget(centred(this, line, theme::font_label(), theme::FG));
  }
  add_separator(v, this);

  auto* disclaimer =
      centred(this,
              QStringLiteral("This software is provided free of charge and made available to "
                             "everyone.\nThe author assumes no responsibility for improper use or "
                             "any damage\narising from the use of this software. Use it at your "
                             "own risk."),
              segoe(8, false), theme::FG_DIM);
  auto* dwrap = new QHBoxLayout();
  dwrap->setContentsMargins(28, 0, 28, 0);
  dwrap->addWidget(disclaimer);
  v->addLayout(dwrap);

  v->addSpacing(20);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setFlat(true);
  ok->setCursor(Qt::PointingHandCursor);
  ok->setFont(theme::font_head());
  ok->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                   "padding: 4px 24px; }")
                        .arg(theme::ACCENT, theme::DARK_BG));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  v->addWidget(ok, 0, Qt::AlignHCenter);
  v->addSpacing(24);
  v->setSizeConstraint(QLayout::SetFixedSize);
}

void AboutBox::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The window frame is known only once the box is shown; centre again with it.
  if (owner_) centre_over(owner_);
}

void AboutBox::centre_over(const QWidget* owner) {
  owner_ = owner;
  // Complete the pending layout first, so the size used is the size shown.
  ensurePolished();
  layout()->activate();
  adjustSize();
  // Client area over client area: the frames differ (a title bar is not centred on its window)
  // and the box's own frame is not known before the window manager has decorated it.
  const QRect o = owner->geometry();
  const QSize me = size();
  // Floor division, also when the box is larger than the window.
  auto half = [](int d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };
  QPoint at(o.x() + half(o.width() - me.width()), o.y() + half(o.height() - me.height()));
  // Then inside the screen's free area, so a window near an edge cannot push the box (taller
  // than the window) off the screen; a box larger than that area keeps its top-left corner in.
  // Its frame is taken to be as wide as the owner's, which the same window manager drew.
  if (const QScreen* screen = owner->screen()) {
    const QRect free = screen->availableGeometry();
    const QRect of = owner->frameGeometry();
    const QMargins frame(o.left() - of.left(), o.top() - of.top(), of.right() - o.right(),
                         of.bottom() - o.bottom());
    at.setX(std::max(free.left() + frame.left(),
                     std::min(at.x(), free.right() + 1 - frame.right() - me.width())));
    at.setY(std::max(free.top() + frame.top(),
                     std::min(at.y(), free.bottom() + 1 - frame.bottom() - me.height())));
  }
  // The client's position, not the frame's: setGeometry places the client area itself.
  setGeometry(QRect(at, me));
}

}  // namespace korvane
