// Ed25519 for signed tokens: strict signature verification, and the decompression check
// for the public keys of the key set.
#pragma once

#include <cstdint>
#include <span>

namespace bundle::ed25519 {

// True when the 32 bytes decode as a compressed Edwards point (RFC 8032 section 5.1.3):
// y below p, x recoverable, and not the "negative zero" x. Small-order points and points
// outside the prime-order subgroup are still points.
bool is_point(std::span<const std::uint8_t, 32> encoded);

// Strict verification: s below the group order, R and the key not of small order, and
// R recomputed byte for byte.
bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, 64> signature);

}  // namespace bundle::ed25519
