// The named colours of every window, as colour strings ("#rrggbb" or a colour name). Shared by
// the Qt-free logic that decides looks and by the widgets that paint them.
#pragma once

#include <string_view>

namespace korvane::palette {

inline constexpr std::string_view DARK_BG = "#1a1a2e";   // window background
inline constexpr std::string_view PANEL_BG = "#16213e";  // panels
inline constexpr std::string_view FIELD_BG = "#111827";  // entries and list boxes
inline constexpr std::string_view ACCENT = "#e94560";    // active, error, STOP, downbeat
inline constexpr std::string_view ACCENT2 = "#0f3460";   // buttons, idle segments
inline constexpr std::string_view FG = "#e0e0e0";        // text
inline constexpr std::string_view FG_DIM = "#888888";    // secondary text
inline constexpr std::string_view GREEN = "#00d4aa";     // START, beats, good states
inline constexpr std::string_view WHITE = "white";

}  // namespace korvane::palette
