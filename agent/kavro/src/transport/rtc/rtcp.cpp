#include "transport/rtc/rtcp.h"

#include <algorithm>

namespace transport::rtc::rtcp {

namespace {
constexpr std::uint8_t kSr = 200, kRr = 201, kSdes = 202, kRtpfb = 205, kPsfb = 206;
constexpr std::uint8_t kFmtNack = 1, kFmtTransportCc = 15, kFmtPli = 1, kFmtFir = 4;

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 24));
  v.push_back(static_cast<std::uint8_t>(x >> 16));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
}  // namespace

bool is_rtcp(std::span<const std::uint8_t> p) { return p.size() >= 8 && (p[0] >> 6) == 2 && p[1] >= 192 && p[1] <= 223; }

std::optional<Parsed> parse(std::span<const std::uint8_t> c) {
  Parsed out;
  if (c.size() < 4) return std::nullopt;
  std::size_t off = 0;
  while (off < c.size()) {
    if (c.size() - off < 4) return std::nullopt;
    const std::uint8_t* h = c.data() + off;
    if ((h[0] >> 6) != 2) return std::nullopt;
    const std::uint8_t fmt = h[0] & 0x1F;
    const std::uint8_t pt = h[1];
    const std::size_t len = (static_cast<std::size_t>(get16(h + 2)) + 1) * 4;
    if (len > c.size() - off) return std::nullopt;
    std::size_t body = len;
    if (h[0] & 0x20) {  // padding counted in the length
      const std::size_t pad = h[len - 1];
      if (pad == 0 || pad > len - 4) return std::nullopt;
      body -= pad;
    }
    const bool feedback = pt == kRtpfb || pt == kPsfb;
    if (feedback && body < 12) return std::nullopt;
    const std::uint8_t* fci = h + 12;
    const std::size_t fci_len = feedback ? body - 12 : 0;
    if (pt == kRtpfb && fmt == kFmtNack) {
      item::Nack nack{get32(h + 8), {}};
      for (std::size_t i = 0; i + 4 <= fci_len; i += 4) {
        const std::uint16_t pid = get16(fci + i);
        const std::uint16_t blp = get16(fci + i + 2);
        nack.sequences.push_back(pid);
        for (int b = 0; b < 16; ++b)
          if (blp & (1u << b)) nack.sequences.push_back(static_cast<std::uint16_t>(pid + b + 1));
      }
      if (!nack.sequences.empty()) out.items.push_back(std::move(nack));
    } else if (pt == kSr || pt == kRr) {
      // Report blocks of 24 bytes follow the reporter's SSRC and, in a sender report, its
      // 20 bytes of sender information; `fmt` counts them.
      const std::size_t first = pt == kSr ? 28 : 8;
      for (std::size_t i = 0; i < fmt && first + (i + 1) * 24 <= body; ++i) {
        const std::uint8_t* b = h + first + i * 24;
        // Cumulative lost: 24 bits, signed (duplicates can make it negative).
        std::int32_t lost = static_cast<std::int32_t>(get32(b + 4) & 0xFFFFFF);
        if (lost & 0x800000) lost -= 0x1000000;
        out.items.push_back(item::Reception{get32(b), get32(b + 8), lost});
      }
      if (fmt == 0) ++out.other;
    } else if (pt == kRtpfb && fmt == kFmtTransportCc) {
      ++out.transport_cc;
    } else if (pt == kPsfb && fmt == kFmtPli) {
      out.items.push_back(item::KeyframeRequest{get32(h + 8), false});
    } else if (pt == kPsfb && fmt == kFmtFir) {
      // One entry per stream asked for: its SSRC, a command sequence number, reserved.
      for (std::size_t i = 0; i + 8 <= fci_len; i += 8)
        out.items.push_back(item::KeyframeRequest{get32(fci + i), true, fci[i + 4]});
    } else {
      ++out.other;
    }
    off += len;
  }
  return out;
}

std::vector<std::uint8_t> sender_report(const SenderInfo& info, const std::string& cname) {
  std::vector<std::uint8_t> v;
  v.reserve(28 + 12 + cname.size() + 4);
  v.insert(v.end(), {0x80, kSr, 0x00, 0x06});
  put32(v, info.ssrc);
  put32(v, static_cast<std::uint32_t>(info.ntp_time >> 32));
  put32(v, static_cast<std::uint32_t>(info.ntp_time));
  put32(v, info.rtp_timestamp);
  put32(v, info.packet_count);
  put32(v, info.octet_count);
  const std::size_t name = std::min<std::size_t>(cname.size(), 255);
  // Chunk: SSRC, CNAME item, then at least one zero byte up to a 32-bit boundary.
  const std::size_t chunk = 4 + 2 + name;
  const std::size_t padded = (chunk + 1 + 3) / 4 * 4;
  const std::size_t sdes_start = v.size();
  v.insert(v.end(), {0x81, kSdes, 0, 0});
  put32(v, info.ssrc);
  v.push_back(1);
  v.push_back(static_cast<std::uint8_t>(name));
  v.insert(v.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(name));
  v.resize(sdes_start + 4 + padded, 0);
  const std::size_t words = (4 + padded) / 4 - 1;
  v[sdes_start + 2] = static_cast<std::uint8_t>(words >> 8);
  v[sdes_start + 3] = static_cast<std::uint8_t>(words);
  return v;
}

SendHistory::SendHistory(std::size_t capacity, common::clock::Duration window)
    : slots_(std::max<std::size_t>(capacity, 1)), window_(window) {}

void SendHistory::record(common::clock::Instant now, std::uint16_t sequence, std::span<const std::uint8_t> packet) {
  Slot& s = slots_[sequence % slots_.size()];
  s.used = true;
  s.sequence = sequence;
  s.sent = now;
  s.resent.reset();
  s.bytes.assign(packet.begin(), packet.end());
}

std::optional<std::span<const std::uint8_t>> SendHistory::resend(common::clock::Instant now, std::uint16_t sequence,
                                                                 common::clock::Duration round_trip) {
  Slot& s = slots_[sequence % slots_.size()];
  if (!s.used || s.sequence != sequence || now - s.sent > window_) return std::nullopt;
  if (s.resent && now - *s.resent < round_trip) return std::nullopt;
  s.resent = now;
  return std::span<const std::uint8_t>(s.bytes);
}

}  // namespace transport::rtc::rtcp
