// RTP and RTCP packets from viewers as they come off the socket (after SRTP): the demux
// test, the RTP header reader and the compound RTCP reader.
#include "transport/rtc/rtcp.h"
#include "transport/rtc/rtp_packet.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> packet(data, size);
  if (transport::rtc::rtcp::is_rtcp(packet)) {
    auto parsed = transport::rtc::rtcp::parse(packet);
    if (parsed)
      for (const auto& item : parsed->items)
        if (const auto* nack = std::get_if<transport::rtc::rtcp::item::Nack>(&item))
          fuzz::check(nack->sequences.size() <= size * 8, "a NACK names more packets than its bits");
  }
  transport::rtc::rtp::Parsed rtp;
  if (transport::rtc::rtp::parse(packet, rtp))
    fuzz::check(rtp.payload.data() >= data && rtp.payload.data() + rtp.payload.size() <= data + size,
                "an RTP payload outside the packet");
  return 0;
}
