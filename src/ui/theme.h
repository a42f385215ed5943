// The palette and the fonts of every window.
#pragma once

#include <QColor>
#include <QFont>

class QFrame;
class QWidget;

#include "core/palette.h"

namespace korvane::theme {

// The palette as C strings for style sheets (the literals behind the views are terminated).
inline constexpr const char* DARK_BG = palette::DARK_BG.data();
inline constexpr const char* PANEL_BG = palette::PANEL_BG.data();
inline constexpr const char* FIELD_BG = palette::FIELD_BG.data();
inline constexpr const char* ACCENT = palette::ACCENT.data();
inline constexpr const char* ACCENT2 = palette::ACCENT2.data();
inline constexpr const char* FG = palette::FG.data();
inline constexpr const char* FG_DIM = palette::FG_DIM.data();
inline constexpr const char* GREEN = palette::GREEN.data();

// Fonts by role. Each takes the platform's first choice when it is installed, else a close
// fallback (DejaVu on Linux), so the layout is the same everywhere.
QFont font_mono();   // 10
QFont font_tiny();   // 8
QFont font_big();    // 48 bold
QFont font_label();  // 9
QFont font_head();   // 10 bold
QFont font_unit();   // 14

// A frame filled with the background `bg` (a palette colour), for a panel of a window.
QFrame* make_panel(QWidget* parent, const char* bg);

}  // namespace korvane::theme
