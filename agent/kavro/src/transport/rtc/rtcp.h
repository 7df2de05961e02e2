// RTCP for the sending side: what a viewer's feedback asks for (key frames, lost packets),
// what its reception reports say it received, the sender report with the stream's CNAME,
// and the short history that answers NACKs.
// Transport-wide congestion feedback is recognised and dropped: no bandwidth estimation
// runs on RTCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"

namespace transport::rtc::rtcp {

// RTP and RTCP share the socket: RTCP packet types 192..223 sit where RTP has the marker
// bit and payload types 64..95.
bool is_rtcp(std::span<const std::uint8_t> packet);

namespace item {
// PLI, or FIR with its command sequence number (a repeated number is a retransmission).
struct KeyframeRequest { std::uint32_t media_ssrc; bool full_intra; std::uint8_t sequence = 0; };
struct Nack { std::uint32_t media_ssrc; std::vector<std::uint16_t> sequences; };
// One report block of a receiver (or sender) report: for the stream it names, the extended
// highest sequence number received and the packets counted lost, both since the stream began.
struct Reception { std::uint32_t media_ssrc; std::uint32_t highest; std::int32_t lost; };
}  // namespace item
using Item = std::variant<item::KeyframeRequest, item::Nack, item::Reception>;

struct Parsed {
  std::vector<Item> items;
  std::size_t transport_cc = 0;  // transport-wide feedback messages seen and dropped
  std::size_t other = 0;         // reports and packets with nothing for the sender
};

// Parses a compound RTCP packet (already unprotected). An error when a length runs past
// the end or a header is not version 2; items parsed before the fault are lost with it.
std::optional<Parsed> parse(std::span<const std::uint8_t> compound);

struct SenderInfo {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // 32.32 fixed point
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
};
// A compound packet: sender report (no report blocks) then SDES with the CNAME.
std::vector<std::uint8_t> sender_report(const SenderInfo& info, const std::string& cname);

// The last packets sent on a stream (as sent, protection included), by sequence number,
// to answer NACKs. A NACK is feedback from outside: each packet goes again at most once
// per round trip, however often it is named, and only while it is younger than the window.
class SendHistory {
 public:
  static constexpr common::clock::Duration kWindow = std::chrono::seconds(1);

  explicit SendHistory(std::size_t capacity = 512, common::clock::Duration window = kWindow);
  void record(common::clock::Instant now, std::uint16_t sequence, std::span<const std::uint8_t> packet);
  // The packet to send again for a NACK of `sequence`, if it is held, was sent within the
  // window and was not resent within the last `round_trip`; it then counts as resent.
  std::optional<std::span<const std::uint8_t>> resend(common::clock::Instant now, std::uint16_t sequence,
                                                      common::clock::Duration round_trip);

 private:
  struct Slot {
    bool used = false;
    std::uint16_t sequence = 0;
    common::clock::Instant sent{};
    std::optional<common::clock::Instant> resent;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Slot> slots_;
  common::clock::Duration window_;
};

}  // namespace transport::rtc::rtcp
