// A button of the main window's preset bar. It is a real push button (clicked signal, Tab and
// Space), but its name is shown by a label inside it: a push button's own text neither wraps
// nor shows "&" as itself ("Hip-Hop / R&B" would lose it to a shortcut mark). The name wraps at
// WRAP_PX with centred lines, so a long name makes its button, and its row, taller.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>

namespace korvane {

class PresetButton : public QPushButton {
 public:
  static constexpr int WRAP_PX = 90;
  static constexpr int INSET_Y = 4;

  PresetButton(const QString& name, QWidget* parent);

  const QString& name() const { return name_; }
  QLabel* label() const { return label_; }
  bool active() const { return active_; }
  // The active look (ACCENT, text DARK_BG) or the inactive one (ACCENT2, text FG).
  void set_active(bool active);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  void apply_look();

  QString name_;
  QLabel* label_ = nullptr;
  bool active_ = false;
};

// `text` broken into lines no wider than `width` pixels in `font`: at word boundaries where
// there are any, inside a word only where the word alone is wider. Line breaks in the text are
// kept; blanks at a line's end are dropped.
QStringList wrap_lines(const QString& text, const QFont& font, int width);

}  // namespace korvane
