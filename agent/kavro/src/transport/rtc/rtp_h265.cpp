#include "transport/rtc/rtp_h265.h"

#include <algorithm>
#include <cstring>

namespace transport::rtc::rtp {

namespace {
constexpr std::uint8_t kAggregation = 48;
constexpr std::uint8_t kFragmentation = 49;
}  // namespace

void H265Packetizer::packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp,
                               PacketList& out) {
  auto units = split_annexb(access_unit);
  // A unit needs its two-byte header.
  std::erase_if(units, [](const auto& u) { return u.size() < 2; });
  const std::size_t room = writer_.max_payload();
  for (std::size_t i = 0; i < units.size();) {
    const auto& u = units[i];
    if (u.size() > room) {
      // FU: payload header of type 49 with the unit's F, layer id and TID; FU header with
      // S/E and the unit's type; the unit's own two header bytes are not repeated.
      const std::uint8_t type = (u[0] >> 1) & 0x3F;
      const std::uint8_t h0 = static_cast<std::uint8_t>((u[0] & 0x81) | (kFragmentation << 1));
      const std::uint8_t h1 = u[1];
      auto body = u.subspan(2);
      const std::size_t pieces = detail::piece_count(body.size(), room - 3);
      const std::size_t each = (body.size() + pieces - 1) / pieces;
      for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t off = k * each;
        const std::size_t len = std::min(each, body.size() - off);
        const bool first = k == 0, last = k + 1 == pieces;
        std::uint8_t* p = writer_.begin(out, timestamp);
        p[0] = h0;
        p[1] = h1;
        p[2] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        std::memcpy(p + 3, body.data() + off, len);
        writer_.end(out, 3 + len, last && i + 1 == units.size());
      }
      ++i;
      continue;
    }
    std::size_t j = i, size = 2;
    while (j < units.size() && size + 2 + units[j].size() <= room) size += 2 + units[j++].size();
    std::uint8_t* p = writer_.begin(out, timestamp);
    if (j - i < 2) {
      std::memcpy(p, u.data(), u.size());
      writer_.end(out, u.size(), i + 1 == units.size());
      ++i;
      continue;
    }
    // Aggregation packet: F is the OR, layer id and TID the lowest of the units.
    std::uint8_t f = 0, layer = 0x3F, tid = 7;
    std::size_t off = 2;
    for (std::size_t k = i; k < j; ++k) {
      const auto& v = units[k];
      f |= v[0] & 0x80;
      layer = std::min<std::uint8_t>(layer, static_cast<std::uint8_t>((v[0] & 1) << 5 | v[1] >> 3));
      tid = std::min<std::uint8_t>(tid, v[1] & 7);
      p[off] = static_cast<std::uint8_t>(v.size() >> 8);
      p[off + 1] = static_cast<std::uint8_t>(v.size());
      std::memcpy(p + off + 2, v.data(), v.size());
      off += 2 + v.size();
    }
    p[0] = static_cast<std::uint8_t>(f | kAggregation << 1 | layer >> 5);
    p[1] = static_cast<std::uint8_t>((layer & 0x1F) << 3 | tid);
    writer_.end(out, off, j == units.size());
    i = j;
  }
}

}  // namespace transport::rtc::rtp
