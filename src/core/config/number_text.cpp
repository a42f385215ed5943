#include "core/config/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace korvane::number_text {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the white-space character that starts at s[i], or 0. The set is what a pasted text
// may carry around a number: the ASCII blanks with the information separators \x1c-\x1f, NEL,
// the no-break spaces and the typographic and ideographic spaces.
std::size_t space_at(std::string_view s, std::size_t i) {
  const std::size_t left = s.size() - i;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r') || (b0 >= 0x1C && b0 <= 0x1F)) return 1;
  if (b0 == 0xC2) return left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
  if (left < 3 || (b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3)) return 0;
  if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Length of the white-space character that ends s[begin, end), or 0.
std::size_t space_before(std::string_view s, std::size_t begin, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end - begin; ++len) {
    if (space_at(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

// The digits of a whole double in fixed notation ("-0" for -0.0, which callers decide on).
std::string fixed_whole(double v) {
  char buf[400];  // DBL_MAX has 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  if (ec != std::errc()) return json::write_number(json::Number::real(v));
  return std::string(buf, end);
}

std::string without_negative_zero(std::string s) {
  return s == "-0" ? "0" : s;
}

bool is_whole_value(double v) {
  return std::isfinite(v) && std::floor(v) == v;
}

}  // namespace

std::string strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text, begin, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<json::Number> parse_whole(std::string_view text) {
  const std::string s = strip(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  const std::size_t first = pos;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  if (pos == first || pos != s.size()) return std::nullopt;
  // whole_digits drops leading zeros and the sign of a zero, and keeps an int64 as one.
  return json::Number::whole_digits((negative ? "-" : "") + s.substr(first));
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  const std::optional<json::Number> n = parse_whole(text);
  if (!n) return std::nullopt;
  return n->exact_int();
}

std::optional<double> parse_real(std::string_view text) {
  const std::string s = strip(text);
  // Checked against the decimal grammar first: from_chars alone would take "inf", "nan" and a
  // leading part of "12abc".
  std::size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  const std::size_t number_start = negative ? pos - 1 : pos;
  const std::size_t int_start = pos;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  const std::size_t int_end = pos;
  std::size_t frac_start = pos;
  std::size_t frac_end = pos;
  if (pos < s.size() && s[pos] == '.') {
    frac_start = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    frac_end = pos;
  }
  if (int_end == int_start && frac_end == frac_start) return std::nullopt;
  bool exp_negative = false;
  std::size_t exp_start = pos;
  std::size_t exp_end = pos;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) exp_negative = s[pos++] == '-';
    exp_start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    exp_end = pos;
    if (exp_end == exp_start) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  double v = 0.0;
  const char* begin = s.data() + number_start;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(begin, end, v, std::chars_format::general);
  if (ec == std::errc() && ptr == end) {
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  if (ec != std::errc::result_out_of_range || ptr != end) return std::nullopt;

  // Out of range: too large (not a number) or too small, which rounds to a zero. The decimal
  // exponent of the leading significant digit tells which; it is saturated, so an exponent of
  // any length is safe.
  constexpr std::int64_t SATURATE = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  for (std::size_t k = exp_start; k < exp_end && exponent < SATURATE; ++k) {
    exponent = exponent * 10 + (s[k] - '0');
  }
  if (exp_negative) exponent = -exponent;
  std::size_t first_int = int_start;
  while (first_int < int_end && s[first_int] == '0') ++first_int;
  std::size_t first_frac = frac_start;
  while (first_frac < frac_end && s[first_frac] == '0') ++first_frac;
  std::int64_t lead = -SATURATE;  // no significant digit at all
  if (first_int < int_end) {
    lead = static_cast<std::int64_t>(int_end - first_int) - 1;
  } else if (first_frac < frac_end) {
    lead = -static_cast<std::int64_t>(first_frac - frac_start) - 1;
  }
  if (lead + exponent >= 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

std::string real_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return json::write_number(json::Number::real(v));
}

std::string param_text(double v) {
  if (is_whole_value(v)) return without_negative_zero(fixed_whole(v));
  return real_text(v);
}

std::string rounded_text(double v) {
  if (!std::isfinite(v)) return real_text(v);
  return without_negative_zero(fixed_whole(std::nearbyint(v)));
}

std::string whole_text(const json::Number& n) {
  if (n.is_whole()) return json::write_number(n);
  const double v = n.as_double();
  if (is_whole_value(v)) return without_negative_zero(fixed_whole(v));
  return json::write_number(n);
}

}  // namespace korvane::number_text
