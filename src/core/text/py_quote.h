// The quoted form in which messages show a name (for example a loopback endpoint's): the rules
// of Python 3's repr() of a str, so the text reads the same as the names users see elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Quotes `utf8` between single quotes, or double quotes when it holds a single quote and no
// double quote. Backslash, the single quote when it encloses, \t, \n and \r are escaped;
// non-printable code points become \xhh, \uhhhh or \Uhhhhhhhh; printable ones (non-ASCII
// letters included) stay as they are. The result is UTF-8.
//
// Input that is not UTF-8: each byte that starts no valid sequence is written as \xhh of the raw
// byte. Encoded surrogates (as in WTF-8, which Windows names can produce) are decoded and shown
// as \udxxx, the way Python shows a lone surrogate.
std::string py_quote(std::string_view utf8);

}  // namespace korvane
