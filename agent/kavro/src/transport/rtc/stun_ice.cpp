#include "transport/rtc/stun_ice.h"

namespace transport::rtc::stun {
namespace {

namespace wire = ::transport::stun;
namespace attr = ::transport::stun::attr;

wire::ByteView key_of(std::string_view password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

}  // namespace

bool looks_like_stun(std::span<const std::uint8_t> b) {
  return b.size() >= wire::kHeaderSize && b[0] < 4 &&
         (std::uint32_t(b[4]) << 24 | std::uint32_t(b[5]) << 16 | std::uint32_t(b[6]) << 8 | b[7]) == wire::kMagicCookie;
}

std::optional<Message> parse(std::span<const std::uint8_t> b) {
  if (!looks_like_stun(b)) return std::nullopt;
  const auto w = wire::parse(b);
  if (!w) return std::nullopt;
  Message m;
  m.method = w->method_code;
  m.cls = w->cls;
  m.txid = w->transaction_id;
  // Only FINGERPRINT may follow MESSAGE-INTEGRITY; the reader ignores anything else there.
  if (const auto u = w->find(attr::Username)) m.username = std::string(reinterpret_cast<const char*>(u->data()), u->size());
  m.priority = w->u32(attr::Priority);
  m.use_candidate = w->has(attr::UseCandidate);
  m.ice_controlling = w->u64(attr::IceControlling);
  m.ice_controlled = w->u64(attr::IceControlled);
  m.xor_mapped = w->xor_address(attr::XorMappedAddress);
  m.error_code = w->error_code();
  m.has_integrity = w->integrity_at.has_value();
  m.integrity_offset = w->integrity_at.value_or(0);
  m.has_fingerprint = w->has_fingerprint;
  return m;
}

bool integrity_ok(std::span<const std::uint8_t> b, const Message& m, std::string_view password) {
  if (!m.has_integrity || m.integrity_offset + 24 > b.size()) return false;
  wire::Message w;
  w.bytes = b;
  w.integrity_at = m.integrity_offset;
  return w.integrity_ok(key_of(password));
}

std::vector<std::uint8_t> build(const Message& m, std::string_view password) {
  wire::Builder b(wire::message_type(m.method, m.cls), m.txid);
  if (m.username) b.attribute(attr::Username, std::string_view(*m.username));
  if (m.error_code) b.error_code(*m.error_code);
  if (m.xor_mapped) b.xor_address(attr::XorMappedAddress, *m.xor_mapped);
  if (m.priority) b.attribute_u32(attr::Priority, *m.priority);
  if (m.use_candidate) b.attribute(attr::UseCandidate, wire::ByteView());
  if (m.ice_controlling) b.attribute_u64(attr::IceControlling, *m.ice_controlling);
  if (m.ice_controlled) b.attribute_u64(attr::IceControlled, *m.ice_controlled);
  if (!password.empty()) b.message_integrity(key_of(password));
  b.fingerprint();
  return std::move(b).take();
}

}  // namespace transport::rtc::stun
