#include "signal/messages/record_io.h"

#include <charconv>
#include <limits>

namespace kavro::signal::messages::record_io {

using common::json::Kind;
using common::json::Value;

std::optional<std::uint32_t> u32(Fields& f, std::string_view key, bool required) {
  auto v = f.u64(key, required);
  if (!v) return std::nullopt;
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    f.fail("member \"" + std::string(key) + "\" is out of range");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint8_t> u8(Fields& f, std::string_view key) {
  auto v = f.u64(key);
  if (!v) return std::nullopt;
  if (*v > 255) {
    f.fail("member \"" + std::string(key) + "\" is out of range");
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::string> nullable_text(Fields& f, std::string_view key) {
  const Value* v = f.any(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    f.fail("member \"" + std::string(key) + "\" has the wrong kind");
    return std::nullopt;
  }
  return v->as_string();
}

std::optional<std::int64_t> nullable_i64(Fields& f, std::string_view key) {
  const Value* v = f.any(key, false);
  if (!v || v->is_null()) return std::nullopt;
  auto i = v->as_i64();
  if (!i) f.fail("member \"" + std::string(key) + "\" is not a 64-bit integer");
  return i;
}

common::Result<Value, std::string> parse_object(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) return common::err("not JSON: " + parsed.error().message);
  if (!parsed->is_object()) return common::err(std::string("not an object"));
  return std::move(parsed).value();
}

ObjectWriter& ObjectWriter::key(std::string_view k) {
  out_.push_back(first_ ? '{' : ',');
  first_ = false;
  common::json::write_string(out_, k);
  out_.push_back(':');
  return *this;
}

ObjectWriter& ObjectWriter::text(std::string_view k, std::string_view value) {
  key(k);
  common::json::write_string(out_, value);
  return *this;
}

namespace {
template <class Int>
void append_int(std::string& out, Int value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}
}  // namespace

ObjectWriter& ObjectWriter::u64(std::string_view k, std::uint64_t value) {
  append_int(key(k).out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::i64(std::string_view k, std::int64_t value) {
  append_int(key(k).out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::f64(std::string_view k, double value) {
  key(k);
  common::json::write_to(out_, Value(value));
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

void ObjectWriter::end() {
  if (first_) out_.push_back('{');
  out_.push_back('}');
}

}  // namespace kavro::signal::messages::record_io
