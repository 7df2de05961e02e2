#include "transport/rtc/rtp_h264.h"

#include <cstring>

namespace transport::rtc::rtp {

namespace {
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
}  // namespace

void H264Packetizer::packetize(std::span<const std::uint8_t> access_unit, std::uint32_t timestamp,
                               PacketList& out) {
  const auto units = split_annexb(access_unit);
  const std::size_t room = writer_.max_payload();
  for (std::size_t i = 0; i < units.size();) {
    const auto& u = units[i];
    if (u.size() > room) {
      // FU-A: indicator keeps F and NRI, header carries the unit's type; the unit's own
      // header byte is not repeated.
      const std::uint8_t indicator = static_cast<std::uint8_t>((u[0] & 0xE0) | kFuA);
      const std::uint8_t type = u[0] & 0x1F;
      auto body = u.subspan(1);
      const std::size_t pieces = detail::piece_count(body.size(), room - 2);
      const std::size_t each = (body.size() + pieces - 1) / pieces;
      for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t off = k * each;
        const std::size_t len = std::min(each, body.size() - off);
        std::uint8_t* p = writer_.begin(out, timestamp);
        const bool first = k == 0, last = k + 1 == pieces;
        p[0] = indicator;
        p[1] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        std::memcpy(p + 2, body.data() + off, len);
        writer_.end(out, 2 + len, last && i + 1 == units.size());
      }
      ++i;
      continue;
    }
    // Gather the run of following units that fits one STAP-A.
    std::size_t j = i, size = 1;
    while (j < units.size() && size + 2 + units[j].size() <= room) size += 2 + units[j++].size();
    std::uint8_t* p = writer_.begin(out, timestamp);
    if (j - i < 2) {
      std::memcpy(p, u.data(), u.size());
      writer_.end(out, u.size(), i + 1 == units.size());
      ++i;
      continue;
    }
    std::uint8_t f = 0, nri = 0;
    std::size_t off = 1;
    for (std::size_t k = i; k < j; ++k) {
      const auto& v = units[k];
      f |= v[0] & 0x80;
      nri = std::max<std::uint8_t>(nri, v[0] & 0x60);
      p[off] = static_cast<std::uint8_t>(v.size() >> 8);
      p[off + 1] = static_cast<std::uint8_t>(v.size());
      std::memcpy(p + off + 2, v.data(), v.size());
      off += 2 + v.size();
    }
    p[0] = static_cast<std::uint8_t>(f | nri | kStapA);
    writer_.end(out, off, j == units.size());
    i = j;
  }
}

}  // namespace transport::rtc::rtp
