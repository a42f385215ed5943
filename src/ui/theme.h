// The palette and the fonts of every window.
#pragma once

#include <QColor>
#include <QFont>

namespace korvane::theme {

inline constexpr const char* DARK_BG = "#1a1a2e";
inline constexpr const char* PANEL_BG = "#16213e";
inline constexpr const char* FIELD_BG = "#111827";
inline constexpr const char* ACCENT = "#e94560";
inline constexpr const char* ACCENT2 = "#0f3460";
inline constexpr const char* FG = "#e0e0e0";
inline constexpr const char* FG_DIM = "#888888";
inline constexpr const char* GREEN = "#00d4aa";

// Fonts by role. Each takes the platform's first choice when it is installed, else a close
// fallback (DejaVu on Linux), so the layout is the same everywhere.
QFont font_mono();   // 10
QFont font_tiny();   // 8
QFont font_big();    // 48 bold
QFont font_label();  // 9
QFont font_head();   // 10 bold
QFont font_unit();   // 14

}  // namespace korvane::theme
