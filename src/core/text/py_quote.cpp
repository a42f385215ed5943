/*
 * Builds the quoted text in one pass over the input. Each step decodes one code point with
 * utf8::sequence, then copies it, puts a backslash form in its place, or leaves it to
 * append_hex_escape. What may be copied is decided by a binary search in a range table compiled
 * into this unit.
 */
#include "core/text/py_quote.h"

#include "core/text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace korvane {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Must be in ascending order without overlaps: is_printable tests cp only against the last range
// that starts at or below it.
constexpr CodeRange PRINTABLE_RANGES[] = {
#include "core/text/unicode_printable_table.inc"
};

bool is_printable(char32_t cp) {
  auto it = std::upper_bound(std::begin(PRINTABLE_RANGES), std::end(PRINTABLE_RANGES), cp,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(PRINTABLE_RANGES) && cp <= std::prev(it)->last;
}

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  int digits = 8;
  if (cp <= 0xFF) {
    out += "\\x", digits = 2;
  } else if (cp <= 0xFFFF) {
    out += "\\u", digits = 4;
  } else {
    out += "\\U";
  }
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX_DIGITS[(cp >> shift) & 0xF];
}

}  // namespace

std::string py_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::sequence(text, i, true, &cp);
    if (len == 0) {
      // Without the unsigned cast, a byte such as 0xFF could sign-extend and come out as
      // \Uffffffff instead of \xff.
      append_hex_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    i += len;
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      utf8::append(out, cp);
    } else {
      append_hex_escape(out, cp);
    }
  }
  out += quote;
  return out;
}

}  // namespace korvane
