// Small helpers shared by the room-message and data-channel codecs: strict integer
// ranges, nullable optional members, and a compact object writer that appends to one buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kavro::signal::wire {

using common::json::Fields;

// Integer members narrower than 64 bits.
std::optional<std::uint32_t> u32(Fields& f, std::string_view key, bool required = true);
std::optional<std::uint8_t> u8(Fields& f, std::string_view key);

// Optional members where null reads as absent.
std::optional<std::string> nullable_text(Fields& f, std::string_view key);
std::optional<std::int64_t> nullable_i64(Fields& f, std::string_view key);

// Parses one whole text that must hold one JSON object (white space around it allowed).
common::Result<common::json::Value, std::string> parse_object(std::string_view text);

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

}  // namespace kavro::signal::wire
