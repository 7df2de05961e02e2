// Base64 in the two forms the system speaks, both decoded strictly:
// URL-safe without padding ("=" and non-zero leftover bits refused), and the standard
// alphabet with padding (the length must be a multiple of 4, leftover bits zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::base64 {

std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

std::string encode_std(std::span<const std::uint8_t> bytes);
std::string encode_std(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> decode_std(std::string_view text);

// Decodes into a caller-owned buffer (for secrets, so no stray copy is left behind):
// the decoded length, or none when the text is invalid or does not fit. On failure
// the buffer's contents are unspecified; the caller wipes it.
std::optional<std::size_t> decode_url_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace common::base64
