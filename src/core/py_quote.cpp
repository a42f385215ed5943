/*
 * Turns UTF-8 text into a quoted, escaped literal in the style of Python's repr. The text is
 * walked one code point at a time: each is decoded, then either copied back as UTF-8 or written as
 * an escape, depending on a table of printable ranges. Bytes that do not decode are escaped
 * singly, so malformed input still gives a result and is never an error.
 */
#include "core/py_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace korvane {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// The binary search in is_printable needs these ranges in ascending order and without overlap;
// both ends are inclusive.
constexpr CodeRange PRINTABLE_RANGES[] = {
#include "core/unicode_printable_table.inc"
};

bool is_printable(char32_t cp) {
  // Finds the first range that starts after cp, so only the range before it can contain cp. When
  // there is none before it, cp lies below the whole table.
  auto it = std::upper_bound(std::begin(PRINTABLE_RANGES), std::end(PRINTABLE_RANGES), cp,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(PRINTABLE_RANGES) && cp <= std::prev(it)->last;
}

// Decodes one code point at s[i], advancing i. Returns false (i unchanged) when s[i] does not
// start a well-formed sequence; overlong forms and values above U+10FFFF are rejected, encoded
// surrogates accepted.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum for each length catches overlong forms: C0 80 decodes to 0, below 0x80, and is
  // refused.
  if (cp < min || cp > 0x10FFFF) return false;
  i += len;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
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
  // Highest digit first, zero-padded to the fixed width: 0x1f has two digits, so shifts 4 and 0
  // give \x1f.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX_DIGITS[(cp >> shift) & 0xF];
}

}  // namespace

std::string py_quote(std::string_view utf8) {
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but text with both
  // kinds gets single quotes and its inner single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(utf8.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    if (!decode_utf8(utf8, i, cp)) {
      // Only one byte is consumed, so decoding resumes at the next: E2 82 41 gives \xe2, \x82, and
      // then 41 is decoded on its own.
      append_hex_escape(out, static_cast<unsigned char>(utf8[i]));
      ++i;
      continue;
    }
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
      append_utf8(out, cp);
    } else {
      append_hex_escape(out, cp);
    }
  }
  out += quote;
  return out;
}

}  // namespace korvane
