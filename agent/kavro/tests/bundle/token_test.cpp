#include "bundle/token.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

using bundle::Keyset;
using bundle::TokenError;
using common::json::Value;
using fixture::drop;
using fixture::put;

namespace {

constexpr std::int64_t kNow = 1700000000;
const std::string kFp = "sha-256 AB:CD:EF";

Value header() { return Value::object().set("alg", "EdDSA").set("kid", "k1"); }

Value viewer_claims() {
  return Value::object()
      .set("iss", "vellmar-api")
      .set("aud", "kavro-host")
      .set("role", "viewer")
      .set("uid", "u-1")
      .set("site", "site_a")
      .set("machine", "mac-01")
      .set("sid", "sess-1")
      .set("viewer", "v-1")
      .set("ctl", true)
      .set("fp", "SHA-256 ab:cd:ef")
      .set("iat", kNow - 10)
      .set("exp", kNow + 30)
      .set("jti", "jti-1");
}

class Tokens : public ::testing::Test {
 protected:
  fixture::Signer signer{7};
  fixture::Signer other{9};
  common::clock::ManualClock clock;
  bundle::TokenClock token_clock{kNow, clock};
  bundle::JtiSet seen;

  Keyset keys(std::vector<bundle::JwtKey> k = {}) {
    if (k.empty()) k.push_back({"k1", "EdDSA", signer.public_b64()});
    auto r = Keyset::from_keys(k);
    EXPECT_TRUE(r.ok());
    return std::move(r.value());
  }
  bundle::Expected expected(std::optional<std::string_view> fp = kFp) {
    return {"kavro-host", "site_a", "mac-01", "sess-1", fp};
  }
  std::string token(const Value& h, const Value& c, const fixture::Signer* s = nullptr) {
    return (s ? *s : signer).token(common::json::write(h), common::json::write(c));
  }
};

}  // namespace

TEST_F(Tokens, AValidViewerTokenGivesItsClaims) {
  auto r = keys().verify(token(header(), viewer_claims()), expected(), token_clock, seen);
  ASSERT_TRUE(r.ok()) << bundle::to_string(r.error());
  EXPECT_EQ(r->viewer.value(), "v-1");
  EXPECT_EQ(r->uid.value(), "u-1");
  EXPECT_TRUE(r->ctl.value());
  EXPECT_EQ(r->role, bundle::Role::Viewer);
}

TEST_F(Tokens, ClaimChecksInOrder) {
  using Change = std::function<void(Value& h, Value& c)>;
  struct Case {
    const char* name;
    Change change;
    std::optional<TokenError> want;
  };
  const Case cases[] = {
      {"no kid", [](Value& h, Value&) { drop(h, "kid"); }, TokenError::UnknownKid},
      {"unknown kid and wrong alg", [](Value& h, Value&) { put(h, "kid", "zz"); put(h, "alg", "RS256"); },
       TokenError::UnknownKid},
      {"known kid, wrong alg", [](Value& h, Value&) { put(h, "alg", "none"); }, TokenError::BadAlg},
      {"header without alg", [](Value& h, Value&) { drop(h, "alg"); }, TokenError::Malformed},
      {"header extra members pass", [](Value& h, Value&) { h.set("typ", "JWT"); h.set("x", Value::array()); },
       std::nullopt},
      {"claims extra member", [](Value&, Value& c) { c.set("nbf", 1); }, TokenError::Malformed},
      {"aud as array", [](Value&, Value& c) { put(c, "aud", Value::array().push("kavro-host")); },
       TokenError::Malformed},
      {"unknown role", [](Value&, Value& c) { put(c, "role", "admin"); }, TokenError::Malformed},
      {"null optional claim", [](Value&, Value& c) { put(c, "uid", nullptr); }, TokenError::Malformed},
      {"iat as fraction", [](Value&, Value& c) { put(c, "iat", 1.5); }, TokenError::Malformed},
      {"issuer with trailing space", [](Value&, Value& c) { put(c, "iss", "vellmar-api "); },
       TokenError::IssMismatch},
      {"viewer token for the signal audience", [](Value&, Value& c) { put(c, "aud", "kavro-signal"); },
       TokenError::AudMismatch},
      {"host token for the host audience", [](Value&, Value& c) { put(c, "role", "host"); },
       TokenError::RoleNotPermitted},
      {"exp equal to now", [](Value&, Value& c) { put(c, "exp", kNow); put(c, "iat", kNow - 5); },
       TokenError::Expired},
      {"exp one second ahead", [](Value&, Value& c) { put(c, "exp", kNow + 1); }, std::nullopt},
      {"no exp", [](Value&, Value& c) { drop(c, "exp"); }, TokenError::Expired},
      {"lifetime 60", [](Value&, Value& c) { put(c, "iat", kNow - 30); put(c, "exp", kNow + 30); }, std::nullopt},
      {"lifetime 61", [](Value&, Value& c) { put(c, "iat", kNow - 31); put(c, "exp", kNow + 30); },
       TokenError::LifetimeTooLong},
      {"iat after exp", [](Value&, Value& c) { put(c, "iat", kNow + 500); }, std::nullopt},
      {"iat far in the past saturates",
       [](Value&, Value& c) { put(c, "iat", std::numeric_limits<std::int64_t>::min()); },
       TokenError::LifetimeTooLong},
      {"no fp", [](Value&, Value& c) { drop(c, "fp"); }, TokenError::FpMissing},
      {"fp without hash name", [](Value&, Value& c) { put(c, "fp", "AB:CD:EF"); }, TokenError::FpMissing},
      {"fp differs", [](Value&, Value& c) { put(c, "fp", "sha-256 AB:CD:EE"); }, TokenError::FpMismatch},
      {"fp differs in case only", [](Value&, Value& c) { put(c, "fp", "Sha-256 Ab:cD:eF"); }, std::nullopt},
      {"fp with another hash", [](Value&, Value& c) { put(c, "fp", "sha-1 AB:CD:EF"); }, TokenError::FpMismatch},
      {"site in other case", [](Value&, Value& c) { put(c, "site", "SITE_A"); }, TokenError::SiteMismatch},
      {"site not an identifier", [](Value&, Value& c) { put(c, "site", "site a"); }, TokenError::SiteMismatch},
      {"other machine", [](Value&, Value& c) { put(c, "machine", "mac-02"); }, TokenError::MachineMismatch},
      {"viewer without sid", [](Value&, Value& c) { drop(c, "sid"); }, TokenError::SidMismatch},
      {"other sid", [](Value&, Value& c) { put(c, "sid", "sess-2"); }, TokenError::SidMismatch},
  };
  for (const auto& c : cases) {
    Value h = header(), claims = viewer_claims();
    c.change(h, claims);
    bundle::JtiSet fresh;
    auto r = keys().verify(token(h, claims), expected(), token_clock, fresh);
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << bundle::to_string(r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": got " << bundle::to_string(r.error());
    }
  }
}

TEST_F(Tokens, RoleAudienceRules) {
  EXPECT_TRUE(bundle::role_permitted(bundle::Role::Viewer, "kavro-host"));
  EXPECT_TRUE(bundle::role_permitted(bundle::Role::Host, "kavro-signal"));
  EXPECT_TRUE(bundle::role_permitted(bundle::Role::Doorbell, "kavro-signal"));
  EXPECT_FALSE(bundle::role_permitted(bundle::Role::Viewer, "kavro-signal"));
  EXPECT_FALSE(bundle::role_permitted(bundle::Role::Doorbell, "kavro-host"));
  EXPECT_FALSE(bundle::role_permitted(bundle::Role::Host, "other"));

  // Doorbell and host tokens (for the signal audience): 300 s lifetimes, sid optional for doorbells.
  bundle::Expected signal{"kavro-signal", "site_a", "mac-01", "sess-1", std::nullopt};
  struct Case { const char* role; bool with_sid; std::int64_t life; std::optional<TokenError> want; };
  const Case cases[] = {
      {"doorbell", false, 300, std::nullopt}, {"doorbell", true, 301, TokenError::LifetimeTooLong},
      {"host", true, 300, std::nullopt},      {"host", false, 300, TokenError::SidMismatch},
  };
  int n = 0;
  for (const auto& c : cases) {
    Value claims = viewer_claims();
    put(claims, "aud", "kavro-signal");
    put(claims, "role", c.role);
    drop(claims, "fp");
    if (!c.with_sid) drop(claims, "sid");
    put(claims, "exp", kNow + 10);
    put(claims, "iat", kNow + 10 - c.life);
    put(claims, "jti", "j" + std::to_string(n++));
    auto r = keys().verify(token(header(), claims), signal, token_clock, seen);
    if (c.want) {
      ASSERT_FALSE(r.ok()) << c.role;
      EXPECT_EQ(r.error(), *c.want) << c.role;
    } else {
      EXPECT_TRUE(r.ok()) << c.role << ": " << bundle::to_string(r.error());
    }
  }
}

TEST_F(Tokens, TextLevelDefects) {
  std::string good = token(header(), viewer_claims());
  auto d1 = good.find('.'), d2 = good.rfind('.');
  std::string h = good.substr(0, d1), p = good.substr(d1 + 1, d2 - d1 - 1), s = good.substr(d2 + 1);
  // A 63-byte signature and one with a flipped bit.
  std::string sig = signer.sign_raw(h + "." + p);
  std::string flipped = sig;
  flipped[5] ^= 1;
  struct Case { std::string text; TokenError want; };
  const Case cases[] = {
      {h + "." + p, TokenError::Malformed},
      {good + ".x", TokenError::Malformed},
      {h + ".." + s, TokenError::BadSignature},  // the signature is checked before the claims are read
      {h + "=." + p + "." + s, TokenError::Malformed},
      {good + "\n", TokenError::Malformed},
      {h + "." + p + "." + s + "=", TokenError::Malformed},
      {h + "." + p + "." + fixture::b64(sig.substr(0, 63)), TokenError::Malformed},
      {h + "." + p + "." + fixture::b64(flipped), TokenError::BadSignature},
      {h + "." + p + "x." + s, TokenError::BadSignature},
      {"", TokenError::Malformed},
  };
  for (const auto& c : cases) {
    auto r = keys().verify(c.text, expected(), token_clock, seen);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text << ": got " << bundle::to_string(r.error());
  }
  // A validly signed but empty payload is malformed.
  std::string signing = h + ".";
  EXPECT_EQ(keys().verify(signing + "." + fixture::b64(signer.sign_raw(signing)), expected(), token_clock, seen).error(),
            TokenError::Malformed);
}

TEST_F(Tokens, ExpectedFingerprintMustBeUsable) {
  auto ks = keys();
  EXPECT_EQ(ks.verify(token(header(), viewer_claims()), expected(std::nullopt), token_clock, seen).error(),
            TokenError::FpMismatch);
  EXPECT_EQ(ks.verify(token(header(), viewer_claims()), expected("AB:CD:EF"), token_clock, seen).error(),
            TokenError::FpMismatch);
}

TEST_F(Tokens, IdsAreSpentOnlyByAcceptedTokens) {
  auto ks = keys();
  Value c = viewer_claims();
  put(c, "exp", kNow + 5);
  std::string t = token(header(), c);
  clock.advance(std::chrono::seconds(5));  // token time now equals exp
  EXPECT_EQ(ks.verify(t, expected(), token_clock, seen).error(), TokenError::Expired);
  EXPECT_EQ(seen.size(), 0u);
  Value fresh = viewer_claims();
  put(fresh, "exp", kNow + 40);
  std::string t2 = token(header(), fresh);
  EXPECT_TRUE(ks.verify(t2, expected(), token_clock, seen).ok());
  EXPECT_EQ(ks.verify(t2, expected(), token_clock, seen).error(), TokenError::JtiReplayed);
}

TEST_F(Tokens, TokenClockFollowsTheMonotonicClockInWholeSeconds) {
  EXPECT_EQ(token_clock.now(), kNow);
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(token_clock.now(), kNow + 1);
  bundle::TokenClock far(std::numeric_limits<std::int64_t>::max() - 1, clock);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(far.now(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(Tokens, FirstKeyWithTheKidIsUsed) {
  auto ks = keys({{"k1", "EdDSA", signer.public_b64()}, {"k1", "EdDSA", other.public_b64()}});
  EXPECT_EQ(ks.verify(token(header(), viewer_claims(), &other), expected(), token_clock, seen).error(),
            TokenError::BadSignature);
  EXPECT_TRUE(ks.verify(token(header(), viewer_claims(), &signer), expected(), token_clock, seen).ok());
}

TEST_F(Tokens, KeysetBuildingRefusesBadKeysButKeepsSmallOrderPoints) {
  const std::string small = fixture::b64(std::string("\x01") + std::string(31, '\0'));
  EXPECT_FALSE(Keyset::from_keys({{"a", "EdDSA", signer.public_b64()}, {"b", "eddsa", "!"}}).ok());
  EXPECT_FALSE(Keyset::from_keys({{"a", "EdDSA", signer.public_b64() + "="}}).ok());
  // A small-order key is a point: the set builds, and strict verification refuses every token.
  auto ks = Keyset::from_keys({{"k1", "EdDSA", small}});
  ASSERT_TRUE(ks.ok());
  EXPECT_EQ(ks->verify(token(header(), viewer_claims()), expected(), token_clock, seen).error(),
            TokenError::BadSignature);
}

TEST(TokenErrors, WireTextsInOrder) {
  const char* texts[] = {"malformed",     "unknown_kid",  "bad_alg",       "bad_signature",   "iss_mismatch",
                         "aud_mismatch",  "role_not_permitted", "expired", "lifetime_too_long", "fp_missing",
                         "fp_mismatch",   "site_mismatch", "machine_mismatch", "sid_mismatch", "jti_replayed"};
  for (int i = 0; i < 15; ++i) EXPECT_STREQ(bundle::to_string(static_cast<TokenError>(i)), texts[i]);
}
