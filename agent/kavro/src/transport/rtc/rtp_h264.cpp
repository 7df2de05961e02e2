#include "transport/rtc/rtp_h264.h"

#include <algorithm>

namespace transport::rtc::rtp {

namespace {
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;

// FU-A: the indicator keeps F and NRI, the header carries S/E and the unit's type.
void fragment(detail::Unit u, bool first, bool last, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((u[0] & 0xE0) | kFuA);
  out[1] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (u[0] & 0x1F));
}

// STAP-A: F is the OR of the units', NRI the highest.
void aggregate(std::span<const detail::Unit> units, std::uint8_t* out) {
  std::uint8_t f = 0, nri = 0;
  for (const auto& v : units) {
    f |= v[0] & 0x80;
    nri = std::max<std::uint8_t>(nri, v[0] & 0x60);
  }
  out[0] = static_cast<std::uint8_t>(f | nri | kStapA);
}

constexpr detail::NalFormat kFormat{1, 2, 1, fragment, aggregate};
}  // namespace

void H264Packetizer::packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp,
                               PacketList& out) {
  const auto units = split_annexb(access_unit);
  detail::packetize_units(writer_, out, units, timestamp, kFormat);
}

void H264Packetizer::packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp, FrameCut& cut,
                               PacketList& out) {
  const std::size_t room = writer_.max_payload();
  if (cut.room != room || cut.h265) {
    cut.reset();
    detail::cut_units(room, cut.payloads, split_annexb(access_unit), kFormat);
    cut.room = room;
    cut.h265 = false;
  }
  writer_.write(out, cut.payloads, timestamp);
}

}  // namespace transport::rtc::rtp
