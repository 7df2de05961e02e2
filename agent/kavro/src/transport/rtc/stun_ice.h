// What ICE connectivity checks read and write of a STUN message: Binding requests,
// responses and errors with short-term credentials (MESSAGE-INTEGRITY keyed by the ICE
// password), FINGERPRINT, and IPv4 and IPv6 XOR-MAPPED-ADDRESS. The bytes go through the
// one STUN codec (transport/stun/message.h) that the relay client and the probe use too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/addr.h"
#include "transport/stun/message.h"

namespace transport::rtc::stun {

using Class = ::transport::stun::Class;

inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kRoleConflict = 487;

using TxId = ::transport::stun::TransactionId;

struct Message {
  std::uint16_t method = kBinding;
  Class cls = Class::Request;
  TxId txid{};
  std::optional<std::string> username;
  std::optional<std::uint32_t> priority;
  bool use_candidate = false;
  std::optional<std::uint64_t> ice_controlling;
  std::optional<std::uint64_t> ice_controlled;
  std::optional<Addr> xor_mapped;
  std::optional<std::uint16_t> error_code;
  bool has_integrity = false;
  bool has_fingerprint = false;
  std::size_t integrity_offset = 0;  // where MESSAGE-INTEGRITY starts, when present
};

// First byte 0..3, a 20-byte header and the magic cookie.
bool looks_like_stun(std::span<const std::uint8_t> bytes);

// Parses and checks the framing and, when present, the FINGERPRINT.
std::optional<Message> parse(std::span<const std::uint8_t> bytes);

// HMAC-SHA1 over the message up to MESSAGE-INTEGRITY with the given password.
bool integrity_ok(std::span<const std::uint8_t> bytes, const Message& m, std::string_view password);

// Encodes m; signs with the password when it is not empty, and always adds FINGERPRINT.
std::vector<std::uint8_t> build(const Message& m, std::string_view password);

}  // namespace transport::rtc::stun
