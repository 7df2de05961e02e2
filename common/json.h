// Strict JSON: our own reader that keeps member order, refuses repeated members, tells integer
// literals from fraction/exponent literals and refuses non-finite numbers; a compact writer.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace common::json {

enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // in document order

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), b_(b) {}
  Value(int v) { set_signed(v); }
  Value(long v) { set_signed(v); }
  Value(long long v) { set_signed(v); }
  Value(unsigned v) { set_unsigned(v); }
  Value(unsigned long v) { set_unsigned(v); }
  Value(unsigned long long v) { set_unsigned(v); }
  Value(double v) : kind_(Kind::Float), f_(v) {}
  Value(const char* s) : kind_(Kind::String), s_(s) {}
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}
  Value(Array a) : kind_(Kind::Array), a_(std::move(a)) {}
  Value(Object o) : kind_(Kind::Object), o_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }
  // An integer literal too large for 64 bits: kind Integer, no exact value.
  static Value big_integer(double approx);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_number() const { return kind_ == Kind::Integer || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Integer literal within range, else none (also for fraction/exponent literals).
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number.
  std::optional<double> as_f64() const;

  // A number read from a document keeps its literal ("1.0", "1e2", "100000000000000000000"),
  // and the writer gives that text back, so a document read and written again keeps the form
  // of every number nobody changed. Empty for numbers made in code.
  std::string_view number_text() const { return is_number() ? std::string_view(s_) : std::string_view(); }

  bool as_bool() const { return b_; }
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }
  const Array& as_array() const { return a_; }
  Array& as_array() { return a_; }
  const Object& as_object() const { return o_; }
  Object& as_object() { return o_; }

  // Object member lookup (first match), null pointer when absent or not an object.
  const Value* get(std::string_view key) const;
  // Appends a member (objects) and returns *this for chaining.
  Value& set(std::string key, Value v);
  // Appends a member only when the optional holds a value: optional members are left out.
  template <class T>
  Value& set_opt(std::string key, const std::optional<T>& v) {
    if (v) set(std::move(key), Value(*v));
    return *this;
  }
  Value& push(Value v);

  bool operator==(const Value& other) const;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  bool neg_ = false;   // Integer: value held in i_ (negative) or u_ (non-negative)
  bool big_ = false;   // Integer literal out of 64-bit range
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string s_;  // String: the text; Integer and Float: the literal read, if any
  Array a_;
  Object o_;

  friend Value read_number(Value v, std::string_view literal);
  void set_signed(long long v);
  void set_unsigned(unsigned long long v);
};

struct ParseError {
  std::string message;
  std::size_t offset = 0;
};

struct ParseLimits {
  std::size_t max_depth = 64;
};

// Whole text must be one JSON value (white space around it allowed): a NUL byte or a
// byte-order mark outside a string refuses it. The reader keeps no copy of the text in
// memory it releases (a document may carry secrets; wipe the tree with wipe_strings).
Result<Value, ParseError> parse(std::string_view text, ParseLimits limits = {});

// Compact text: no white space, members in their stored order, numbers read from a
// document as their literal, other floats in the shortest form that reads back to the same
// double. Non-finite floats are written as null. Text that is not UTF-8 is written with
// U+FFFD in place of each invalid piece.
std::string write(const Value& v);
void write_to(std::string& out, const Value& v);
// A JSON string literal with quotes.
void write_string(std::string& out, std::string_view s);

// Overwrites every string of a tree (names and values) before it is released, for trees
// that held secrets.
void wipe_strings(Value& v);

// Strict reading of one record: every member must be claimed by a call below, else
// finish() refuses the record. The first problem is kept as the error text.
class Fields {
 public:
  explicit Fields(const Value& v);

  // `required` false: absent is fine (returns none / null); present with the wrong kind is an error.
  const std::string* string(std::string_view key, bool required = true);
  std::optional<std::uint64_t> u64(std::string_view key, bool required = true);
  std::optional<std::int64_t> i64(std::string_view key, bool required = true);
  std::optional<double> f64(std::string_view key, bool required = true);
  std::optional<bool> boolean(std::string_view key, bool required = true);
  const Array* array(std::string_view key, bool required = true);
  const Value* object(std::string_view key, bool required = true);
  const Value* any(std::string_view key, bool required = true);

  // Members nobody claims are passed over instead of refused.
  void allow_unknown() { allow_unknown_ = true; }
  // True when every member was claimed (or unknown ones are allowed) and no error arose.
  bool finish();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Records an error of the caller's own (first one wins).
  void fail(std::string message);

 private:
  const Value* claim(std::string_view key, bool required, Kind want, bool any_number = false);
  const Value& v_;
  std::vector<bool> claimed_;
  bool allow_unknown_ = false;
  std::string error_;
};

}  // namespace common::json
