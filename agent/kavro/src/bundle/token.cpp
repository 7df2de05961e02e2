#include "bundle/token.h"

#include <limits>

#include "bundle/ed25519.h"
#include "bundle/keys.h"
#include "common/base64.h"
#include "common/json.h"

#include <openssl/crypto.h>

namespace bundle {

using common::err;
using common::json::Fields;

const char* to_string(TokenError e) {
  static const char* const kTexts[] = {
      "malformed",      "unknown_kid", "bad_alg",          "bad_signature",    "iss_mismatch",
      "aud_mismatch",   "role_not_permitted", "expired",   "lifetime_too_long", "fp_missing",
      "fp_mismatch",    "site_mismatch", "machine_mismatch", "sid_mismatch",   "jti_replayed",
  };
  auto i = static_cast<std::size_t>(e);
  return i < std::size(kTexts) ? kTexts[i] : "malformed";
}

const char* to_string(Role r) {
  switch (r) {
    case Role::Viewer: return "viewer";
    case Role::Host: return "host";
    case Role::Doorbell: return "doorbell";
  }
  return "viewer";
}

std::int64_t TokenClock::now() const {
  auto elapsed = clock_->now().since(anchor_);
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::int64_t out;
  if (__builtin_add_overflow(issuer_now_, secs, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

bool role_permitted(Role role, std::string_view audience) {
  if (role == Role::Viewer) return audience == kAudienceHost;
  return audience == kAudienceSignal;
}

namespace {

std::optional<Role> role_of(std::string_view s) {
  if (s == "viewer") return Role::Viewer;
  if (s == "host") return Role::Host;
  if (s == "doorbell") return Role::Doorbell;
  return std::nullopt;
}

std::optional<common::json::Value> read_segment(std::string_view segment) {
  auto bytes = common::base64::decode_url(segment);
  if (!bytes) return std::nullopt;
  auto v = common::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!v) return std::nullopt;
  return std::move(v.value());
}

std::optional<JwtHeader> decode_header(std::string_view segment) {
  auto v = read_segment(segment);
  if (!v) return std::nullopt;
  Fields f(*v);
  f.allow_unknown();
  auto alg = f.string("alg");
  auto kid = f.string("kid", false);
  if (!f.finish()) return std::nullopt;
  JwtHeader h{*alg, std::nullopt};
  if (kid) h.kid = *kid;
  return h;
}

// Constant-time over the common length; the lengths themselves are not secret.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

common::Result<Claims, TokenError> decode_segment(std::string_view segment) {
  auto v = read_segment(segment);
  if (!v) return err(TokenError::Malformed);
  Fields f(*v);
  auto iss = f.string("iss");
  auto aud = f.string("aud");
  auto role = f.string("role");
  auto uid = f.string("uid", false);
  auto site = f.string("site");
  auto machine = f.string("machine");
  auto sid = f.string("sid", false);
  auto viewer = f.string("viewer", false);
  auto ctl = f.boolean("ctl", false);
  auto fp = f.string("fp", false);
  auto iat = f.i64("iat");
  auto exp = f.i64("exp", false);
  auto jti = f.string("jti");
  if (!f.finish()) return err(TokenError::Malformed);
  auto r = role_of(*role);
  if (!r) return err(TokenError::Malformed);
  Claims c;
  c.iss = *iss;
  c.aud = *aud;
  c.role = *r;
  if (uid) c.uid = *uid;
  c.site = *site;
  c.machine = *machine;
  if (sid) c.sid = *sid;
  if (viewer) c.viewer = *viewer;
  c.ctl = ctl;
  if (fp) c.fp = *fp;
  c.iat = *iat;
  c.exp = exp;
  c.jti = *jti;
  return c;
}

common::Result<Keyset, BundleError> Keyset::from_bundle(const Bundle& bundle) { return from_keys(bundle.jwt_keys); }

common::Result<Keyset, BundleError> Keyset::from_keys(const std::vector<JwtKey>& keys) {
  for (const auto& k : keys)
    if (k.alg != "EdDSA") return err(BundleError::Invalid);
  Keyset set;
  for (const auto& k : keys) {
    Entry e{k.kid, {}};
    auto n = common::base64::decode_url_into(k.key, e.key);
    if (!n || *n != 32) return err(BundleError::Invalid);
    if (!ed25519::is_point(e.key)) return err(BundleError::Invalid);
    set.entries_.push_back(std::move(e));
  }
  return set;
}

common::Result<Claims, TokenError> Keyset::verify(std::string_view token, const Expected& expected,
                                                  const TokenClock& clock, JtiSet& seen) const {
  // 1. Exactly three pieces.
  std::size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return err(TokenError::Malformed);
  std::size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return err(TokenError::Malformed);
  std::string_view header_piece = token.substr(0, d1);
  std::string_view payload_piece = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view signature_piece = token.substr(d2 + 1);

  // 2-4. Header, key, algorithm.
  auto header = decode_header(header_piece);
  if (!header) return err(TokenError::Malformed);
  const Entry* entry = nullptr;
  if (header->kid)
    for (const auto& e : entries_)
      if (e.kid == *header->kid) {
        entry = &e;
        break;
      }
  if (!entry) return err(TokenError::UnknownKid);
  if (header->alg != "EdDSA") return err(TokenError::BadAlg);

  // 5-6. Signature over "header.payload".
  std::array<std::uint8_t, 64> sig{};
  auto n = common::base64::decode_url_into(signature_piece, sig);
  if (!n || *n != 64) return err(TokenError::Malformed);
  std::string_view signed_part = token.substr(0, d2);
  if (!ed25519::verify(entry->key,
                       {reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size()}, sig))
    return err(TokenError::BadSignature);

  // 7-10. Claims, issuer, audience, role.
  auto decoded = decode_segment(payload_piece);
  if (!decoded) return err(decoded.error());
  Claims& c = decoded.value();
  if (c.iss != kIssuer) return err(TokenError::IssMismatch);
  if (c.aud != expected.audience) return err(TokenError::AudMismatch);
  if (!role_permitted(c.role, c.aud)) return err(TokenError::RoleNotPermitted);

  // 11-12. Time: no leeway; the lifetime limit depends on the role.
  if (!c.exp || *c.exp <= clock.now()) return err(TokenError::Expired);
  std::int64_t limit = c.role == Role::Viewer ? 60 : 300;
  if (saturating_sub(*c.exp, c.iat) > limit) return err(TokenError::LifetimeTooLong);

  // 13. Fingerprint binding of viewer tokens.
  if (c.role == Role::Viewer) {
    auto fp = c.fp ? canonical_fingerprint(*c.fp) : std::nullopt;
    if (!fp) return err(TokenError::FpMissing);
    auto want = expected.fingerprint ? canonical_fingerprint(*expected.fingerprint) : std::nullopt;
    if (!want || !same_bytes(*fp, *want)) return err(TokenError::FpMismatch);
  }

  // 14-16. This session.
  if (!is_identifier(c.site) || c.site != expected.site) return err(TokenError::SiteMismatch);
  if (!is_identifier(c.machine) || c.machine != expected.machine) return err(TokenError::MachineMismatch);
  if (!c.sid) {
    if (c.role != Role::Doorbell) return err(TokenError::SidMismatch);
  } else if (!expected.sid || *expected.sid != *c.sid) {
    return err(TokenError::SidMismatch);
  }

  // 17. Once per session.
  if (!seen.admit(c.jti)) return err(TokenError::JtiReplayed);
  return decoded;
}

}  // namespace bundle
