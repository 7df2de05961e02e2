#include "transport/rtc/rtp_opus.h"

#include <cstring>

namespace transport::rtc::rtp {

bool OpusPacketizer::packetize(std::span<const std::uint8_t> opus_packet, std::uint32_t timestamp,
                               PacketList& out) {
  if (opus_packet.empty() || opus_packet.size() > writer_.max_payload()) return false;
  std::uint8_t* p = writer_.begin(out, timestamp);
  std::memcpy(p, opus_packet.data(), opus_packet.size());
  writer_.end(out, opus_packet.size(), first_);
  first_ = false;
  return true;
}

}  // namespace transport::rtc::rtp
