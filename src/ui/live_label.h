// Labels whose text or colour changes while the program runs (the dB readout, the BPM, the beat
// number). A label pinned to a fixed size never asks the window for a new layout when its text
// changes, and a colour set through the palette costs no style-sheet polish. Each setter does
// nothing when the label already shows what it is given.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

namespace korvane::live_label {

// The label's style sheet gives its background only; its text colour is `fg`, from its palette.
void set_colours(QLabel* label, const QColor& fg, const QString& bg);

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
