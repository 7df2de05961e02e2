// Small helpers shared by the room-message and data-channel codecs: strict integer
// ranges, nullable optional members, and a compact object writer that appends to one buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kavro::signal::messages::record_io {

using common::json::Fields;

// Integer members narrower than 64 bits.
std::optional<std::uint32_t> u32(Fields& f, std::string_view key, bool required = true);
std::optional<std::uint8_t> u8(Fields& f, std::string_view key);

// Optional members where null reads as absent.
std::optional<std::string> nullable_text(Fields& f, std::string_view key);
std::optional<std::int64_t> nullable_i64(Fields& f, std::string_view key);

// Parses one whole text that must hold one JSON object (white space around it allowed).
common::Result<common::json::Value, std::string> parse_object(std::string_view text);

// Reads one data-channel record: an object whose member "t" names one of `tags`. `read`
// gets the tag's index and the strict field reader (with "t" already claimed) and returns
// the record; every member it leaves unclaimed refuses the record unless it calls
// allow_unknown().
template <class R, std::size_t N, class F>
common::Result<R, std::string> read_tagged(std::string_view text, const std::array<std::string_view, N>& tags,
                                           F&& read) {
  auto parsed = parse_object(text);
  if (!parsed) return common::err(std::move(parsed).error());
  Fields f(*parsed);
  const std::string* t = f.string("t");
  if (!t) return common::err(f.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (tags[i] != *t) continue;
    R record = read(i, f);
    if (!f.finish()) return common::err(f.error());
    return record;
  }
  return common::err("unknown tag \"" + *t + "\"");
}

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  ObjectWriter& text(std::string_view key, std::string_view value);
  ObjectWriter& u64(std::string_view key, std::uint64_t value);
  ObjectWriter& i64(std::string_view key, std::int64_t value);
  ObjectWriter& f64(std::string_view key, double value);
  ObjectWriter& boolean(std::string_view key, bool value);
  // Writes the key; the caller then appends the value itself.
  ObjectWriter& key(std::string_view key);
  template <class T>
  ObjectWriter& opt_text(std::string_view k, const std::optional<T>& v) {
    if (v) text(k, *v);
    return *this;
  }
  void end();

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace kavro::signal::messages::record_io
