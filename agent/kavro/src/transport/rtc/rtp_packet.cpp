#include "transport/rtc/rtp_packet.h"

#include <algorithm>
#include <cstring>

namespace transport::rtc::rtp {

std::span<std::uint8_t> PacketList::add() {
  if (count_ == lengths_.size()) {
    storage_.resize((count_ + 1) * kSlotSize);
    lengths_.push_back(0);
  }
  lengths_[count_] = 0;
  return slot(count_++);
}

namespace {
// One-byte extension block: 4-byte profile header, elements, padded to 32 bits.
std::size_t extension_size(const StreamConfig& c) {
  if (c.mid_extension_id == 0 || c.mid.empty()) return 0;
  std::size_t body = 1 + c.mid.size();
  return 4 + (body + 3) / 4 * 4;
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

Writer::Writer(StreamConfig config) : config_(std::move(config)), sequence_(config_.first_sequence) {
  // A mid is 1..16 bytes in a one-byte element; longer ones are not written.
  if (config_.mid.size() > 16) config_.mid_extension_id = 0;
  if (config_.mid_extension_id > 14) config_.mid_extension_id = 0;
  config_.mtu = std::clamp<std::size_t>(config_.mtu, 200, PacketList::kSlotSize - 200);
  header_size_ = kHeaderSize + extension_size(config_);
}

std::uint8_t* Writer::begin(PacketList& out, std::uint32_t timestamp) {
  std::uint8_t* p = out.add().data();
  std::size_t ext = extension_size(config_);
  p[0] = ext ? 0x90 : 0x80;
  p[1] = config_.payload_type & 0x7f;
  put16(p + 2, sequence_);
  put32(p + 4, timestamp);
  put32(p + 8, config_.ssrc);
  if (ext) {
    std::uint8_t* e = p + kHeaderSize;
    put16(e, 0xBEDE);
    put16(e + 2, static_cast<std::uint16_t>((ext - 4) / 4));
    std::memset(e + 4, 0, ext - 4);
    e[4] = static_cast<std::uint8_t>(config_.mid_extension_id << 4 | (config_.mid.size() - 1));
    std::memcpy(e + 5, config_.mid.data(), config_.mid.size());
  }
  return p + header_size_;
}

void Writer::end(PacketList& out, std::size_t payload, bool marker) {
  std::size_t i = out.size() - 1;
  std::uint8_t* p = out.slot(i).data();
  if (marker) p[1] |= 0x80;
  out.set_length(i, header_size_ + payload);
  ++sequence_;
}

void Writer::write(PacketList& out, const PacketList& payloads, std::uint32_t timestamp) {
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto payload = payloads.packet(i);
    std::memcpy(begin(out, timestamp), payload.data(), payload.size());
    end(out, payload.size(), i + 1 == payloads.size());
  }
}

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> s) {
  std::vector<std::span<const std::uint8_t>> units;
  const std::size_t n = s.size();
  // Offsets just past each start code.
  std::size_t i = 0;
  std::size_t start = n;  // no unit open yet
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start < n) {
        std::size_t end = i;
        // A 4-byte start code's leading zero belongs to the code, as do trailing zeros.
        while (end > start && s[end - 1] == 0) --end;
        if (end > start) units.push_back(s.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) {
    std::size_t end = n;
    while (end > start && s[end - 1] == 0) --end;
    if (end > start) units.push_back(s.subspan(start, end - start));
  }
  return units;
}

bool parse(std::span<const std::uint8_t> p, Parsed& out) {
  if (p.size() < kHeaderSize || (p[0] >> 6) != 2) return false;
  std::size_t cc = p[0] & 0x0f;
  std::size_t off = kHeaderSize + 4 * cc;
  if (off > p.size()) return false;
  if (p[0] & 0x10) {
    if (off + 4 > p.size()) return false;
    std::size_t words = static_cast<std::size_t>(p[off + 2]) << 8 | p[off + 3];
    off += 4 + 4 * words;
    if (off > p.size()) return false;
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    std::size_t pad = p[end - 1];
    if (pad == 0 || pad > end - off) return false;
    end -= pad;
  }
  out.marker = p[1] & 0x80;
  out.payload_type = p[1] & 0x7f;
  out.sequence = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  out.timestamp = static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16 |
                  static_cast<std::uint32_t>(p[6]) << 8 | p[7];
  out.ssrc = static_cast<std::uint32_t>(p[8]) << 24 | static_cast<std::uint32_t>(p[9]) << 16 |
             static_cast<std::uint32_t>(p[10]) << 8 | p[11];
  out.payload = p.subspan(off, end - off);
  return true;
}

namespace detail {

namespace {

// The walk over one access unit: `begin()` gives where the next packet's payload goes,
// `end(length, marker)` closes it.
template <class Begin, class End>
void walk_units(std::size_t room, std::span<const Unit> units, const NalFormat& f, Begin begin, End end) {
  for (std::size_t i = 0; i < units.size();) {
    const Unit u = units[i];
    const bool last_unit = i + 1 == units.size();
    if (u.size() > room) {
      const Unit body = u.subspan(f.unit_header);
      const std::size_t share = room - f.fragment_header;
      const std::size_t pieces = (body.size() + share - 1) / share;
      const std::size_t each = (body.size() + pieces - 1) / pieces;
      for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t off = k * each;
        const std::size_t len = std::min(each, body.size() - off);
        const bool last = k + 1 == pieces;
        std::uint8_t* p = begin();
        f.fragment(u, k == 0, last, p);
        std::memcpy(p + f.fragment_header, body.data() + off, len);
        end(f.fragment_header + len, last && last_unit);
      }
      ++i;
      continue;
    }
    std::size_t j = i, size = f.aggregate_header;
    while (j < units.size() && size + 2 + units[j].size() <= room) size += 2 + units[j++].size();
    std::uint8_t* p = begin();
    if (j - i < 2) {
      std::memcpy(p, u.data(), u.size());
      end(u.size(), last_unit);
      ++i;
      continue;
    }
    f.aggregate(units.subspan(i, j - i), p);
    std::size_t off = f.aggregate_header;
    for (std::size_t k = i; k < j; ++k) {
      const Unit v = units[k];
      p[off] = static_cast<std::uint8_t>(v.size() >> 8);
      p[off + 1] = static_cast<std::uint8_t>(v.size());
      std::memcpy(p + off + 2, v.data(), v.size());
      off += 2 + v.size();
    }
    end(off, j == units.size());
    i = j;
  }
}

}  // namespace

void packetize_units(Writer& writer, PacketList& out, std::span<const Unit> units, std::uint32_t timestamp,
                     const NalFormat& f) {
  walk_units(
      writer.max_payload(), units, f, [&] { return writer.begin(out, timestamp); },
      [&](std::size_t length, bool marker) { writer.end(out, length, marker); });
}

void cut_units(std::size_t room, PacketList& out, std::span<const Unit> units, const NalFormat& f) {
  walk_units(
      room, units, f, [&] { return out.add().data(); },
      [&](std::size_t length, bool) { out.set_length(out.size() - 1, length); });
}

}  // namespace detail

}  // namespace transport::rtc::rtp
