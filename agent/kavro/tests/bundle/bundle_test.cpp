#include "bundle/bundle.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

using bundle::Bundle;
using bundle::BundleError;
using common::json::Value;
using fixture::drop;
using fixture::put;

namespace {
common::Result<Bundle, BundleError> parse(const std::string& text) { return Bundle::parse(text, "4.1.24", 1); }
}  // namespace

TEST(Bundle, ReadsEveryMemberOfAValidBundle) {
  auto r = parse(fixture::bundle_text());
  ASSERT_TRUE(r.ok()) << bundle::to_string(r.error());
  const Bundle& b = *r;
  EXPECT_EQ(b.sid, "sess-1");
  EXPECT_EQ(b.site, "site_a");
  EXPECT_EQ(b.machine, "mac-01");
  EXPECT_EQ(b.now, 1700000000);
  EXPECT_EQ(b.streamer_epoch, 3);
  EXPECT_EQ(b.host_token.view(), "host.token.secret-HT");
  ASSERT_EQ(b.jwt_keys.size(), 1u);
  EXPECT_EQ(b.jwt_keys[0].kid, "k1");
  ASSERT_EQ(b.ice_servers.size(), 1u);
  EXPECT_EQ(b.ice_servers[0].urls.at(0), "turn:203.0.113.5:3478");
  EXPECT_EQ(b.ice_servers[0].credential->view(), "relay-secret-CR");
  EXPECT_EQ(b.enablement.max_viewers, 2u);
  EXPECT_EQ(b.enablement.session_cap_seconds, 3600u);
  EXPECT_EQ(b.indicator, bundle::Indicator::Banner);
  EXPECT_TRUE(b.ctl);
  auto key = b.session_key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->data()[0], 0x5a);
  EXPECT_EQ(key->data()[31], 0x5a);
}

TEST(Bundle, RefusalsFollowTheOrderOfTheChecks) {
  using Change = std::function<void(Value&)>;
  struct Case {
    const char* name;
    Change change;
    std::optional<BundleError> want;  // none: accepted
  };
  const std::string key31 = fixture::b64(std::string(31, 'k'));
  const Case cases[] = {
      {"extra member", [](Value& b) { b.set("extra", 0); }, BundleError::Invalid},
      {"repeated member", [](Value& b) { b.set("ctl", false); }, BundleError::Invalid},
      {"missing ctl", [](Value& b) { drop(b, "ctl"); }, BundleError::Invalid},
      {"null required member", [](Value& b) { put(b, "signalUrl", nullptr); }, BundleError::Invalid},
      {"newer protocol with unknown members",
       [](Value& b) { put(b, "protocolVersion", 2); b.set("futureThing", Value::object()); },
       BundleError::VersionMismatch},
      {"agent one patch above", [](Value& b) { put(b, "agentVersion", "4.1.25"); }, BundleError::VersionMismatch},
      {"agent above and ctl missing",
       [](Value& b) { put(b, "agentVersion", "4.1.25"); drop(b, "ctl"); }, BundleError::VersionMismatch},
      {"protocol 0", [](Value& b) { put(b, "protocolVersion", 0); }, BundleError::VersionMismatch},
      {"overrides null", [](Value& b) { b.set("overrides", nullptr); }, std::nullopt},
      {"overrides object", [](Value& b) { b.set("overrides", Value::object()); }, BundleError::OverridesRefused},
      {"overrides false", [](Value& b) { b.set("overrides", false); }, BundleError::OverridesRefused},
      {"overrides with version mismatch",
       [](Value& b) { b.set("overrides", false); put(b, "agentVersion", "4.1.2"); }, BundleError::VersionMismatch},
      {"overrides before other defects",
       [](Value& b) { b.set("overrides", 1); put(b, "sid", ""); }, BundleError::OverridesRefused},
      {"sid of 64", [](Value& b) { put(b, "sid", std::string(64, 's')); }, std::nullopt},
      {"sid of 65", [](Value& b) { put(b, "sid", std::string(65, 's')); }, BundleError::Invalid},
      {"sid empty", [](Value& b) { put(b, "sid", ""); }, BundleError::Invalid},
      {"sid with dot", [](Value& b) { put(b, "sid", "a.b"); }, BundleError::Invalid},
      {"site with space", [](Value& b) { put(b, "site", "a b"); }, BundleError::Invalid},
      {"machine non-ascii", [](Value& b) { put(b, "machine", "m\xc3\xa9"); }, BundleError::Invalid},
      {"now 0", [](Value& b) { put(b, "now", 0); }, BundleError::Invalid},
      {"epoch -1", [](Value& b) { put(b, "streamerEpoch", -1); }, BundleError::Invalid},
      {"now with fraction", [](Value& b) { put(b, "now", 1.5); }, BundleError::Invalid},
      {"empty signal url", [](Value& b) { put(b, "signalUrl", ""); }, BundleError::Invalid},
      {"host token with CR LF", [](Value& b) { put(b, "hostToken", "secret\r\nX-Injected: yes"); }, BundleError::Invalid},
      {"host token with space", [](Value& b) { put(b, "hostToken", "a b"); }, BundleError::Invalid},
      {"host token with DEL", [](Value& b) { put(b, "hostToken", "a\x7f"); }, BundleError::Invalid},
      {"host token not ASCII", [](Value& b) { put(b, "hostToken", "t\xc3\xa9"); }, BundleError::Invalid},
      {"host token of every visible byte", [](Value& b) {
         std::string all;
         for (char c = 33; c < 127; ++c) all.push_back(c);
         put(b, "hostToken", all);
       }, std::nullopt},
      {"no keys", [](Value& b) { put(b, "jwtKeys", Value::array()); }, BundleError::Invalid},
      {"alg not EdDSA",
       [](Value& b) { put(b.as_object()[9].second.as_array()[0], "alg", "ES256"); }, BundleError::Invalid},
      {"key of 31 bytes",
       [&](Value& b) { put(b.as_object()[9].second.as_array()[0], "key", key31); }, BundleError::Invalid},
      {"key with padding",
       [](Value& b) {
         auto& k = b.as_object()[9].second.as_array()[0];
         put(k, "key", k.get("key")->as_string() + "=");
       },
       BundleError::Invalid},
      {"key not a point",
       [](Value& b) { put(b.as_object()[9].second.as_array()[0], "key", fixture::b64("\x02" + std::string(31, '\0'))); },
       BundleError::Invalid},
      {"key entry with extra member",
       [](Value& b) { b.as_object()[9].second.as_array()[0].set("use", "sig"); }, BundleError::Invalid},
      {"session key with padding", [](Value& b) { put(b, "sessionKey", fixture::kSessionKey + "="); },
       BundleError::Invalid},
      {"session key of 31 bytes", [&](Value& b) { put(b, "sessionKey", key31); }, BundleError::Invalid},
      {"no ice servers", [](Value& b) { put(b, "iceServers", Value::array()); }, std::nullopt},
      {"ice server with urls only",
       [](Value& b) { put(b, "iceServers", Value::array().push(Value::object().set("urls", Value::array()))); },
       std::nullopt},
      {"ice server without urls",
       [](Value& b) { put(b, "iceServers", Value::array().push(Value::object().set("username", "u"))); },
       BundleError::Invalid},
      {"ice url not a string",
       [](Value& b) { put(b, "iceServers", Value::array().push(Value::object().set("urls", Value::array().push(1)))); },
       BundleError::Invalid},
      {"indicator capitalised", [](Value& b) { put(b, "indicator", "Banner"); }, BundleError::Invalid},
      {"negative maxViewers",
       [](Value& b) { put(b.as_object()[12].second, "maxViewers", -1); }, BundleError::Invalid},
      {"maxViewers above u32",
       [](Value& b) { put(b.as_object()[12].second, "maxViewers", 4294967296ull); }, BundleError::Invalid},
      {"negative leaseSeconds",
       [](Value& b) { put(b.as_object()[12].second, "leaseSeconds", -5); }, BundleError::Invalid},
      {"largest sessionCapSeconds",
       [](Value& b) { put(b.as_object()[12].second, "sessionCapSeconds", 18446744073709551615ull); }, std::nullopt},
  };
  for (const auto& c : cases) {
    Value b = fixture::bundle_value();
    c.change(b);
    auto r = parse(common::json::write(b));
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << bundle::to_string(r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": got " << bundle::to_string(r.error());
    }
  }
}

TEST(Bundle, TextsThatAreNoBundle) {
  struct Case {
    std::string text;
    BundleError want;
  };
  const Case cases[] = {
      {"not json", BundleError::Invalid},
      {"", BundleError::Invalid},
      {"{}", BundleError::Invalid},
      {"[1,2]", BundleError::Invalid},
      {R"({"sid":"x"})", BundleError::Invalid},
      {R"({"protocolVersion":2})", BundleError::VersionMismatch},
      {R"({"agentVersion":"5.0.0","x":[true]})", BundleError::VersionMismatch},
      {R"({"protocolVersion":1,"agentVersion":"4.1.24"})", BundleError::Invalid},
      {R"({"protocolVersion":"1"})", BundleError::Invalid},  // probe member of the wrong kind
      {R"({"protocolVersion":2,"protocolVersion":2})", BundleError::Invalid},
      {fixture::bundle_text() + " x", BundleError::Invalid},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  // White space around the object is the JSON reader's to skip.
  EXPECT_TRUE(parse("  " + fixture::bundle_text()).ok());
}

TEST(Bundle, ErrorTextsAndIdentifiers) {
  EXPECT_STREQ(bundle::to_string(BundleError::Invalid), "bundle_invalid");
  EXPECT_STREQ(bundle::to_string(BundleError::OverridesRefused), "overrides_not_permitted");
  EXPECT_STREQ(bundle::to_string(BundleError::VersionMismatch), "version_mismatch");
  EXPECT_TRUE(bundle::is_identifier("A-z_09"));
  EXPECT_FALSE(bundle::is_identifier("a/b"));
}

TEST(Bundle, SecretsSurviveCopiesAndWipeOnRelease) {
  bundle::DerivedKey k;
  k.data()[0] = 9;
  bundle::DerivedKey moved(std::move(k));
  EXPECT_EQ(moved.data()[0], 9);
  EXPECT_EQ(k.data()[0], 0);  // a moved-from key holds nothing
}
