#include "transport/turn/wire.h"

#include <openssl/crypto.h>

#include <cstring>

#include "transport/turn/md5.h"

namespace transport::turn::wire {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t(3); }

}  // namespace

std::array<std::uint8_t, 16> long_term_key(ByteView username, ByteView realm, ByteView credential) {
  Bytes input;
  input.reserve(username.size() + realm.size() + credential.size() + 2);
  input.insert(input.end(), username.begin(), username.end());
  input.push_back(':');
  input.insert(input.end(), realm.begin(), realm.end());
  input.push_back(':');
  input.insert(input.end(), credential.begin(), credential.end());
  auto key = md5::digest(input);
  // The input holds the credential in the clear.
  OPENSSL_cleanse(input.data(), input.size());
  return key;
}

Bytes channel_data(std::uint16_t number, ByteView payload) {
  Bytes out(4 + payload.size());
  put16(&out[0], number);
  put16(&out[2], std::uint16_t(payload.size()));
  if (!payload.empty()) std::memcpy(&out[4], payload.data(), payload.size());
  return out;
}

bool looks_like_channel_data(ByteView d) { return !d.empty() && (d[0] >> 4) == 4; }

std::optional<ChannelData> parse_channel_data(ByteView d) {
  if (d.size() < 4 || !looks_like_channel_data(d)) return std::nullopt;
  const std::size_t len = be16(&d[2]);
  if (4 + len > d.size() || d.size() > padded(4 + len)) return std::nullopt;
  return ChannelData{be16(&d[0]), d.subspan(4, len)};
}

}  // namespace transport::turn::wire
