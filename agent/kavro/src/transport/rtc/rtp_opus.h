// Opus RTP packetiser: one Opus packet per RTP packet on a 48 kHz clock; the first packet
// of the stream carries the marker bit.
#pragma once

#include <cstdint>
#include <span>

#include "transport/rtc/rtp_packet.h"

namespace transport::rtc::rtp {

class OpusPacketizer {
 public:
  explicit OpusPacketizer(StreamConfig config) : writer_(std::move(config)) {}
  // Appends one packet; an Opus packet longer than a packet's payload room is not sent
  // (returns false).
  bool packetize(std::span<const std::uint8_t> opus_packet, std::uint32_t timestamp, PacketList& out);
  const Writer& writer() const { return writer_; }

 private:
  Writer writer_;
  bool first_ = true;
};

}  // namespace transport::rtc::rtp
