// The look shared by the settings window and its dialogs: the dark entry style, labels, check
// boxes, flat buttons and the application-wide combo-box style.
#pragma once

#include <QString>

class QCheckBox;
class QFont;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace korvane::form_style {

// Entries: FIELD_BG background, FG text and cursor, flat, 1 px border in ACCENT2 that turns GREEN
// while the entry has the focus, FONT_MONO. `chars` sets the width in characters of that font
// (0 leaves it).
void style_entry(QLineEdit* e, int chars = 0);
// A refused entry: its border is ACCENT instead (also while it has the focus), until it is
// cleared with bad = false.
void mark_entry_bad(QLineEdit* e, bool bad);
bool entry_marked_bad(const QLineEdit* e);

// FG (or `fg`) on `bg` in FONT_LABEL.
void style_label(QLabel* l, const char* bg, const char* fg = nullptr);
// FG on `bg`, indicator and pressed background `indicator_bg`, FONT_LABEL.
void style_check(QCheckBox* c, const char* bg, const char* indicator_bg);
// Flat, `bg`/`fg`, the given font and inner spacing in px; hand cursor unless `hand` is false.
// Takes no focus from a click (Tab still reaches it).
void style_flat_button(QPushButton* b, const char* bg, const char* fg, const QFont& font,
                       int pad_x, int pad_y, bool hand = true);

// The flat built-in theme for themed widgets and the combo-box colours (field DARK_BG, arrow
// button ACCENT2 with an FG arrow, FG text, ACCENT2 border, selection FG on ACCENT2, disabled
// text FG_DIM, drop-down list DARK_BG / FG / FG on ACCENT2) for every combo box of the
// application from the first call on. Calling it again changes nothing.
void _apply_combobox_style();

// The width in px of `chars` characters of `font` (the width of "0"), for fixed-width
// controls given in characters.
int chars_width(const QFont& font, int chars);

}  // namespace korvane::form_style
