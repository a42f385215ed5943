// The main window's measures, in pixels: the gaps, insets and paddings of its rows. Each row is a
// panel with an inset of its own, placed ROW_MARGIN_X from the window's sides with a gap below.
#pragma once

namespace korvane::layout {

// Every row.
inline constexpr int ROW_MARGIN_X = 12;  // the window's edge to a row's panel, both sides
inline constexpr int ROW_INSET_X = 12;   // a panel's edge to its content, for inset rows
inline constexpr int BUTTON_GAP = 8;     // between two buttons of a row

// Titled frames (the " Engine " and " Targets " panels).
inline constexpr int FRAME_BORDER = 1;
inline constexpr int FRAME_TITLE_TOP = 8;  // the title's band above the border
inline constexpr int FRAME_TITLE_LEFT = 8;

// Top bar: "?", "⚙", the status line, RESYNC and START/STOP.
inline constexpr int TOP_INSET_Y = 8;
inline constexpr int TOP_ICON_PAD_X = 10;
inline constexpr int TOP_BUTTON_PAD_Y = 4;
inline constexpr int TOP_ICON_GAP = 4;     // between "?" and "⚙"
inline constexpr int TOP_STATUS_GAP = 12;  // before the status line
inline constexpr int RESYNC_PAD_X = 12;
inline constexpr int START_PAD_X = 16;

// Level meter.
inline constexpr int VU_INSET_Y = 6;
inline constexpr int VU_LEAD = 4;  // before the bars
inline constexpr int VU_HEIGHT = 16;
inline constexpr int VU_GAP_BELOW = 6;

// BPM display.
inline constexpr int DISPLAY_INSET_Y = 16;
inline constexpr int DISPLAY_GAP = 24;   // around the number, the unit and the beat wheel
inline constexpr int UNIT_INSET_Y = 16;  // the unit's box above and below it
inline constexpr int DISPLAY_GAP_BELOW = 8;

// Bar indicator.
inline constexpr int BAR_HEIGHT = 20;  // the row, beat number included
inline constexpr int BAR_INSET_Y = 4;
inline constexpr int BAR_NUMBER_CHARS = 3;  // the beat number's width, in digits
inline constexpr int BAR_NUMBER_GAP = 4;
inline constexpr int BAR_GAP_BELOW = 4;

// LOCK, TAP, ×2, ÷2.
inline constexpr int CONTROLS_INSET_Y = 6;
inline constexpr int CONTROL_PAD_X = 12;
inline constexpr int TAP_PAD_X = 20;
inline constexpr int CONTROL_PAD_Y = 3;
inline constexpr int CONTROLS_GAP_BELOW = 4;

// Preset bar.
inline constexpr int PRESET_COLUMNS = 4;
inline constexpr int PRESET_GAP = 4;  // right of and below every button
inline constexpr int PRESET_INSET_X = 12;
inline constexpr int PRESET_INSET_Y = 4;
inline constexpr int PRESET_GAP_BELOW = 4;

// Engine monitor.
inline constexpr int MONITOR_INSET_X = 6;
inline constexpr int MONITOR_INSET_TOP = 12;
inline constexpr int MONITOR_INSET_BOTTOM = 4;
inline constexpr int MONITOR_GAP_BELOW = 6;

// Target dots.
inline constexpr int DOT_GAP_X = 16;   // after each dot
inline constexpr int DOT_ROW_GAP = 4;  // between rows of dots
inline constexpr int DOTS_INSET_X = 12;
inline constexpr int DOTS_INSET_TOP = 16;
inline constexpr int DOTS_INSET_BOTTOM = 8;
inline constexpr int DOTS_GAP_BELOW = 4;

// Credit bar at the bottom.
inline constexpr int CREDITS_GAP_BELOW = 6;

}  // namespace korvane::layout
