#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/secret.h"

namespace common::json {

void Value::set_signed(long long v) {
  kind_ = Kind::Integer;
  if (v < 0) {
    neg_ = true;
    i_ = v;
  } else {
    u_ = static_cast<std::uint64_t>(v);
  }
}

void Value::set_unsigned(unsigned long long v) {
  kind_ = Kind::Integer;
  u_ = v;
}

Value Value::big_integer(double approx) {
  Value v;
  v.kind_ = Kind::Integer;
  v.big_ = true;
  v.f_ = approx;
  return v;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (kind_ != Kind::Integer || big_ || neg_) return std::nullopt;
  return u_;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ != Kind::Integer || big_) return std::nullopt;
  if (neg_) return i_;
  if (u_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(u_);
}

std::optional<double> Value::as_f64() const {
  if (kind_ == Kind::Float) return f_;
  if (kind_ != Kind::Integer) return std::nullopt;
  if (big_) return f_;
  return neg_ ? static_cast<double>(i_) : static_cast<double>(u_);
}

const Value* Value::get(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const auto& m : o_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  o_.emplace_back(std::move(key), std::move(v));
  return *this;
}

Value& Value::push(Value v) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  a_.push_back(std::move(v));
  return *this;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == o.b_;
    case Kind::Integer:
      if (big_ || o.big_) return big_ == o.big_ && f_ == o.f_;
      return neg_ == o.neg_ && (neg_ ? i_ == o.i_ : u_ == o.u_);
    case Kind::Float: return f_ == o.f_;
    case Kind::String: return s_ == o.s_;
    case Kind::Array: return a_ == o.a_;
    case Kind::Object: return o_ == o.o_;
  }
  return false;
}

namespace {

// Builds our tree from nlohmann's SAX events, refusing what the DOM would accept.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(ParseLimits limits) : limits_(limits) {}

  bool null() override { return put(Value()); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(static_cast<long long>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(static_cast<unsigned long long>(v))); }
  bool number_float(number_float_t v, const string_t& literal) override {
    if (!std::isfinite(v)) return fail("number out of range");
    bool integer_literal = literal.find_first_of(".eE") == std::string::npos;
    return put(integer_literal ? Value::big_integer(v) : Value(static_cast<double>(v)));
  }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (stack_.size() >= limits_.max_depth) return fail("nesting too deep");
    stack_.push_back(Frame{Value::object(), {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    Object& o = f.value.as_object();
    if (o.size() < 8) {
      for (const auto& m : o)
        if (m.first == k) return fail("repeated member \"" + k + "\"");
    } else {
      if (f.seen.empty())
        for (const auto& m : o) f.seen.insert(m.first);
      if (f.seen.count(k)) return fail("repeated member \"" + k + "\"");
      f.seen.insert(k);
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (stack_.size() >= limits_.max_depth) return fail("nesting too deep");
    stack_.push_back(Frame{Value::array(), {}, {}});
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      error_ = ex.what();
      // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the sentence.
      auto cut = error_.find("] ");
      if (cut != std::string::npos) error_ = error_.substr(cut + 2);
    }
    offset_ = position;
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  std::size_t offset() const { return offset_; }

 private:
  struct Frame {
    Value value;
    std::string key;
    std::unordered_set<std::string> seen;
  };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array())
      f.value.as_array().push_back(std::move(v));
    else
      f.value.as_object().emplace_back(std::move(f.key), std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  ParseLimits limits_;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
  std::size_t offset_ = 0;
};

}  // namespace

Result<Value, ParseError> parse(std::string_view text, ParseLimits limits) {
  Builder b(limits);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return err(ParseError{ex.what(), 0});
  }
  if (!ok) return err(ParseError{b.error().empty() ? "invalid JSON" : b.error(), b.offset()});
  return b.take();
}

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_to(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Integer: {
      char buf[32];
      std::to_chars_result r;
      if (auto u = v.as_u64())
        r = std::to_chars(buf, buf + sizeof buf, *u);
      else if (auto i = v.as_i64())
        r = std::to_chars(buf, buf + sizeof buf, *i);
      else
        r = std::to_chars(buf, buf + sizeof buf, *v.as_f64());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float: {
      double d = *v.as_f64();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::String: write_string(out, v.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_to(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

void wipe_strings(Value& v) {
  switch (v.kind()) {
    case Kind::String: common::wipe(v.as_string()); break;
    case Kind::Array:
      for (auto& e : v.as_array()) wipe_strings(e);
      break;
    case Kind::Object:
      for (auto& m : v.as_object()) {
        common::wipe(m.first);
        wipe_strings(m.second);
      }
      break;
    default: break;
  }
}

Fields::Fields(const Value& v) : v_(v) {
  if (!v.is_object())
    error_ = "expected an object";
  else
    claimed_.assign(v.as_object().size(), false);
}

void Fields::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

const Value* Fields::claim(std::string_view key, bool required, Kind want, bool any_number) {
  if (!v_.is_object()) return nullptr;
  const Object& o = v_.as_object();
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (o[i].first != key) continue;
    claimed_[i] = true;
    const Value& m = o[i].second;
    bool kind_ok = any_number ? m.is_number() : (want == Kind::Null || m.kind() == want);
    if (!kind_ok) {
      fail("member \"" + std::string(key) + "\" has the wrong kind");
      return nullptr;
    }
    return &m;
  }
  if (required) fail("missing member \"" + std::string(key) + "\"");
  return nullptr;
}

const std::string* Fields::string(std::string_view key, bool required) {
  const Value* m = claim(key, required, Kind::String);
  return m ? &m->as_string() : nullptr;
}

std::optional<std::uint64_t> Fields::u64(std::string_view key, bool required) {
  const Value* m = claim(key, required, Kind::Integer);
  if (!m) return std::nullopt;
  auto u = m->as_u64();
  if (!u) fail("member \"" + std::string(key) + "\" is out of range");
  return u;
}

std::optional<std::int64_t> Fields::i64(std::string_view key, bool required) {
  const Value* m = claim(key, required, Kind::Integer);
  if (!m) return std::nullopt;
  auto i = m->as_i64();
  if (!i) fail("member \"" + std::string(key) + "\" is out of range");
  return i;
}

std::optional<double> Fields::f64(std::string_view key, bool required) {
  const Value* m = claim(key, required, Kind::Float, true);
  return m ? m->as_f64() : std::nullopt;
}

std::optional<bool> Fields::boolean(std::string_view key, bool required) {
  const Value* m = claim(key, required, Kind::Bool);
  return m ? std::optional<bool>(m->as_bool()) : std::nullopt;
}

const Array* Fields::array(std::string_view key, bool required) {
  const Value* m = claim(key, required, Kind::Array);
  return m ? &m->as_array() : nullptr;
}

const Value* Fields::object(std::string_view key, bool required) {
  return claim(key, required, Kind::Object);
}

const Value* Fields::any(std::string_view key, bool required) {
  return claim(key, required, Kind::Null);
}

bool Fields::finish() {
  if (!error_.empty()) return false;
  if (!allow_unknown_) {
    const Object& o = v_.as_object();
    for (std::size_t i = 0; i < o.size(); ++i)
      if (!claimed_[i]) {
        fail("unknown member \"" + o[i].first + "\"");
        return false;
      }
  }
  return true;
}

}  // namespace common::json
