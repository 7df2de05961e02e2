// Test material shared by the bundle, session and command-line tests: signing keys,
// tokens and valid bundles that single tests then change.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/json.h"

namespace fixture {

using common::json::Value;

inline std::string b64(std::string_view s) { return common::base64::encode_url(s); }

// An Ed25519 key pair made from a one-byte seed.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  explicit Signer(std::uint8_t seed_byte = 7) {
    if (sodium_init() < 0) abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (auto& b : seed) b = seed_byte;
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  std::string public_b64() const { return common::base64::encode_url(std::span<const std::uint8_t>(pk, 32)); }
  // Raw signature over `message`.
  std::string sign_raw(std::string_view message) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), 64);
  }
  // A compact token from a header and claims given as JSON text.
  std::string token(std::string_view header_json, std::string_view claims_json) const {
    std::string signing = b64(header_json) + "." + b64(claims_json);
    return signing + "." + b64(sign_raw(signing));
  }
};

// Replaces a member of an object, or appends it.
inline void put(Value& obj, const std::string& key, Value v) {
  for (auto& m : obj.as_object())
    if (m.first == key) {
      m.second = std::move(v);
      return;
    }
  obj.set(key, std::move(v));
}
inline void drop(Value& obj, const std::string& key) {
  auto& o = obj.as_object();
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it->first == key) {
      o.erase(it);
      return;
    }
}

inline const std::string kSessionKey = b64(std::string(32, '\x5a'));  // 43 characters

inline Value jwt_key(const Signer& s, std::string kid = "k1") {
  return Value::object().set("kid", kid).set("alg", "EdDSA").set("key", s.public_b64());
}

inline Value bundle_value(const Signer& s = Signer()) {
  Value b = Value::object();
  b.set("protocolVersion", 1)
      .set("agentVersion", "4.1.24")
      .set("sid", "sess-1")
      .set("site", "site_a")
      .set("machine", "mac-01")
      .set("now", 1700000000)
      .set("streamerEpoch", 3)
      .set("signalUrl", "wss://room.test/v1")
      .set("hostToken", "host.token.secret-HT")
      .set("jwtKeys", Value::array().push(jwt_key(s)))
      .set("sessionKey", kSessionKey)
      .set("iceServers", Value::array().push(Value::object()
                                                  .set("urls", Value::array().push("turn:203.0.113.5:3478"))
                                                  .set("username", "u")
                                                  .set("credential", "relay-secret-CR")))
      .set("enablement", Value::object()
                             .set("membersMayWatch", true)
                             .set("maxViewers", 2)
                             .set("leaseSeconds", 30)
                             .set("sessionCapSeconds", 3600))
      .set("indicator", "banner")
      .set("ctl", true);
  return b;
}

inline std::string bundle_text(const Signer& s = Signer()) { return common::json::write(bundle_value(s)); }

}  // namespace fixture
