// H.265 RTP packetiser: single NAL unit packets, aggregation packets (type 48) for runs of
// small units (VPS/SPS/PPS before a key frame) and fragmentation units (type 49) for units
// larger than a packet. The last packet of an access unit carries the marker bit; 90 kHz.
#pragma once

#include <cstdint>
#include <span>

#include "transport/rtc/rtp_packet.h"

namespace transport::rtc::rtp {

class H265Packetizer {
 public:
  explicit H265Packetizer(StreamConfig config) : writer_(std::move(config)) {}
  void packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp, PacketList& out);
  // Cuts one access unit into `cut` for this packetiser's payload room (nothing when it
  // already holds that), then appends its packets to `out`.
  void packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp, FrameCut& cut, PacketList& out);
  const Writer& writer() const { return writer_; }

 private:
  Writer writer_;
};

}  // namespace transport::rtc::rtp
