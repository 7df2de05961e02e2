#include "transport/stun/binding.h"

#include <cstring>

#include "common/text.h"

namespace transport::stun {
namespace {

constexpr std::uint32_t kMaxSends = 7;
constexpr Duration kFirstInterval = std::chrono::milliseconds(500);
constexpr Duration kLastWait = std::chrono::seconds(8);
constexpr std::uint16_t kDefaultPort = 3478;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

}  // namespace

Binding::Binding(const Addr& server, Instant now)
    : Binding(server, now, random_transaction_id()) {}

Binding::Binding(const Addr& server, Instant now, const TransactionId& id)
    : server_(server), id_(id), interval_(kFirstInterval), next_send_(now) {}

PollResult Binding::poll(Instant now) {
  if (!next_send_ || now < *next_send_) return Idle{};
  if (sends_ >= kMaxSends) {
    next_send_.reset();
    return GaveUp{};
  }
  ++sends_;
  const Duration wait = sends_ == kMaxSends ? kLastWait : interval_;
  interval_ *= 2;
  next_send_ = now + wait;
  SendRequest req;
  const auto bytes = Builder(Method::Binding, Class::Request, id_).bytes();
  std::copy(bytes.begin(), bytes.end(), req.bytes.begin());
  return req;
}

Answer Binding::on_datagram(std::span<const std::uint8_t> d) {
  if (d.size() < 20) return NotAnswer{};
  const std::size_t length = be16(&d[2]);
  const std::uint32_t cookie = std::uint32_t(d[4]) << 24 | std::uint32_t(d[5]) << 16 | std::uint32_t(d[6]) << 8 | d[7];
  if (length % 4 != 0 || cookie != kMagicCookie || d.size() < 20 + length) return NotAnswer{};
  const std::uint16_t type = be16(&d[0]);
  if (type != 0x0101 && type != 0x0111) return NotAnswer{};

  // The probe reads answers on its own terms, not the general codec's: the first IPv4
  // mapping of each kind counts wherever it stands (IPv6 ones before it, MESSAGE-INTEGRITY or
  // FINGERPRINT around it), and only an attribute running past the message refuses it.
  std::optional<Addr> mapped;
  std::optional<Addr> xor_mapped;
  if (type == 0x0101 && length >= 4) {
    const auto body = d.subspan(20, length);
    for (std::size_t at = 0; body.size() - at >= 4;) {
      const std::uint16_t kind = be16(&body[at]);
      const std::size_t len = be16(&body[at + 2]);
      if (body.size() - at - 4 < len) return NotAnswer{};
      const std::uint8_t* v = &body[at + 4];
      if (len == 8 && v[1] == 0x01) {
        if (kind == attr::MappedAddress && !mapped) {
          mapped = Addr{false, {v[4], v[5], v[6], v[7]}, be16(&v[2])};
        } else if (kind == attr::XorMappedAddress && !xor_mapped) {
          const std::uint8_t c[4] = {0x21, 0x12, 0xA4, 0x42};  // the magic cookie's bytes
          xor_mapped = Addr{false,
                            {std::uint8_t(v[4] ^ c[0]), std::uint8_t(v[5] ^ c[1]), std::uint8_t(v[6] ^ c[2]),
                             std::uint8_t(v[7] ^ c[3])},
                            std::uint16_t(be16(&v[2]) ^ 0x2112)};
        }
      }
      at += 4 + ((len + 3) & ~std::size_t{3});
      if (at > body.size()) break;
    }
  }
  if (std::memcmp(&d[8], id_.data(), id_.size()) != 0) return NotAnswer{};
  if (answered_) return Repeated{};
  answered_ = true;
  next_send_.reset();
  if (xor_mapped) return Mapped{*xor_mapped};
  if (mapped) return Mapped{*mapped};
  return NoMapping{};
}

std::optional<HostPort> host_port(std::string_view text) {
  HostPort out;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(text);
    out.port = kDefaultPort;
  } else {
    const auto port = port_number(text.substr(colon + 1));
    if (!port) return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    out.port = *port;
  }
  if (out.host.empty() || out.host.find_first_of("[:") != std::string::npos) return std::nullopt;
  return out;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return std::uint16_t(value);
}

std::optional<HostPort> server_host_port(std::string_view url) {
  if (url.size() < 5 || common::ascii_lower(url.substr(0, 5)) != "stun:") return std::nullopt;
  std::string_view rest = url.substr(5);
  rest = rest.substr(0, rest.find('?'));
  return host_port(rest);
}

}  // namespace transport::stun
