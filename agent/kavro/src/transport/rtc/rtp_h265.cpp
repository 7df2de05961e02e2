#include "transport/rtc/rtp_h265.h"

#include <algorithm>

namespace transport::rtc::rtp {

namespace {
constexpr std::uint8_t kAggregation = 48;
constexpr std::uint8_t kFragmentation = 49;

// FU: a payload header of type 49 with the unit's F, layer id and TID, then S/E and the
// unit's type.
void fragment(detail::Unit u, bool first, bool last, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((u[0] & 0x81) | (kFragmentation << 1));
  out[1] = u[1];
  out[2] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | ((u[0] >> 1) & 0x3F));
}

// Aggregation packet: F is the OR of the units', layer id and TID the lowest.
void aggregate(std::span<const detail::Unit> units, std::uint8_t* out) {
  std::uint8_t f = 0, layer = 0x3F, tid = 7;
  for (const auto& v : units) {
    f |= v[0] & 0x80;
    layer = std::min<std::uint8_t>(layer, static_cast<std::uint8_t>((v[0] & 1) << 5 | v[1] >> 3));
    tid = std::min<std::uint8_t>(tid, v[1] & 7);
  }
  out[0] = static_cast<std::uint8_t>(f | kAggregation << 1 | layer >> 5);
  out[1] = static_cast<std::uint8_t>((layer & 0x1F) << 3 | tid);
}

constexpr detail::NalFormat kFormat{2, 3, 2, fragment, aggregate};
}  // namespace

namespace {
std::vector<detail::Unit> units_of(std::span<const std::uint8_t> access_unit) {
  auto units = split_annexb(access_unit);
  // A unit needs its two-byte header.
  std::erase_if(units, [](const auto& u) { return u.size() < 2; });
  return units;
}
}  // namespace

void H265Packetizer::packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp,
                               PacketList& out) {
  detail::packetize_units(writer_, out, units_of(access_unit), timestamp, kFormat);
}

void H265Packetizer::packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp, FrameCut& cut,
                               PacketList& out) {
  const std::size_t room = writer_.max_payload();
  if (cut.room != room || !cut.h265) {
    cut.reset();
    detail::cut_units(room, cut.payloads, units_of(access_unit), kFormat);
    cut.room = room;
    cut.h265 = true;
  }
  writer_.write(out, cut.payloads, timestamp);
}

}  // namespace transport::rtc::rtp
