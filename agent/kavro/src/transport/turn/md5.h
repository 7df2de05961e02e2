#pragma once
// MD5 (RFC 1321). Used only to derive the long-term relay key; nothing else in the
// program should rely on it.

#include <array>
#include <cstdint>
#include <span>

namespace transport::turn::md5 {

using State = std::array<std::uint32_t, 4>;
using Digest = std::array<std::uint8_t, 16>;

// The state MD5 starts from.
inline constexpr State kInitialState{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Folds one 64-byte block into the state.
void compress(State& state, std::span<const std::uint8_t, 64> block);

// The digest of a whole message.
Digest digest(std::span<const std::uint8_t> bytes);

}  // namespace transport::turn::md5
