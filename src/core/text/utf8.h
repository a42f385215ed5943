// UTF-8 encoding and decoding shared by the settings file and the quoted names of messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::utf8 {

// Length of the well-formed sequence at text[i] (writing its code point to *cp), or 0. Overlong
// forms and values above U+10FFFF are never well-formed; with `allow_surrogates` the three-byte
// forms of U+D800..U+DFFF count (generalised UTF-8, which keeps lone surrogates).
std::size_t sequence(std::string_view text, std::size_t i, bool allow_surrogates, char32_t* cp);

// Appends cp in UTF-8; surrogate code points get their three-byte form too.
void append(std::string& out, char32_t cp);

}  // namespace korvane::utf8
