// Labels whose text or colour changes while the program runs (the dB readout, the BPM, the beat
// number). A label pinned to a fixed size never asks the window for a new layout when its text
// changes, and a colour set through the palette costs no style-sheet polish. Each setter does
// nothing when the label already shows what it is given.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

namespace korvane::live_label {

// Colours the label through its palette instead of a style sheet: the text in `fg` on a filled
// `bg` background. The label paints every pixel of its own, so a repaint of it paints nothing
// behind it, and a new colour is no style-sheet polish.
void set_colours(QLabel* label, const QColor& fg, const QColor& bg);

// Sets the text colour; no repaint when it is the colour shown.
void set_colour(QLabel* label, const QColor& fg);

// Sets the text. The label keeps its fixed size.
void set_text(QLabel* label, const QString& text);

// Sets the text of a label pinned to its natural size: the size (and with it the layout) changes
// only when the new text's natural size differs from the old one's.
void set_text_fitted(QLabel* label, const QString& text);

// Pins the label to its natural size for its current text.
void fit(QLabel* label);

}  // namespace korvane::live_label
