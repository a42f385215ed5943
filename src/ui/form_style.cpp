#include "ui/form_style.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "ui/theme.h"

namespace korvane::form_style {
namespace {

// The dynamic property the entry's sheet selects on; a style sheet reads it only when the
// widget is polished, so every change re-polishes.
constexpr const char* BAD_PROPERTY = "korvane_bad";
// Marks the application-wide fragment, so it is appended once however often it is asked for.
const QString COMBO_MARKER = QStringLiteral("/* korvane combo boxes */");
// A QLineEdit's text starts this far inside its frame on either side (Qt's fixed margin).
constexpr int ENTRY_TEXT_MARGIN_PX = 2;
constexpr int ENTRY_BORDER_PX = 1;

QString entry_sheet() {
  // The bad rules come last and name :focus too, so a refused entry stays red while the
  // operator corrects it.
  return QStringLiteral(
             "QLineEdit { background: %1; color: %2; border: %5px solid %3; padding: 0px; "
             "selection-background-color: %3; selection-color: %2; }"
             "QLineEdit:focus { border-color: %4; }"
             "QLineEdit:disabled { color: %6; }"
             "QLineEdit[korvane_bad=\"true\"], QLineEdit[korvane_bad=\"true\"]:focus "
             "{ border-color: %7; }")
      .arg(theme::FIELD_BG, theme::FG, theme::ACCENT2, theme::GREEN)
      .arg(ENTRY_BORDER_PX)
      .arg(theme::FG_DIM, theme::ACCENT);
}

QString combobox_sheet() {
  // The arrow is a triangle drawn by the borders of an empty box: the two side borders in
  // the button's colour, the top one in FG.
  return COMBO_MARKER +
         QStringLiteral(
             "QComboBox { background: %1; color: %2; border: 1px solid %3; padding: 1px 4px; "
             "selection-background-color: %3; selection-color: %2; }"
             "QComboBox:disabled { color: %4; }"
             "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; "
             "width: 16px; border: none; background: %3; }"
             "QComboBox::down-arrow { width: 0px; height: 0px; border-left: 4px solid %3; "
             "border-right: 4px solid %3; border-top: 5px solid %2; }"
             "QComboBox::down-arrow:disabled { border-top-color: %4; }"
             "QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3; "
             "outline: 0px; selection-background-color: %3; selection-color: %2; }")
             .arg(theme::DARK_BG, theme::FG, theme::ACCENT2, theme::FG_DIM);
}

}  // namespace

void style_entry(QLineEdit* e, int chars) {
  e->setFont(theme::font_mono());
  e->setFrame(true);
  e->setStyleSheet(entry_sheet());
  if (chars > 0) {
    e->setFixedWidth(chars_width(theme::font_mono(), chars) +
                     2 * (ENTRY_BORDER_PX + ENTRY_TEXT_MARGIN_PX));
  }
}

void mark_entry_bad(QLineEdit* e, bool bad) {
  if (entry_marked_bad(e) == bad) return;
  e->setProperty(BAD_PROPERTY, bad);
  e->style()->unpolish(e);
  e->style()->polish(e);
  e->update();
}

bool entry_marked_bad(const QLineEdit* e) { return e->property(BAD_PROPERTY).toBool(); }

void style_label(QLabel* l, const char* bg, const char* fg) {
  l->setFont(theme::font_label());
  l->setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(fg ? fg : theme::FG, bg));
}

void style_check(QCheckBox* c, const char* bg, const char* indicator_bg) {
  // Colours through the palette, not a sheet: a sheet that sets the indicator's background
  // also drops the style's check mark, which would then need an image of its own.
  c->setFont(theme::font_label());
  c->setAutoFillBackground(true);
  c->setBackgroundRole(QPalette::Window);
  QPalette p = c->palette();
  for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Button})
    p.setColor(role, QColor(bg));
  p.setColor(QPalette::Base, QColor(indicator_bg));
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
    p.setColor(role, QColor(theme::FG));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(theme::FG_DIM));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(theme::FG_DIM));
  c->setPalette(p);
}

void style_flat_button(QPushButton* b, const char* bg, const char* fg, const QFont& font, int pad_x,
                       int pad_y, bool hand) {
  b->setFlat(true);
  b->setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // As the main window's buttons: a click leaves the focus where it was, so a stray Space
  // cannot press the button again.
  b->setFocusPolicy(Qt::TabFocus);
  b->setFont(font);
  b->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: %3px %4px; }"
                     "QPushButton:disabled { color: %5; }")
          .arg(bg, fg)
          .arg(pad_y)
          .arg(pad_x)
          .arg(theme::FG_DIM));
}

void _apply_combobox_style() {
  // setStyle re-polishes every widget of the application: once per process. (The style's name
  // cannot tell: once a style sheet is set, style() is the sheet's style, which has none.)
  static bool style_set = false;
  if (!style_set) {
    style_set = true;
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0)
      QApplication::setStyle(QStringLiteral("Fusion"));
  }
  const QString sheet = qApp->styleSheet();
  if (!sheet.contains(COMBO_MARKER)) qApp->setStyleSheet(sheet + combobox_sheet());
}

int chars_width(const QFont& font, int chars) {
  // A character is the width of "0", as the level readout measures: the average width of a
  // proportional font is narrower, and "Dance / House" no longer fitted the preset list.
  return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars;
}

}  // namespace korvane::form_style
