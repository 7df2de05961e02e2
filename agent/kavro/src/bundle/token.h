// Signed tokens (compact JWS, Ed25519): the key set of the bundle, claim checks against
// the session, and the set of token ids already used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bundle/bundle.h"
#include "common/clock.h"
#include "common/result.h"

namespace bundle {

// Order and wire texts shared with the first fifteen admission denial reasons.
enum class TokenError : std::uint8_t {
  Malformed,
  UnknownKid,
  BadAlg,
  BadSignature,
  IssMismatch,
  AudMismatch,
  RoleNotPermitted,
  Expired,
  LifetimeTooLong,
  FpMissing,
  FpMismatch,
  SiteMismatch,
  MachineMismatch,
  SidMismatch,
  JtiReplayed,
};
const char* to_string(TokenError e);

enum class Role : std::uint8_t { Viewer, Host, Doorbell };
const char* to_string(Role r);  // "viewer", "host", "doorbell"

inline constexpr std::string_view kIssuer = "vellmar-api";
inline constexpr std::string_view kAudienceHost = "kavro-host";
inline constexpr std::string_view kAudienceSignal = "kavro-signal";

struct JwtHeader {
  std::string alg;
  std::optional<std::string> kid;
};

struct Claims {
  std::string iss;
  std::string aud;
  Role role = Role::Viewer;
  std::optional<std::string> uid;
  std::string site;
  std::string machine;
  std::optional<std::string> sid;
  std::optional<std::string> viewer;
  std::optional<bool> ctl;
  std::optional<std::string> fp;
  std::int64_t iat = 0;
  std::optional<std::int64_t> exp;
  std::string jti;
};

// Token time: the bundle's "now" plus the whole seconds the monotonic clock advanced since
// `anchor`; never the wall clock.
class TokenClock {
 public:
  TokenClock(std::int64_t issuer_now, const common::clock::Clock& clock = common::clock::system())
      : issuer_now_(issuer_now), anchor_(clock.now()), clock_(&clock) {}
  std::int64_t now() const;

 private:
  std::int64_t issuer_now_;
  common::clock::Instant anchor_;
  const common::clock::Clock* clock_;
};

// Token ids accepted in this session.
class JtiSet {
 public:
  // True (and recorded) when the id is new.
  bool admit(std::string_view jti) { return seen_.emplace(jti).second; }
  std::size_t size() const { return seen_.size(); }

 private:
  std::unordered_set<std::string> seen_;
};

// What a token must match.
struct Expected {
  std::string_view audience;
  std::string_view site;
  std::string_view machine;
  std::optional<std::string_view> sid;
  std::optional<std::string_view> fingerprint;
};

class Keyset {
 public:
  struct Entry {
    std::string kid;
    std::array<std::uint8_t, 32> key;
  };

  static common::Result<Keyset, BundleError> from_bundle(const Bundle& bundle);
  static common::Result<Keyset, BundleError> from_keys(const std::vector<JwtKey>& keys);

  // Checks in a fixed order; the first failing check decides. A token id is recorded in
  // `seen` only when every other check passed.
  common::Result<Claims, TokenError> verify(std::string_view token, const Expected& expected,
                                            const TokenClock& clock, JtiSet& seen) const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The claims of one base64url token segment, or Malformed.
common::Result<Claims, TokenError> decode_segment(std::string_view segment);

bool role_permitted(Role role, std::string_view audience);

}  // namespace bundle
