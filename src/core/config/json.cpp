/*
 * Turns JSON text into a tree of `Value`s and back, in such a way that what was read can be
 * written again without losing number kinds, key order or lone surrogates. `parse()` runs a
 * `Parser` over the text: it walks one shared position forward, keeps the open containers on its
 * own stack and builds each object through `Object::from_members()`. `write()` goes the other way,
 * recursing through `write_value()`, which sends strings to `write_string()` and numbers to
 * `write_number()`. The two halves depend on `Number` holding one canonical form per value and on
 * objects holding each key once.
 */
#include "core/config/json.h"

#include "core/text/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace korvane::json {

// ---------------------------------------------------------------------------------------------
// Number

Number Number::whole(std::int64_t v) {
  Number n;
  n.kind_ = Kind::kInt;
  n.i_ = v;
  return n;
}

Number Number::real(double v) {
  Number n;
  n.kind_ = Kind::kFloat;
  n.d_ = v;
  return n;
}

// Splits off the sign, checks that the rest is digits, drops leading zeros, then tries 64 bits
// first. "-007" becomes the plain whole number -7, while "9223372036854775808" is one too large
// and keeps its digits.
Number Number::whole_digits(std::string digits) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < digits.size() && digits[pos] == '-') {
    negative = true;
    ++pos;
  }
  const std::size_t first_digit = pos;
  while (pos < digits.size() && digits[pos] >= '0' && digits[pos] <= '9') ++pos;
  // Rejects empty text, a lone "-", a leading '+' and anything after the digits, so `digits_`
  // always has a digit in it and `digits_[0]` can be read without a check.
  if (pos == first_digit || pos != digits.size()) {
    throw std::invalid_argument("not a whole number: " + digits);
  }
  // One spelling per value, so that equal numbers compare and write equal.
  std::size_t nonzero = first_digit;
  while (nonzero + 1 < digits.size() && digits[nonzero] == '0') ++nonzero;
  // The zero-skipping loop stops at the last digit, so "-000" leaves "0", and the sign is dropped
  // there: a whole number has no negative zero.
  std::string canonical = (negative && digits.substr(nonzero) != "0" ? "-" : "");
  canonical += digits.substr(nonzero);

  std::int64_t v = 0;
  const char* end = canonical.data() + canonical.size();
  auto [ptr, ec] = std::from_chars(canonical.data(), end, v);
  // Digits are stored only when the value does not fit. `as_int()` relies on this, and equality
  // too, since the same value in two kinds would compare unequal.
  if (ec == std::errc() && ptr == end) return whole(v);
  Number n;
  n.kind_ = Kind::kBigInt;
  n.digits_ = std::move(canonical);
  return n;
}

double Number::as_double() const {
  switch (kind_) {
    case Kind::kInt:
      return static_cast<double>(i_);
    case Kind::kFloat:
      return d_;
    case Kind::kBigInt:
      break;
  }
  double d = 0.0;
  const char* begin = digits_.data();
  const char* end = begin + digits_.size();
  auto [ptr, ec] = std::from_chars(begin, end, d);
  // On a range error `from_chars` leaves `d` untouched, so without this branch a whole number of
  // 400 digits would come back as 0.0 instead of an infinity.
  if (ec == std::errc::result_out_of_range) {
    // Only overflow is possible for a whole number.
    d = digits_[0] == '-' ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
  }
  return d;
}

std::int64_t Number::as_int() const {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  switch (kind_) {
    case Kind::kInt:
      return i_;
    case Kind::kBigInt:
      // Stored only when out of range, so the sign alone decides.
      return digits_[0] == '-' ? MIN : MAX;
    case Kind::kFloat:
      break;
  }
  // NaN must be caught first: it compares false with both limits below and would reach the cast,
  // which is undefined for it. After the limits, the cast drops the fraction, so -3.7 gives -3.
  if (std::isnan(d_)) return 0;
  // 2^63 is exact as a double; converting anything at or beyond it would be undefined.
  if (d_ >= 9223372036854775808.0) return MAX;
  if (d_ <= -9223372036854775808.0) return MIN;
  return static_cast<std::int64_t>(d_);
}

// Goes by the stored kind, not the value: 60 gives 60, but 60.0 gives nothing, and so does a whole
// number kept as digits.
std::optional<std::int64_t> Number::exact_int() const {
  if (kind_ == Kind::kInt) return i_;
  return std::nullopt;
}

// Equal when they are written the same: same kind and value, NaN equal to NaN, 0.0 unequal
// to -0.0. This makes a record compare equal to itself after a save and a load.
bool Number::operator==(const Number& o) const {
  // Whole 60 and floating-point 60.0 are unequal here, because they are written differently.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kInt:
      return i_ == o.i_;
    case Kind::kBigInt:
      return digits_ == o.digits_;
    case Kind::kFloat:
      break;
  }
  if (std::isnan(d_) || std::isnan(o.d_)) return std::isnan(d_) && std::isnan(o.d_);
  return d_ == o.d_ && std::signbit(d_) == std::signbit(o.d_);
}

// ---------------------------------------------------------------------------------------------
// Object

const Value* Object::find(std::string_view key) const {
  // A linear search in stored order. The pointer returned leads into `members_`, so adding or
  // erasing a member can leave it dangling.
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

void Object::set(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  // A new key goes to the end, which is what keeps file order. Growing the vector may move the
  // members, so pointers and iterators taken before this are no longer valid.
  members_.emplace_back(std::move(key), std::move(v));
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      // Later members shift down and keep their order. The iterator is invalid after this, hence
      // the return at once; one match is enough because a key is held once.
      members_.erase(it);
      return true;
    }
  }
  return false;
}

Object Object::from_members(std::vector<Member> members) {
  Object obj;
  // Small objects (every record the program writes) are cheaper to check pairwise than to
  // index.
  constexpr std::size_t INDEX_FROM_SIZE = 16;
  // Marks the positions whose value has moved to the first occurrence of their key. They are
  // removed in one pass at the end, since erasing them singly would shift the tail each time.
  std::vector<bool> repeated(members.size(), false);
  bool any_repeated = false;
  if (members.size() < INDEX_FROM_SIZE) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      // Searching from the front finds the first occurrence of the key, never a marked repeat.
      // With a=1, a=2, a=3, both later values land in position 0 in turn, so 3 is what remains.
      for (std::size_t j = 0; j < i; ++j) {
        if (members[j].first == members[i].first) {
          members[j].second = std::move(members[i].second);
          repeated[i] = any_repeated = true;
          break;
        }
      }
    }
  } else {
    // The views point into the keys, which stay in place until the index is gone.
    std::unordered_map<std::string_view, std::size_t> first_at;
    first_at.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      // `try_emplace` leaves an existing entry alone, so the index keeps pointing at the first
      // occurrence however often the key returns. Only values are moved below; moving a key would
      // spoil the views used for lookup.
      const auto [it, fresh] = first_at.try_emplace(members[i].first, i);
      if (!fresh) {
        members[it->second].second = std::move(members[i].second);
        repeated[i] = any_repeated = true;
      }
    }
  }
  if (any_repeated) {
    // Closes the gaps while keeping order. For keys a, b, a, c, position 2 is marked, c moves from
    // 3 to 2, and the size becomes 3.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (repeated[i]) continue;
      // The test avoids moving a member onto itself, which may leave its string or value in an
      // unspecified state.
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }
  obj.members_ = std::move(members);
  return obj;
}

std::string Object::get_string(std::string_view key, std::string_view def) const {
  const Value* v = find(key);
  return v && v->is_string() ? v->as_string() : std::string(def);
}

bool Object::get_bool(std::string_view key, bool def) const {
  const Value* v = find(key);
  return v && v->is_bool() ? v->as_bool() : def;
}

std::optional<Number> Object::get_number(std::string_view key) const {
  const Value* v = find(key);
  if (v && v->is_number()) return v->as_number();
  return std::nullopt;
}

// Takes whole numbers as well as floating-point ones, so a file that says 60 where 60.0 is the
// default still counts.
double Object::get_double(std::string_view key, double def) const {
  const Value* v = find(key);
  return v && v->is_number() ? v->as_number().as_double() : def;
}

// Order matters: the same members in another order make an unequal object, since they would be
// written differently.
bool Object::operator==(const Object& o) const {
  return members_ == o.members_;
}

// ---------------------------------------------------------------------------------------------
// UTF-8 helpers

namespace {

// ---------------------------------------------------------------------------------------------
// Reader

// Iterative: the containers still open are kept on a heap stack, so hostile nesting costs
// memory bounded by MAX_DEPTH, never call stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Each outer pass reads the start of one value; the inner loop then stores finished values and
  // closes containers. For [1, {"a": 2}] the 2 goes into the object, '}' turns the object into the
  // next finished value, that goes into the array, and ']' finishes the array, which is returned
  // once the stack is empty.
  std::optional<Value> parse_document() {
    std::vector<Open> open;
    while (true) {
      // A value starts here: a scalar, or a container whose members follow.
      skip_ws();
      if (at_end()) return std::nullopt;
      std::optional<Value> v;
      const char c = peek();
      if (c == '{' || c == '[') {
        // Tested before the push, so with 511 containers open one more is accepted, and with 512
        // open the next bracket fails the parse.
        if (open.size() >= static_cast<std::size_t>(MAX_DEPTH)) return std::nullopt;
        ++pos_;
        open.emplace_back(c == '{');
        skip_ws();
        // An empty container has to be recognised here, because past this point a value or a key
        // is required. That also rejects a trailing comma, as in [1,] or {"a":1,}.
        if (!at_end() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          v = open.back().finish();
          open.pop_back();
        } else if (c == '{' && !parse_key(open.back())) {
          return std::nullopt;
        }
      } else {
        v = parse_scalar();
        if (!v) return std::nullopt;
      }
      // A finished value goes into its container; a closing bracket finishes that one in turn.
      while (v) {
        if (open.empty()) {
          skip_ws();
          // Only white space may follow the outermost value.
          if (pos_ != s_.size()) return std::nullopt;
          return v;
        }
        Open& top = open.back();
        top.add(std::move(*v));
        // Moving out of an optional leaves it engaged, so without the reset the inner loop would
        // go round again with an emptied value after a comma.
        v.reset();
        skip_ws();
        if (at_end()) return std::nullopt;
        if (peek() == ',') {
          ++pos_;
          if (top.is_object && !parse_key(top)) return std::nullopt;
        } else if (peek() == (top.is_object ? '}' : ']')) {
          ++pos_;
          // `top` refers to the last element of `open`, so the value must be taken out before the
          // pop destroys it.
          v = top.finish();
          open.pop_back();
        } else {
          return std::nullopt;
        }
      }
    }
  }

 private:
  // An array or object whose closing bracket has not been read yet.
  struct Open {
    explicit Open(bool object) : is_object(object) {}
    void add(Value v) {
      // Uses up the stored key, so `parse_key()` must have run before each member's value. A
      // nested container has its own `Open`, so the outer key waits here undisturbed.
      if (is_object) {
        members.emplace_back(std::move(key), std::move(v));
      } else {
        items.push_back(std::move(v));
      }
    }
    // Empties the container it is called on; the caller drops the `Open` right after. Repeated
    // keys are settled here, once, rather than while members arrive.
    Value finish() {
      if (is_object) return Value(Object::from_members(std::move(members)));
      return Value(std::move(items));
    }
    bool is_object;
    std::string key;  // of the member whose value is being read
    Array items;
    std::vector<Object::Member> members;
  };

  bool at_end() const { return pos_ >= s_.size(); }
  // No bounds check: callers test `at_end()` first.
  char peek() const { return s_[pos_]; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Near the end of the text `substr` returns a shorter piece, which simply does not match. What
  // follows the word is not looked at: "truex" fails later, where a comma, a bracket or the end is
  // expected.
  bool consume_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `"key" :` of the next member of `obj`.
  bool parse_key(Open& obj) {
    skip_ws();
    if (at_end() || peek() != '"') return false;
    std::optional<std::string> key = parse_string();
    if (!key) return false;
    skip_ws();
    if (at_end() || peek() != ':') return false;
    ++pos_;
    obj.key = std::move(*key);
    return true;
  }

  std::optional<Value> parse_scalar() {
    switch (peek()) {
      case '"': {
        std::optional<std::string> str = parse_string();
        if (!str) return std::nullopt;
        return Value(std::move(*str));
      }
      case 't':
        if (consume_word("true")) return Value(true);
        return std::nullopt;
      case 'f':
        if (consume_word("false")) return Value(false);
        return std::nullopt;
      case 'n':
        if (consume_word("null")) return Value(nullptr);
        return std::nullopt;
      case 'N':
        if (consume_word("NaN")) return Value(Number::real(std::nan("")));
        return std::nullopt;
      case 'I':
        if (consume_word("Infinity")) {
          return Value(Number::real(std::numeric_limits<double>::infinity()));
        }
        return std::nullopt;
      default: {
        // Any other character is tried as a number, so stray characters, including a closing
        // bracket after a comma, are rejected there.
        std::optional<Number> n = parse_number();
        if (!n) return std::nullopt;
        return Value(std::move(*n));
      }
    }
  }

  // Reads exactly four digits of either case. On a bad digit the position has already moved, so a
  // caller that wants to go on must restore it.
  std::optional<std::uint32_t> parse_hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  std::optional<std::string> parse_string() {
    // The caller has already seen the quote.
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return std::nullopt;
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        ++pos_;
        if (at_end()) return std::nullopt;
        const char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::optional<std::uint32_t> cp = parse_hex4();
            if (!cp) return std::nullopt;
            // A high surrogate directly followed by an escaped low one is one character;
            // anything else leaves the surrogate on its own.
            if (*cp >= 0xD800 && *cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
              const std::size_t save = pos_;
              pos_ += 2;
              std::optional<std::uint32_t> low = parse_hex4();
              if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
              } else {
                // Goes back so that the second escape is read on its own. It may be an ordinary
                // character, or a high surrogate that begins a pair of its own.
                pos_ = save;
              }
            }
            utf8::append(out, *cp);
            break;
          }
          default:
            return std::nullopt;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      char32_t cp = 0;
      // Raw bytes from 0x80 up must form a valid UTF-8 sequence, which is copied as it stands. A
      // length of 0 means they do not, and the whole parse fails.
      const std::size_t len = utf8::sequence(s_, pos_, false, &cp);
      if (len == 0) return std::nullopt;
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::optional<Number> parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (!at_end() && peek() == '-') {
      negative = true;
      ++pos_;
      if (consume_word("Infinity")) {
        return Number::real(-std::numeric_limits<double>::infinity());
      }
    }
    const std::size_t int_start = pos_;
    if (at_end() || !is_digit(peek())) return std::nullopt;
    // A leading zero stands alone. For "012" the number ends after the 0, and the caller then
    // rejects the 1 as neither comma, bracket nor end.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const std::string_view int_digits = s_.substr(int_start, pos_ - int_start);
    std::string_view frac_digits;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      const std::size_t frac_start = pos_;
      while (!at_end() && is_digit(peek())) ++pos_;
      if (pos_ == frac_start) return std::nullopt;
      frac_digits = s_.substr(frac_start, pos_ - frac_start);
      is_float = true;
    }
    // Saturated: an exponent this large is out of range whatever the digits are.
    long long exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        ++pos_;
      }
      const std::size_t exp_start = pos_;
      while (!at_end() && is_digit(peek())) {
        // Stops growing once it has reached a thousand million, so the result stays below ten
        // thousand million and cannot overflow however many digits follow. The remaining digits
        // are still consumed.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (peek() - '0');
        ++pos_;
      }
      if (pos_ == exp_start) return std::nullopt;
      if (exp_negative) exponent = -exponent;
      is_float = true;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    // Without a point or an exponent the number is whole, so 60 stays whole while 60.0 and 6e1
    // become floating-point. Beyond 64 bits the digits themselves are kept.
    if (!is_float) {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && ptr == text.data() + text.size()) return Number::whole(v);
      return Number::whole_digits(std::string(text));
    }
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Overflow gives an infinity and underflow a zero, as a correctly rounding reader does.
      // The power of ten of the first significant digit tells which.
      long long magnitude = 0;
      if (int_digits != "0") {
        // The integer part has no leading zeros here, so its length gives the power: "25e400" has
        // 2 - 1 + 400 = 401 and becomes an infinity.
        magnitude = static_cast<long long>(int_digits.size()) - 1 + exponent;
      } else {
        const std::size_t nz = frac_digits.find_first_not_of('0');
        // Counts the zeros after the point: "0.001e-400" has its first nonzero digit at index 2,
        // giving -3 - 400 = -403, and becomes zero.
        magnitude = -static_cast<long long>(nz == std::string_view::npos ? 0 : nz + 1) + exponent;
      }
      d = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      // Also applied to zero, so a negative number that underflows becomes -0.0 and keeps its sign
      // when written.
      if (negative) d = -d;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::nullopt;
    }
    return Number::real(d);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writer

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Writes the low 16 bits as four digits; a code point above 0xFFFF must be split into two units by
// the caller.
void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += HEX_DIGITS[(unit >> 12) & 0xF];
  out += HEX_DIGITS[(unit >> 8) & 0xF];
  out += HEX_DIGITS[(unit >> 4) & 0xF];
  out += HEX_DIGITS[unit & 0xF];
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // 0x7F is accepted raw by the reader but is escaped here, along with the control
          // characters that have no short form.
          if (c < 0x20 || c == 0x7F) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    char32_t cp = 0;
    // Passes true where the reader passes false: a string may hold a lone surrogate that came from
    // an escape, and it has to be written back as that same escape.
    const std::size_t len = utf8::sequence(s, i, true, &cp);
    if (len == 0) {
      // A byte that is no UTF-8 cannot be named; the replacement character keeps the file
      // valid and pure ASCII.
      append_u_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    i += len;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

// Takes the shortest digits and the power of ten apart, then lays them out afresh, because the
// text must show a point or an exponent to be read back as floating-point.
std::string write_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";

  // Scientific form without a precision gives the shortest digits that read back as `d`.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // `from_chars` does not accept a leading '+', and without this the exponent would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // Plain notation covers powers from -4 to 15. So 0.0001 is written out, while 0.00001 becomes
  // 1e-05 and 1e16 becomes 1e+16.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 0.05 the digits are "5" and the exponent is -2, so one zero goes between the point and
      // the 5.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // For 60.0 the digits are "6" and the exponent is 1, so one zero is added and then ".0". For
      // 155.5 the digits "1555" are longer than the three integer places and are split after the
      // third.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int abs_exp = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits, as in 1e-05.
  if (abs_exp < 10) out += '0';
  out += std::to_string(abs_exp);
  return out;
}

// `indent` is the level of the line on which the value starts: members go one level deeper and the
// closing bracket returns to it. Recurses once per nesting level, so stack use grows with the
// depth of the value.
void write_value(std::string& out, const Value& v, std::string_view newline, int indent) {
  const auto line_break = [&](int level) {
    out += newline;
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.is_null()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_number()) {
    out += write_number(v.as_number());
  } else if (v.is_string()) {
    write_string(out, v.as_string());
  } else if (v.is_array()) {
    const Array& arr = v.as_array();
    // Empty arrays, and empty objects below, stay on one line with no break between the brackets.
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t k = 0; k < arr.size(); ++k) {
      if (k > 0) out += ',';
      line_break(indent + 1);
      write_value(out, arr[k], newline, indent + 1);
    }
    line_break(indent);
    out += ']';
  } else {
    const Object& obj = v.as_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : obj) {
      if (!first) out += ',';
      first = false;
      line_break(indent + 1);
      write_string(out, key);
      out += ": ";
      write_value(out, member, newline, indent + 1);
    }
    line_break(indent);
    out += '}';
  }
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
  // A byte-order mark is not JSON; a file that starts with one is treated as damaged.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  try {
    // The result owns its strings, so `text` need not outlive the call.
    return Parser(text).parse_document();
  } catch (const std::bad_alloc&) {
    // Running out of memory counts as a failed parse, so the caller sees the same empty result as
    // for bad text.
    return std::nullopt;
  }
}

std::string write(const Value& v, std::string_view newline) {
  std::string out;
  write_value(out, v, newline, 0);
  return out;
}

// A friend of `Number` because it needs the stored kind and digits: whole 60 gives "60",
// floating-point 60.0 gives "60.0", and an oversized whole number gives its digits unchanged.
std::string write_number(const Number& n) {
  switch (n.kind_) {
    case Number::Kind::kInt:
      return std::to_string(n.i_);
    case Number::Kind::kBigInt:
      return n.digits_;
    case Number::Kind::kFloat:
      break;
  }
  return write_double(n.d_);
}

}  // namespace korvane::json
