// One clipboard content as it crosses between the pasteboard and the viewers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "signal/messages/channel.h"

namespace clipboard::formats {

using ClipFormat = kavro::signal::messages::channel::ClipFormat;

inline constexpr size_t kChunkBytes = 16'384;
inline constexpr size_t kMaxText = 262'144;
inline constexpr size_t kMaxPng = 15'728'640;

inline size_t limit(ClipFormat fmt) { return fmt == ClipFormat::Png ? kMaxPng : kMaxText; }

struct Payload {
  std::vector<uint8_t> bytes;
  ClipFormat fmt = ClipFormat::Text;
  bool operator==(const Payload&) const = default;

  static Payload text(std::string_view s) { return {std::vector<uint8_t>(s.begin(), s.end()), ClipFormat::Text}; }
  // SHA-256 of one format byte (0 text, 1 PNG) and the bytes.
  std::array<uint8_t, 32> digest() const;
};

// A chunk's "data": canonical padded standard Base64 of at most 16,384 bytes.
std::optional<std::vector<uint8_t>> decode_chunk(std::string_view data);

}  // namespace clipboard::formats
