// Building blocks of the settings window's sections, shared by its two source files.
#pragma once

#include <QFont>
#include <QString>

class QBoxLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLayout;
class QPushButton;
class QFrame;
class QWidget;

namespace korvane::settings_parts {

// The width of a combo box's arrow button, added to the width of its text.
inline constexpr int COMBO_ARROW_PX = 22;

// A labelled section: its title in FG_DIM on DARK_BG in FONT_LABEL.
QGroupBox* make_section(QWidget* parent, const QString& title);
// The section under the previous ones, 12 px from both sides of the window.
void add_section(QBoxLayout* root, QGroupBox* section, int top, int bottom, int stretch = 0);
// The section's inner spacing: 8 px at the sides, 6 px above and below.
void set_section_insets(QLayout* layout);
// A label of the window: FG on DARK_BG in FONT_LABEL.
QLabel* make_label(QWidget* parent, const QString& text);
// A flat button that a click leaves without the focus and Enter does not press.
QPushButton* make_button(QWidget* parent, const QString& text, const char* bg, const char* fg,
                         const QFont& font, int pad_x, int pad_y);
// `w` with space around it, at the left of its cell (vertically centred).
QHBoxLayout* cell(QWidget* w, int left, int top, int right, int bottom);

}  // namespace korvane::settings_parts
