#include "transport/rtc/stun_ice.h"

#include <openssl/crypto.h>

#include <cstring>

#include "transport/turn/wire.h"

namespace transport::rtc::stun {
namespace {

constexpr std::uint32_t kCookie = 0x2112A442;

enum Attr : std::uint16_t {
  kUsername = 0x0006,
  kIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kXorMapped = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kFingerprint = 0x8028,
  kControlled = 0x8029,
  kControlling = 0x802A,
};

std::uint16_t rd16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t rd32(const std::uint8_t* p) { return std::uint32_t(rd16(p)) << 16 | rd16(p + 2); }
std::uint64_t rd64(const std::uint8_t* p) { return std::uint64_t(rd32(p)) << 32 | rd32(p + 4); }

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, std::uint16_t(v >> 16));
  put16(b, std::uint16_t(v));
}
void set16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}

void attribute(std::vector<std::uint8_t>& b, std::uint16_t type, const void* value, std::size_t len) {
  put16(b, type);
  put16(b, std::uint16_t(len));
  auto* v = static_cast<const std::uint8_t*>(value);
  b.insert(b.end(), v, v + len);
  while (b.size() % 4) b.push_back(0);
}

// FINGERPRINT and the short-term MESSAGE-INTEGRITY use the same primitives as the relay's
// messages.
std::uint32_t fingerprint(const std::uint8_t* p, std::size_t n) {
  return turn::wire::fingerprint_of(std::span<const std::uint8_t>(p, n));
}

std::array<std::uint8_t, 20> hmac(const std::uint8_t* header, const std::uint8_t* rest, std::size_t rest_len,
                                  std::string_view key) {
  return turn::wire::hmac_sha1(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                               {std::span(header, 20), std::span(rest, rest_len)});
}

std::uint16_t type_of(std::uint16_t method, Class c) {
  std::uint16_t cbits = c == Class::Request ? 0 : c == Class::Indication ? 0x0010 : c == Class::Success ? 0x0100 : 0x0110;
  return std::uint16_t((method & 0x000F) | (method & 0x0070) << 1 | (method & 0x0F80) << 2) | cbits;
}

void xor_address(std::vector<std::uint8_t>& b, const Addr& a, const TxId& txid) {
  std::uint8_t v[20] = {};
  v[1] = a.v6 ? 0x02 : 0x01;
  std::uint16_t port = a.port ^ std::uint16_t(kCookie >> 16);
  v[2] = std::uint8_t(port >> 8);
  v[3] = std::uint8_t(port);
  std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask + 4, txid.data(), 12);
  int n = a.v6 ? 16 : 4;
  for (int i = 0; i < n; ++i) v[4 + i] = a.ip[i] ^ mask[i];
  attribute(b, kXorMapped, v, 4 + n);
}

std::optional<Addr> read_xor_address(const std::uint8_t* v, std::size_t len, const std::uint8_t* header) {
  if (len < 8) return std::nullopt;
  Addr a;
  if (v[1] == 0x01 && len == 8) {
  } else if (v[1] == 0x02 && len == 20) {
    a.v6 = true;
  } else {
    return std::nullopt;
  }
  a.port = rd16(v + 2) ^ std::uint16_t(kCookie >> 16);
  for (int i = 0; i < (a.v6 ? 16 : 4); ++i) a.ip[i] = v[4 + i] ^ header[4 + i];
  return a;
}

}  // namespace

bool looks_like_stun(std::span<const std::uint8_t> b) {
  return b.size() >= 20 && b[0] < 4 && rd32(b.data() + 4) == kCookie;
}

std::optional<Message> parse(std::span<const std::uint8_t> b) {
  if (!looks_like_stun(b)) return std::nullopt;
  std::size_t len = rd16(b.data() + 2);
  if (len % 4 != 0 || len + 20 != b.size()) return std::nullopt;
  Message m;
  std::uint16_t type = rd16(b.data());
  m.method = std::uint16_t((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
  std::uint16_t c = type & 0x0110;
  m.cls = c == 0 ? Class::Request : c == 0x0010 ? Class::Indication : c == 0x0100 ? Class::Success : Class::Error;
  std::memcpy(m.txid.data(), b.data() + 8, 12);
  std::size_t at = 20;
  bool after_integrity = false;
  while (at < b.size()) {
    if (at + 4 > b.size()) return std::nullopt;
    std::uint16_t t = rd16(b.data() + at);
    std::size_t l = rd16(b.data() + at + 2);
    const std::uint8_t* v = b.data() + at + 4;
    if (at + 4 + l > b.size()) return std::nullopt;
    std::size_t next = at + 4 + ((l + 3) & ~std::size_t(3));
    if (t == kFingerprint) {
      if (l != 4 || next != b.size()) return std::nullopt;
      if (fingerprint(b.data(), at) != rd32(v)) return std::nullopt;
      m.has_fingerprint = true;
    } else if (after_integrity) {
      // Only FINGERPRINT may follow MESSAGE-INTEGRITY; anything else is unprotected.
    } else if (t == kIntegrity) {
      if (l != 20) return std::nullopt;
      m.has_integrity = true;
      m.integrity_offset = at;
      after_integrity = true;
    } else if (t == kUsername) {
      m.username = std::string(reinterpret_cast<const char*>(v), l);
    } else if (t == kPriority && l == 4) {
      m.priority = rd32(v);
    } else if (t == kUseCandidate) {
      m.use_candidate = true;
    } else if (t == kControlling && l == 8) {
      m.ice_controlling = rd64(v);
    } else if (t == kControlled && l == 8) {
      m.ice_controlled = rd64(v);
    } else if (t == kXorMapped) {
      m.xor_mapped = read_xor_address(v, l, b.data());
    } else if (t == kErrorCode && l >= 4) {
      m.error_code = std::uint16_t((v[2] & 0x7) * 100 + v[3]);
    }
    at = next;
  }
  return m;
}

bool integrity_ok(std::span<const std::uint8_t> b, const Message& m, std::string_view password) {
  if (!m.has_integrity || m.integrity_offset + 24 > b.size()) return false;
  std::uint8_t header[20];
  std::memcpy(header, b.data(), 20);
  std::uint16_t l = std::uint16_t(m.integrity_offset - 20 + 24);
  header[2] = std::uint8_t(l >> 8);
  header[3] = std::uint8_t(l);
  auto mac = hmac(header, b.data() + 20, m.integrity_offset - 20, password);
  return CRYPTO_memcmp(mac.data(), b.data() + m.integrity_offset + 4, 20) == 0;
}

std::vector<std::uint8_t> build(const Message& m, std::string_view password) {
  std::vector<std::uint8_t> b;
  b.reserve(128);
  put16(b, type_of(m.method, m.cls));
  put16(b, 0);
  put32(b, kCookie);
  b.insert(b.end(), m.txid.begin(), m.txid.end());
  if (m.username) attribute(b, kUsername, m.username->data(), m.username->size());
  if (m.error_code) {
    std::uint8_t v[4] = {0, 0, std::uint8_t(*m.error_code / 100), std::uint8_t(*m.error_code % 100)};
    attribute(b, kErrorCode, v, 4);
  }
  if (m.xor_mapped) xor_address(b, *m.xor_mapped, m.txid);
  if (m.priority) {
    std::uint8_t v[4] = {std::uint8_t(*m.priority >> 24), std::uint8_t(*m.priority >> 16), std::uint8_t(*m.priority >> 8),
                         std::uint8_t(*m.priority)};
    attribute(b, kPriority, v, 4);
  }
  if (m.use_candidate) attribute(b, kUseCandidate, nullptr, 0);
  auto tie = [&](std::uint16_t type, std::uint64_t t) {
    std::uint8_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = std::uint8_t(t >> (56 - 8 * i));
    attribute(b, type, v, 8);
  };
  if (m.ice_controlling) tie(kControlling, *m.ice_controlling);
  if (m.ice_controlled) tie(kControlled, *m.ice_controlled);
  if (!password.empty()) {
    set16(b, 2, std::uint16_t(b.size() - 20 + 24));
    auto mac = hmac(b.data(), b.data() + 20, b.size() - 20, password);
    attribute(b, kIntegrity, mac.data(), mac.size());
  }
  set16(b, 2, std::uint16_t(b.size() - 20 + 8));
  std::uint32_t fp = fingerprint(b.data(), b.size());
  std::uint8_t v[4] = {std::uint8_t(fp >> 24), std::uint8_t(fp >> 16), std::uint8_t(fp >> 8), std::uint8_t(fp)};
  attribute(b, kFingerprint, v, 4);
  return b;
}

}  // namespace transport::rtc::stun
