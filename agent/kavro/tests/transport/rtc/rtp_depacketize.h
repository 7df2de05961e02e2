// Independent reassembly of RTP payloads into NAL units, written from the payload formats
// (RFC 6184, RFC 7798) rather than from the packetisers; for the tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "transport/rtc/rtp_packet.h"

namespace transport::rtc::rtp::depack {

using Bytes = std::vector<std::uint8_t>;
using Units = std::vector<Bytes>;

struct Depacketized {
  Units units;
  std::vector<Parsed> headers;
};

inline Depacketized depacketize_h264(const PacketList& list) {
  Depacketized d;
  Bytes fu;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Parsed h;
    EXPECT_TRUE(parse(list.packet(i), h));
    d.headers.push_back(h);
    auto p = h.payload;
    const int type = p[0] & 0x1F;
    if (type >= 1 && type <= 23) {
      d.units.emplace_back(p.begin(), p.end());
    } else if (type == 24) {
      for (std::size_t o = 1; o + 2 <= p.size();) {
        const std::size_t n = static_cast<std::size_t>(p[o]) << 8 | p[o + 1];
        d.units.emplace_back(p.begin() + static_cast<long>(o + 2), p.begin() + static_cast<long>(o + 2 + n));
        o += 2 + n;
      }
    } else if (type == 28) {
      if (p[1] & 0x80) fu = {static_cast<std::uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
      fu.insert(fu.end(), p.begin() + 2, p.end());
      if (p[1] & 0x40) d.units.push_back(fu);
    } else {
      ADD_FAILURE() << "unexpected type " << type;
    }
  }
  return d;
}

inline Depacketized depacketize_h265(const PacketList& list) {
  Depacketized d;
  Bytes fu;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Parsed h;
    EXPECT_TRUE(parse(list.packet(i), h));
    d.headers.push_back(h);
    auto p = h.payload;
    const int type = (p[0] >> 1) & 0x3F;
    if (type < 48) {
      d.units.emplace_back(p.begin(), p.end());
    } else if (type == 48) {
      for (std::size_t o = 2; o + 2 <= p.size();) {
        const std::size_t n = static_cast<std::size_t>(p[o]) << 8 | p[o + 1];
        d.units.emplace_back(p.begin() + static_cast<long>(o + 2), p.begin() + static_cast<long>(o + 2 + n));
        o += 2 + n;
      }
    } else if (type == 49) {
      if (p[2] & 0x80) fu = {static_cast<std::uint8_t>((p[0] & 0x81) | (p[2] & 0x3F) << 1), p[1]};
      fu.insert(fu.end(), p.begin() + 3, p.end());
      if (p[2] & 0x40) d.units.push_back(fu);
    } else {
      ADD_FAILURE() << "unexpected type " << type;
    }
  }
  return d;
}

}  // namespace transport::rtc::rtp::depack
