#pragma once
// What the relay (RFC 5766) adds to STUN: its attributes, the long-term key its requests are
// signed with, and ChannelData framing. The messages themselves go through the one STUN
// codec (transport/stun/message.h).

#include <array>
#include <cstdint>
#include <optional>

#include "transport/stun/message.h"

namespace transport::turn::wire {

using stun::Bytes;
using stun::ByteView;

namespace attr {
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
}  // namespace attr

// MD5(user ":" realm ":" password), raw bytes, no string preparation.
std::array<std::uint8_t, 16> long_term_key(ByteView username, ByteView realm, ByteView credential);

// ChannelData: number (0x4000..0x4FFF), payload length, payload; sent without padding.
Bytes channel_data(std::uint16_t number, ByteView payload);
struct ChannelData {
  std::uint16_t number = 0;
  ByteView payload;
};
// Datagrams whose first byte has the high nibble 4; the length must fit and at most 3
// bytes of padding may follow.
bool looks_like_channel_data(ByteView datagram);
std::optional<ChannelData> parse_channel_data(ByteView datagram);

}  // namespace transport::turn::wire
