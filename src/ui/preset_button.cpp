#include "ui/preset_button.h"

#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>

#include "ui/theme.h"

namespace korvane {

QStringList wrap_lines(const QString& text, const QFont& font, int width) {
  QStringList lines;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  for (const QString& paragraph : text.split(QChar('\n'))) {
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      QString s = paragraph.mid(line.textStart(), line.textLength());
      while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
      lines << s;
    }
    layout.endLayout();
  }
  return lines;
}

PresetButton::PresetButton(const QString& name, QWidget* parent)
    : QPushButton(parent), name_(name) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  // As the other buttons of the window: a click leaves the keyboard focus where it was, so a
  // stray Space cannot switch the preset again; Tab still reaches the button.
  setFocusPolicy(Qt::TabFocus);
  setFont(theme::font_label());
  setAccessibleName(name);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, INSET_Y, 0, INSET_Y);
  box->setSpacing(0);
  label_ = new QLabel(this);
  label_->setFont(theme::font_label());
  label_->setTextFormat(Qt::PlainText);  // a name is never markup
  label_->setAlignment(Qt::AlignCenter);
  label_->setText(wrap_lines(name, theme::font_label(), WRAP_PX).join(QChar('\n')));
  // Clicks go through the label to the button.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  box->addWidget(label_);
  apply_look();
}

void PresetButton::set_active(bool active) {
  if (active == active_) return;
  active_ = active;
  apply_look();
}

void PresetButton::apply_look() {
  const char* bg = active_ ? theme::ACCENT : theme::ACCENT2;
  const char* fg = active_ ? theme::DARK_BG : theme::FG;
  setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; padding: 0px; }"
                               "QLabel { color: %2; background: transparent; }")
                    .arg(bg, fg));
}

// A push button sizes itself by its own text, which is empty here: the label and the insets
// decide.
QSize PresetButton::sizeHint() const {
  return layout()->totalSizeHint();
}

QSize PresetButton::minimumSizeHint() const {
  return layout()->totalMinimumSize();
}

}  // namespace korvane
