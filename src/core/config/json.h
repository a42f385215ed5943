// JSON values for the settings file: ordered objects that keep unknown keys, numbers that keep
// their kind (whole or floating-point), and a reader/writer that follow the file's own text
// rules exactly (see config.h). Not a general-purpose JSON library: it exists because the
// settings file's byte-exact format is ours to define.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::json {

// A JSON number that remembers whether it was written whole (60) or floating-point (60.0).
// Whole numbers beyond the 64-bit range keep their exact digits so they are written back
// unchanged.
class Number {
 public:
  static Number whole(std::int64_t v);
  static Number real(double v);
  // Whole number from its decimal digit text (optional leading '-'); used for values that do
  // not fit 64 bits.
  static Number whole_digits(std::string digits);

  bool is_float() const { return kind_ == Kind::kFloat; }
  bool is_whole() const { return kind_ != Kind::kFloat; }
  // The value as a double (a huge whole number rounds to the nearest double).
  double as_double() const;
  // Truncated toward zero and saturated to the int64 range; NaN gives 0.
  std::int64_t as_int() const;
  // The whole value when it is a whole number that fits 64 bits.
  std::optional<std::int64_t> exact_int() const;

  bool operator==(const Number& o) const;

 private:
  enum class Kind { kInt, kBigInt, kFloat };
  Kind kind_ = Kind::kInt;
  std::int64_t i_ = 0;
  double d_ = 0.0;
  std::string digits_;  // kBigInt only
  friend std::string write_number(const Number&);
};

class Value;
using Array = std::vector<Value>;

// Object members in the order their keys were first set. Setting a key that exists replaces
// the value in place (so a key occurring twice in a file keeps its first position and its last
// value).
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string key, Value v);
  bool erase(std::string_view key);
  // The object that set() would build from `members` one by one (a repeated key keeps its
  // first position and its last value), in linear time: set() searches, which made reading an
  // object with many keys quadratic.
  static Object from_members(std::vector<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }
  std::vector<Member>::iterator begin() { return members_.begin(); }
  std::vector<Member>::iterator end() { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }

  // Typed readers for records whose values are kept as stored: the default is returned when
  // the key is missing or its value is of another kind.
  std::string get_string(std::string_view key, std::string_view def) const;
  bool get_bool(std::string_view key, bool def) const;
  std::optional<Number> get_number(std::string_view key) const;
  double get_double(std::string_view key, double def) const;

  bool operator==(const Object& o) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return std::holds_alternative<Number>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // Accessors; calling one for another kind is a programming error (checked by the caller
  // with the is_* tests above).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

// Deepest nesting of arrays and objects that parse() accepts, the outermost container counting
// as 1. Far beyond anything written by hand, and room for a value nested 256 deep inside the
// settings object. The reader itself needs no stack per level, but copying, comparing, writing
// and destroying a Value recurse once per level (about 200 bytes a level in an optimised build,
// 2.5 KB with the sanitizers): this bound keeps them within about 100 KB (1.3 MB with the
// sanitizers), safe on a secondary thread's 512 KB stack as well as on the main thread's.
inline constexpr int MAX_DEPTH = 512;

// Parses a whole JSON text. Accepts NaN, Infinity and -Infinity as floating-point numbers;
// rejects a byte-order mark, invalid UTF-8, raw control characters in strings, trailing text
// and nesting deeper than MAX_DEPTH. A key that occurs twice in one object keeps its first
// position and its last value. Strings are UTF-8; a lone surrogate from a \u escape is kept as
// its three-byte generalised UTF-8 form so that it is written back unchanged. Runs in time
// linear in the text and in constant stack. Returns nothing on any error.
std::optional<Value> parse(std::string_view text);

// Writes a value by the settings file's text rules: two-blank indentation, pure ASCII with
// lower-case \u escapes, shortest round-trip floats, `newline` as the line end, no final line
// break.
std::string write(const Value& v, std::string_view newline = "\n");

// The text of a single number by the same rules (60, 60.0, 1e-05, NaN, -Infinity).
std::string write_number(const Number& n);

}  // namespace korvane::json
