#include "transport/stun/message.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <zlib.h>

#include <cstring>


namespace transport::stun {
namespace {

struct MethodRow {
  Method method;
  std::string_view name;
};
constexpr std::array<MethodRow, 7> kMethods{{
    {Method::Binding, "Binding"},
    {Method::Allocate, "Allocate"},
    {Method::Refresh, "Refresh"},
    {Method::Send, "Send"},
    {Method::Data, "Data"},
    {Method::CreatePermission, "CreatePermission"},
    {Method::ChannelBind, "ChannelBind"},
}};

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t(3); }

constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;

}  // namespace

std::optional<Method> method_from_code(std::uint16_t code) {
  for (const auto& row : kMethods) {
    if (static_cast<std::uint16_t>(row.method) == code) return row.method;
  }
  return std::nullopt;
}

std::string_view method_name(Method m) {
  for (const auto& row : kMethods) {
    if (row.method == m) return row.name;
  }
  return "?";
}

std::uint16_t message_type(std::uint16_t m, Class cls) {
  const auto c = static_cast<std::uint16_t>(cls);
  return std::uint16_t((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                       ((c & 2) << 7));
}

TransactionId random_transaction_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), int(id.size())) == 1) return id;
  // OpenSSL's generator only fails when the system source does; ask it directly once more.
  std::size_t got = 0;
  while (got < id.size()) {
    const ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  return id;
}

std::optional<Hmac> hmac_sha1(ByteView key, std::initializer_list<ByteView> slices) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  Hmac out{};
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr) return std::nullopt;
  char digest_name[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0), OSSL_PARAM_END};
  static const std::uint8_t empty = 0;
  bool ok = EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1;
  for (const auto& s : slices) {
    if (ok && !s.empty()) ok = EVP_MAC_update(ctx, s.data(), s.size()) == 1;
  }
  std::size_t len = 0;
  if (ok) ok = EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::uint32_t fingerprint_of(ByteView bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, bytes.data() + done, chunk);
    done += chunk;
  }
  return std::uint32_t(crc) ^ kFingerprintXor;
}

std::array<std::uint8_t, 8> xor_address_v4(const Addr& ep) {
  std::array<std::uint8_t, 8> v{};
  v[1] = kFamilyV4;
  put16(&v[2], std::uint16_t(ep.port ^ (kMagicCookie >> 16)));
  put32(&v[4], be32(ep.ip.data()) ^ kMagicCookie);
  return v;
}

Bytes xor_address(const Addr& ep, const TransactionId& id) {
  if (!ep.v6) {
    const auto v4 = xor_address_v4(ep);
    return Bytes(v4.begin(), v4.end());
  }
  Bytes v(20, 0);
  v[1] = kFamilyV6;
  put16(&v[2], std::uint16_t(ep.port ^ (kMagicCookie >> 16)));
  std::array<std::uint8_t, 16> mask{};
  put32(mask.data(), kMagicCookie);
  std::memcpy(mask.data() + 4, id.data(), id.size());
  for (std::size_t i = 0; i < 16; ++i) v[4 + i] = ep.ip[i] ^ mask[i];
  return v;
}

Builder::Builder(std::uint16_t type, const TransactionId& id) {
  buf_.reserve(128);
  buf_.resize(kHeaderSize);
  put16(&buf_[0], type);
  put16(&buf_[2], 0);
  put32(&buf_[4], kMagicCookie);
  std::memcpy(&buf_[8], id.data(), id.size());
}

void Builder::set_length(std::size_t body) { put16(&buf_[2], std::uint16_t(body)); }

TransactionId Builder::transaction_id() const {
  TransactionId id{};
  std::memcpy(id.data(), &buf_[8], id.size());
  return id;
}

Builder& Builder::attribute(std::uint16_t type, ByteView value) {
  const std::size_t at = buf_.size();
  buf_.resize(at + 4 + padded(value.size()), 0);
  put16(&buf_[at], type);
  put16(&buf_[at + 2], std::uint16_t(value.size()));
  if (!value.empty()) std::memcpy(&buf_[at + 4], value.data(), value.size());
  set_length(buf_.size() - kHeaderSize);
  return *this;
}

Builder& Builder::attribute(std::uint16_t type, std::string_view value) {
  return attribute(type, ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Builder& Builder::attribute_u32(std::uint16_t type, std::uint32_t value) {
  std::array<std::uint8_t, 4> v{};
  put32(v.data(), value);
  return attribute(type, v);
}

Builder& Builder::attribute_u64(std::uint16_t type, std::uint64_t value) {
  std::array<std::uint8_t, 8> v{};
  put32(v.data(), std::uint32_t(value >> 32));
  put32(v.data() + 4, std::uint32_t(value));
  return attribute(type, v);
}

Builder& Builder::xor_address_v4(std::uint16_t type, const Addr& ep) {
  return attribute(type, stun::xor_address_v4(ep));
}

Builder& Builder::xor_address(std::uint16_t type, const Addr& ep) {
  return attribute(type, stun::xor_address(ep, transaction_id()));
}

Builder& Builder::error_code(std::uint16_t code, std::string_view reason) {
  Bytes v(4 + reason.size(), 0);
  v[2] = std::uint8_t((code / 100) & 0x07);
  v[3] = std::uint8_t(code % 100);
  if (!reason.empty()) std::memcpy(v.data() + 4, reason.data(), reason.size());
  return attribute(attr::ErrorCode, v);
}

Builder& Builder::message_integrity(ByteView key) {
  set_length(buf_.size() - kHeaderSize + 24);
  const auto mac = hmac_sha1(key, {ByteView(buf_)});
  if (!mac) {
    // Left unsigned: the other side refuses the message as it would a wrong key.
    set_length(buf_.size() - kHeaderSize);
    return *this;
  }
  return attribute(attr::MessageIntegrity, *mac);
}

Builder& Builder::fingerprint() {
  set_length(buf_.size() - kHeaderSize + 8);
  return attribute_u32(attr::Fingerprint, fingerprint_of(buf_));
}

std::optional<Message> parse(ByteView d) {
  if (d.size() < kHeaderSize) return std::nullopt;
  const std::uint16_t type = be16(&d[0]);
  const std::uint16_t length = be16(&d[2]);
  if ((type & 0xC000) != 0 || std::size_t(length) + kHeaderSize != d.size() || length % 4 != 0 ||
      be32(&d[4]) != kMagicCookie) {
    return std::nullopt;
  }
  Message m;
  m.bytes = d;
  m.type = type;
  m.method_code = std::uint16_t((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transaction_id.data(), &d[8], m.transaction_id.size());
  std::size_t at = kHeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return std::nullopt;
    const std::uint16_t at_type = be16(&d[at]);
    const std::size_t len = be16(&d[at + 2]);
    if (d.size() - at - 4 < len) return std::nullopt;
    if (at_type == attr::MessageIntegrity && !m.integrity_at) {
      if (len != 20) return std::nullopt;
      m.integrity_at = at;
    } else if (at_type == attr::Fingerprint) {
      if (len != 4 || at + 8 != d.size()) return std::nullopt;
      if (be32(&d[at + 4]) != fingerprint_of(d.first(at))) return std::nullopt;
      m.has_fingerprint = true;
    }
    at += 4 + padded(len);
  }
  return m;
}

std::optional<ByteView> Message::find(std::uint16_t type) const {
  const std::size_t end = integrity_at.value_or(bytes.size());
  std::size_t at = kHeaderSize;
  while (at + 4 <= end) {
    const std::size_t len = be16(&bytes[at + 2]);
    if (be16(&bytes[at]) == type) return bytes.subspan(at + 4, len);
    at += 4 + padded(len);
  }
  return std::nullopt;
}

std::optional<Addr> Message::xor_address_v4(std::uint16_t type) const {
  const auto v = find(type);
  if (!v || v->size() != 8 || (*v)[1] != kFamilyV4) return std::nullopt;
  Addr ep;
  ep.port = std::uint16_t(be16(&(*v)[2]) ^ (kMagicCookie >> 16));
  put32(ep.ip.data(), be32(&(*v)[4]) ^ kMagicCookie);
  return ep;
}

std::optional<Addr> Message::address_v4(std::uint16_t type) const {
  const auto v = find(type);
  if (!v || v->size() != 8 || (*v)[1] != kFamilyV4) return std::nullopt;
  return Addr{false, {(*v)[4], (*v)[5], (*v)[6], (*v)[7]}, be16(&(*v)[2])};
}

std::optional<Addr> Message::xor_address(std::uint16_t type) const {
  const auto v = find(type);
  if (!v) return std::nullopt;
  if (v->size() == 8 && (*v)[1] == kFamilyV4) return xor_address_v4(type);
  if (v->size() == 20 && (*v)[1] == kFamilyV6) {
    Addr ep;
    ep.v6 = true;
    ep.port = std::uint16_t(be16(&(*v)[2]) ^ (kMagicCookie >> 16));
    std::array<std::uint8_t, 16> mask{};
    put32(mask.data(), kMagicCookie);
    std::memcpy(mask.data() + 4, transaction_id.data(), transaction_id.size());
    for (std::size_t i = 0; i < 16; ++i) ep.ip[i] = (*v)[4 + i] ^ mask[i];
    return ep;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Message::u32(std::uint16_t type) const {
  const auto v = find(type);
  if (!v || v->size() != 4) return std::nullopt;
  return be32(v->data());
}

std::optional<std::uint64_t> Message::u64(std::uint16_t type) const {
  const auto v = find(type);
  if (!v || v->size() != 8) return std::nullopt;
  return std::uint64_t(be32(v->data())) << 32 | be32(v->data() + 4);
}

std::optional<std::uint16_t> Message::error_code() const {
  const auto v = find(attr::ErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  return std::uint16_t(((*v)[2] & 0x07) * 100 + (*v)[3]);
}

bool Message::integrity_ok(ByteView key) const {
  if (!integrity_at) return false;
  std::array<std::uint8_t, kHeaderSize> header{};
  std::memcpy(header.data(), bytes.data(), kHeaderSize);
  put16(&header[2], std::uint16_t(*integrity_at - kHeaderSize + 24));
  const auto mac = hmac_sha1(key, {ByteView(header), bytes.subspan(kHeaderSize, *integrity_at - kHeaderSize)});
  return mac && CRYPTO_memcmp(mac->data(), bytes.data() + *integrity_at + 4, mac->size()) == 0;
}

}  // namespace transport::stun
