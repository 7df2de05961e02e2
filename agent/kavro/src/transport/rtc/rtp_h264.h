// H.264 RTP packetiser (packetization mode 1): single NAL unit packets, STAP-A for runs of
// small units (parameter sets before a key frame) and FU-A for units larger than a packet.
// The last packet of an access unit carries the marker bit; 90 kHz timestamps.
#pragma once

#include <cstdint>
#include <span>

#include "transport/rtc/rtp_packet.h"

namespace transport::rtc::rtp {

class H264Packetizer {
 public:
  explicit H264Packetizer(StreamConfig config) : writer_(std::move(config)) {}
  // Appends the packets of one Annex-B access unit to `out`.
  void packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp, PacketList& out);
  // Cuts one access unit into `cut` for this packetiser's payload room (nothing when it
  // already holds that), then appends its packets to `out`.
  void packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp, FrameCut& cut, PacketList& out);
  const Writer& writer() const { return writer_; }

 private:
  Writer writer_;
};

}  // namespace transport::rtc::rtp
