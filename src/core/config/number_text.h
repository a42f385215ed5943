// Numbers typed by the operator and numbers shown for editing. One set of rules for every entry
// of the settings window, the preset editor and the target editor, applied only when a dialog is
// saved: after surrounding blanks are removed, a text is a whole number when it is an optional
// sign and decimal digits, and a floating-point number when it is written in decimal (optional
// sign, digits with an optional point, optional exponent). Nothing else counts: no hex, no digit
// separators, no units, no locale commas, no spelled-out infinity or not-a-number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/json.h"

namespace korvane::number_text {

// The text without the white space around it (the ASCII blanks and the Unicode space
// characters an entry can receive by paste).
std::string strip(std::string_view text);

// A whole number; digits beyond the 64-bit range are kept exactly (json::Number::whole_digits).
std::optional<json::Number> parse_whole(std::string_view text);
// A whole number that fits an int64.
std::optional<std::int64_t> parse_int(std::string_view text);
// A decimal floating-point number. A text whose value overflows (1e999) is not a number.
std::optional<double> parse_real(std::string_view text);

// The shortest text that reads back as the same double, a whole value with ".0"
// (0.0, 4.0, 0.25, 1e-05, 1e+16); "nan", "inf" and "-inf" for the values that have no decimal form.
std::string real_text(double v);
// A preset parameter for its entry: a whole value without a decimal part (60, 1e300 in all its
// digits), any other value as real_text (72.5).
std::string param_text(double v);
// A stored number as a whole number's text: `v` × 1 brought to the nearest whole number, exact
// halves to the even neighbour, in all its digits (12.5 → "12", 37.5 → "38"); real_text for
// values that are not finite.
std::string rounded_text(double v);
// A stored number as shown in an entry for a whole-number field (a port): a whole number's
// digits, a floating-point number that has a whole value without its ".0", anything else as
// json::write_number writes it.
std::string whole_text(const json::Number& n);

}  // namespace korvane::number_text
