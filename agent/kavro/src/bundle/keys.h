// Per-viewer keys, the answer MAC over the host's DTLS fingerprint, and the canonical
// fingerprint text on which every fingerprint comparison is made.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle_secret.h"
#include "common/secret.h"

namespace bundle {

// Both labels are shared with the viewer page, which recomputes the MAC.
inline constexpr std::string_view kViewerKeyLabel = "vellmar-kavro viewer v1";    // 23 bytes
inline constexpr std::string_view kHostFpLabel = "vellmar-kavro host-fp v1";      // 24 bytes

// HKDF-SHA-256 (RFC 5869), `length` bytes of output (at most 255 * 32).
common::SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info, std::size_t length);

DerivedKey derive_viewer_key(const DerivedKey& session_key, std::string_view viewer_id);

std::vector<std::uint8_t> host_fp_mac_input(std::string_view sid, std::string_view viewer_id,
                                            std::string_view fingerprint);
// HMAC-SHA-256 over host_fp_mac_input, as unpadded base64url (43 characters).
std::string host_fp_mac(const DerivedKey& viewer_key, std::string_view sid, std::string_view viewer_id,
                        std::string_view fingerprint);

// "sha-256 AB:CD:..." form: lower-case hash name, one space, upper-case hex pairs joined by
// ":"; none when the text is not a fingerprint.
std::optional<std::string> canonical_fingerprint(std::string_view text);
// The first usable "a=fingerprint:" line of an SDP, canonical.
std::optional<std::string> fingerprint_from_sdp(std::string_view sdp);
// The text callers report when canonical_fingerprint gives nothing.
inline constexpr std::string_view kNotAFingerprint = "not a fingerprint";

}  // namespace bundle
