// Signed tokens: the claims segment alone, the whole check of the input as a token, and,
// when the input is "header.claims", the same signed with the key the set holds, so the
// claim checks behind the signature are reached too.
#include <sodium.h>

#include "bundle/token.h"
#include "common/base64.h"
#include "common/clock.h"
#include "testing/fuzz/fuzz.h"

namespace {

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  bundle::Keyset keys;
  Signer() {
    if (sodium_init() < 0) fuzz::fail("sodium_init");
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (auto& b : seed) b = 7;
    crypto_sign_seed_keypair(pk, sk, seed);
    std::vector<bundle::JwtKey> k{{"k1", "EdDSA", common::base64::encode_url(std::span<const std::uint8_t>(pk, 32))}};
    auto s = bundle::Keyset::from_keys(k);
    if (!s) fuzz::fail("fixed key set refused");
    keys = std::move(*s);
  }
  std::string sign(std::string_view signing) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), sk);
    return std::string(signing) + "." + common::base64::encode_url(std::span<const std::uint8_t>(sig, 64));
  }
};

void verify(const bundle::Keyset& keys, std::string_view token) {
  common::clock::ManualClock clock;
  bundle::TokenClock token_clock(1700000000, clock);
  bundle::JtiSet seen;
  bundle::Expected expected{bundle::kAudienceHost, "site_a", "mac-01", std::string_view("sess-1"),
                            std::string_view("sha-256 AB:CD")};
  auto first = keys.verify(token, expected, token_clock, seen);
  if (first) fuzz::check(!keys.verify(token, expected, token_clock, seen).ok(), "a token id was accepted twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  std::string_view text = fuzz::text(data, size);
  (void)bundle::decode_segment(text);
  verify(signer.keys, text);
  auto dot = text.find('.');
  if (dot != std::string_view::npos && text.find('.', dot + 1) == std::string_view::npos)
    verify(signer.keys, signer.sign(text));
  return 0;
}
