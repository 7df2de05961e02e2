#include "common/json.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "common/secret.h"
#include "common/text.h"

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

Value read_number(Value v, std::string_view literal) {
  v.s_.assign(literal);
  return v;
}

namespace {

// Containers of a tree that is being read grow through here instead of on their own: the
// elements move into a larger buffer and the moved-from ones are wiped before the old buffer
// is released, so no freed block keeps text of the document (short strings live inside the
// elements themselves).
void wipe_element(Value& v) { wipe_strings(v); }
void wipe_element(Member& m) {
  common::wipe(m.first);
  wipe_strings(m.second);
}

template <class T>
void make_room(std::vector<T>& v) {
  if (v.size() < v.capacity()) return;
  std::vector<T> bigger;
  bigger.reserve(v.empty() ? 4 : v.size() * 2);
  for (auto& e : v) bigger.push_back(std::move(e));
  for (auto& e : v) wipe_element(e);
  v.swap(bigger);
}

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no surrogates,
// nothing above U+10FFFF), 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  bool valid = false;
  std::size_t n = common::utf8_piece(text, i, valid);
  return valid ? n : 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// A strict reader of one whole document (RFC 8259), building our tree in place: the text is
// read where it lies and every string gets its final buffer before its first byte, so the
// reader leaves no copies of the document behind. A NUL byte or a byte-order mark outside a
// string is no JSON and refuses the document like any other stray byte.
class Reader {
 public:
  Reader(std::string_view text, ParseLimits limits) : t_(text), limits_(limits) {}

  Result<Value, ParseError> run() {
    Value root;
    bool ok = document(root);
    if (!ok) {
      wipe_strings(root);
      return err(ParseError{error_.empty() ? "invalid JSON" : error_, offset_});
    }
    return root;
  }

 private:
  bool document(Value& root) {
    if (t_.starts_with("\xef\xbb\xbf")) return fail(0, "byte-order mark before the document");
    skip_space();
    if (!value(root, 0)) return false;
    skip_space();
    if (p_ != t_.size()) return fail(p_, "text after the document");
    return true;
  }

  bool fail(std::size_t at, std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
      offset_ = std::min(at + 1, t_.size());
    }
    return false;
  }
  bool unexpected() {
    if (p_ >= t_.size()) return fail(p_, "syntax error: unexpected end of input");
    return fail(p_, "syntax error: unexpected byte");
  }

  void skip_space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool value(Value& out, std::size_t depth) {
    if (p_ >= t_.size()) return unexpected();
    switch (t_[p_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"':
        out = Value(std::string());
        return string(out.as_string());
      case 't': return word("true", Value(true), out);
      case 'f': return word("false", Value(false), out);
      case 'n': return word("null", Value(), out);
      default:
        if (t_[p_] == '-' || (t_[p_] >= '0' && t_[p_] <= '9')) return number(out);
        return unexpected();
    }
  }

  bool word(std::string_view w, Value v, Value& out) {
    if (t_.substr(p_, w.size()) != w) return fail(p_, "syntax error: invalid literal");
    p_ += w.size();
    out = std::move(v);
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (depth >= limits_.max_depth) return fail(p_, "nesting too deep");
    ++p_;
    out = Value::object();
    Object& members = out.as_object();
    std::unordered_set<std::string> seen;  // names of large objects
    skip_space();
    if (eat('}')) return true;
    while (true) {
      skip_space();
      if (p_ >= t_.size() || t_[p_] != '"') return unexpected();
      make_room(members);
      members.emplace_back();
      Member& m = members.back();
      if (!string(m.first)) return false;
      if (members.size() <= 8) {
        for (std::size_t i = 0; i + 1 < members.size(); ++i)
          if (members[i].first == m.first) return fail(p_ - 1, "repeated member \"" + m.first + "\"");
      } else {
        if (seen.empty())
          for (std::size_t i = 0; i + 1 < members.size(); ++i) seen.insert(members[i].first);
        if (!seen.insert(m.first).second) return fail(p_ - 1, "repeated member \"" + m.first + "\"");
      }
      skip_space();
      if (!eat(':')) return unexpected();
      skip_space();
      if (!value(m.second, depth + 1)) return false;
      skip_space();
      if (eat('}')) return true;
      if (!eat(',')) return unexpected();
    }
  }

  bool array(Value& out, std::size_t depth) {
    if (depth >= limits_.max_depth) return fail(p_, "nesting too deep");
    ++p_;
    out = Value::array();
    Array& items = out.as_array();
    skip_space();
    if (eat(']')) return true;
    while (true) {
      skip_space();
      make_room(items);
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (eat(']')) return true;
      if (!eat(',')) return unexpected();
    }
  }

  bool hex4(std::size_t end, std::uint32_t& out) {
    if (end - p_ < 4) return fail(p_, "invalid string: \\u needs four hex digits");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[p_ + k];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail(p_ + k, "invalid string: \\u needs four hex digits");
      out = out << 4 | d;
    }
    p_ += 4;
    return true;
  }

  bool escape(std::size_t end, std::string& out) {
    ++p_;  // the backslash
    char c = t_[p_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(p_ - 1, "invalid string: unknown escape");
    }
    std::uint32_t cp;
    if (!hex4(end, cp)) return false;
    if (cp >= 0xdc00 && cp <= 0xdfff) return fail(p_ - 1, "invalid string: lone low surrogate");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      std::uint32_t low;
      if (end - p_ < 2 || t_[p_] != '\\' || t_[p_ + 1] != 'u') return fail(p_, "invalid string: lone high surrogate");
      p_ += 2;
      if (!hex4(end, low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail(p_ - 1, "invalid string: lone high surrogate");
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, cp);
    return true;
  }

  // At the opening quote. Escapes never make the text longer, so the raw length between the
  // quotes is room enough and the buffer is allocated once.
  bool string(std::string& out) {
    ++p_;
    std::size_t end = p_;
    while (end < t_.size() && t_[end] != '"') end += t_[end] == '\\' ? 2 : 1;
    if (end >= t_.size()) return fail(t_.size(), "invalid string: missing closing quote");
    out.reserve(end - p_);
    std::string_view body = t_.substr(0, end);
    while (p_ < end) {
      unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '\\') {
        if (!escape(end, out)) return false;
      } else if (c < 0x20) {
        return fail(p_, "invalid string: control character must be escaped");
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++p_;
      } else {
        std::size_t n = utf8_length(body, p_);
        if (n == 0) return fail(p_, "invalid string: ill-formed UTF-8");
        out.append(t_.data() + p_, n);
        p_ += n;
      }
    }
    ++p_;
    return true;
  }

  bool digits() {
    std::size_t start = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    return p_ > start;
  }

  bool number(Value& out) {
    std::size_t start = p_;
    bool negative = eat('-');
    if (p_ < t_.size() && t_[p_] == '0') {
      ++p_;
    } else if (!digits()) {
      return unexpected();
    }
    bool integer = true;
    if (eat('.')) {
      integer = false;
      if (!digits()) return unexpected();
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integer = false;
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return unexpected();
    }
    std::string_view literal = t_.substr(start, p_ - start);
    if (integer) {
      const char* first = literal.data();
      const char* last = first + literal.size();
      if (negative) {
        std::int64_t i;
        if (std::from_chars(first, last, i).ec == std::errc()) {
          out = read_number(Value(static_cast<long long>(i)), literal);
          return true;
        }
      } else {
        std::uint64_t u;
        if (std::from_chars(first, last, u).ec == std::errc()) {
          out = read_number(Value(static_cast<unsigned long long>(u)), literal);
          return true;
        }
      }
    }
    std::string text(literal);
    double d = strtod_l(text.c_str(), nullptr, c_locale());
    if (!std::isfinite(d)) return fail(start, "number out of range");
    out = read_number(integer ? Value::big_integer(d) : Value(d), literal);
    return true;
  }

  std::string_view t_;
  ParseLimits limits_;
  std::size_t p_ = 0;
  std::string error_;
  std::size_t offset_ = 0;
};

}  // namespace

Result<Value, ParseError> parse(std::string_view text, ParseLimits limits) { return Reader(text, limits).run(); }

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A reader gives up on a document that is not UTF-8: an invalid piece (a file name
      // in another encoding) becomes U+FFFD and the rest of the text stays readable.
      bool valid = false;
      std::size_t n = common::utf8_piece(s, i, valid);
      if (valid) out.append(s.substr(i, n));
      else out += "\xEF\xBF\xBD";
      i += n;
      continue;
    }
    ++i;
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
      if (!v.number_text().empty()) {
        out += v.number_text();
        return;
      }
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
      if (!v.number_text().empty()) {
        out += v.number_text();
        return;
      }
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
