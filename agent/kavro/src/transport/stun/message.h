#pragma once
// The one STUN codec (RFC 5389): ICE's connectivity checks, the server-reflexive probe and
// the relay client all build and read their messages here. Sans-IO and throws nothing.
//
// The builder and the parser are general: any attribute type can be added or looked up and
// a message can be signed with any key (long-term key for the relay, the ICE password for
// connectivity checks). The relay's own attributes, its long-term key and ChannelData framing
// live with the relay client (transport/turn/wire.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/addr.h"

namespace transport::stun {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;
using Hmac = std::array<std::uint8_t, 20>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442u;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554Eu;
inline constexpr std::size_t kHeaderSize = 20;

// The registry of methods, the relay's among them: one table for Message::method() and
// for the names log lines show.
enum class Method : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

// The method for a 12-bit code, or nothing when the code is foreign to the table.
std::optional<Method> method_from_code(std::uint16_t code);
// "Binding", "Allocate", ... as log lines show them.
std::string_view method_name(Method m);

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

// Interleaves a 12-bit method code with the class bits.
std::uint16_t message_type(std::uint16_t method_code, Class cls);
inline std::uint16_t message_type(Method m, Class cls) {
  return message_type(static_cast<std::uint16_t>(m), cls);
}

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Priority = 0x0024;
inline constexpr std::uint16_t UseCandidate = 0x0025;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t IceControlled = 0x8029;
inline constexpr std::uint16_t IceControlling = 0x802A;
}  // namespace attr

// 12 unpredictable bytes from the system's random source (never throws; should both
// OpenSSL and the kernel refuse, the rest of the id stays zero).
TransactionId random_transaction_id();

// HMAC-SHA1 (RFC 2104) over the concatenation of the slices; nothing when the crypto
// library cannot compute it.
std::optional<Hmac> hmac_sha1(ByteView key, std::initializer_list<ByteView> slices);
// CRC-32 of the bytes XORed with 0x5354554E.
std::uint32_t fingerprint_of(ByteView bytes);

// XOR address values (8 bytes for IPv4, 20 for IPv6; the IPv6 form needs the transaction id).
std::array<std::uint8_t, 8> xor_address_v4(const Addr& ep);
Bytes xor_address(const Addr& ep, const TransactionId& id);

class Builder {
 public:
  Builder(std::uint16_t type, const TransactionId& id);
  Builder(Method m, Class cls, const TransactionId& id) : Builder(message_type(m, cls), id) {}

  // Appends the attribute padded with zeros to a multiple of 4 and updates the length.
  Builder& attribute(std::uint16_t type, ByteView value);
  Builder& attribute(std::uint16_t type, std::string_view value);
  Builder& attribute_u32(std::uint16_t type, std::uint32_t value);
  Builder& attribute_u64(std::uint16_t type, std::uint64_t value);
  Builder& xor_address_v4(std::uint16_t type, const Addr& ep);
  Builder& xor_address(std::uint16_t type, const Addr& ep);
  // ERROR-CODE with the class digit, the number and a reason text.
  Builder& error_code(std::uint16_t code, std::string_view reason = {});
  // MESSAGE-INTEGRITY: HMAC-SHA1 with `key` over the message so far, with the length
  // field counting the 24-byte attribute.
  Builder& message_integrity(ByteView key);
  // FINGERPRINT over the message so far, with the length field counting the 8-byte attribute.
  Builder& fingerprint();

  const Bytes& bytes() const { return buf_; }
  Bytes take() && { return std::move(buf_); }
  TransactionId transaction_id() const;

 private:
  void set_length(std::size_t body);
  Bytes buf_;
};

// A parsed STUN message; a view into the datagram, which must outlive it.
struct Message {
  ByteView bytes;
  std::uint16_t type = 0;
  std::uint16_t method_code = 0;
  Class cls = Class::Request;
  TransactionId transaction_id{};
  // Offset of the first MESSAGE-INTEGRITY attribute's head, when there is one.
  std::optional<std::size_t> integrity_at;
  bool has_fingerprint = false;

  std::optional<Method> method() const { return method_from_code(method_code); }
  // First attribute of `type` from byte 20, searching only up to MESSAGE-INTEGRITY.
  std::optional<ByteView> find(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return find(type).has_value(); }
  // Readers that count a malformed value as absent.
  std::optional<Addr> xor_address_v4(std::uint16_t type) const;
  // A plain (not XORed) IPv4 address, as old servers send MAPPED-ADDRESS.
  std::optional<Addr> address_v4(std::uint16_t type) const;
  std::optional<Addr> xor_address(std::uint16_t type) const;
  std::optional<std::uint32_t> u32(std::uint16_t type) const;
  std::optional<std::uint64_t> u64(std::uint16_t type) const;
  std::optional<std::uint16_t> error_code() const;
  // Checks MESSAGE-INTEGRITY with `key`; false when there is none or it does not match.
  bool integrity_ok(ByteView key) const;
};

// Accepts a datagram as STUN: at least 20 bytes, top bits 0, length field + 20 == size and a
// multiple of 4, the magic cookie, an attribute walk that stays inside, a first
// MESSAGE-INTEGRITY of length 20 and a FINGERPRINT (if any) that is last and correct.
std::optional<Message> parse(ByteView datagram);

}  // namespace transport::stun
