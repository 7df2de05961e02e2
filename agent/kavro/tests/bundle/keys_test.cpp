#include "bundle/keys.h"

#include <gtest/gtest.h>

#include <set>

namespace {
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string to_hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) { s += d[x >> 4]; s += d[x & 15]; }
  return s;
}
bundle::DerivedKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return bundle::DerivedKey(b);
}
}  // namespace

TEST(Keys, HkdfMatchesRfc5869) {
  struct Case { const char* ikm; const char* salt; const char* info; std::size_t len; const char* okm; };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
       "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
       "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
       "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = bundle::hkdf_sha256(hex(c.salt), hex(c.ikm), hex(c.info), c.len);
    EXPECT_EQ(to_hex(okm.span()), c.okm);
  }
}

TEST(Keys, ViewerKeysDependOnSessionKeyAndViewer) {
  auto a = bundle::derive_viewer_key(key_of(1), "viewer-a");
  auto b = bundle::derive_viewer_key(key_of(1), "viewer-b");
  auto a2 = bundle::derive_viewer_key(key_of(2), "viewer-a");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == a2);
  EXPECT_TRUE(a == bundle::derive_viewer_key(key_of(1), "viewer-a"));
  // The spelled-out construction: HMAC(label, session key), then HMAC(PRK, viewer | 0x01).
  auto spelled = bundle::hkdf_sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bundle::kViewerKeyLabel.data()), 23),
      key_of(1).bytes(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("viewer-a"), 8), 32);
  EXPECT_EQ(to_hex(spelled.span()), to_hex(a.bytes()));
  EXPECT_EQ(bundle::kViewerKeyLabel.size(), 23u);
  EXPECT_EQ(bundle::kHostFpLabel.size(), 24u);
}

TEST(Keys, AnswerMacSeparatesItsFields) {
  auto k = key_of(3);
  const std::string fp = "sha-256 AB:CD";
  std::string base = bundle::host_fp_mac(k, "sid1", "v1", fp);
  EXPECT_EQ(base.size(), 43u);
  EXPECT_EQ(base.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::set<std::string> all{base, bundle::host_fp_mac(k, "sid2", "v1", fp), bundle::host_fp_mac(k, "sid1", "v2", fp),
                            bundle::host_fp_mac(k, "sid1", "v1", "sha-256 AB:CE"),
                            bundle::host_fp_mac(k, "sid", "1v1", fp), bundle::host_fp_mac(key_of(4), "sid1", "v1", fp)};
  EXPECT_EQ(all.size(), 6u);
  auto in = bundle::host_fp_mac_input("s", "v", "f");
  std::string expect = std::string(bundle::kHostFpLabel) + std::string("\0s\0v\0f", 6);
  EXPECT_EQ(std::string(in.begin(), in.end()), expect);
}

TEST(Keys, CanonicalFingerprint) {
  struct Case { const char* in; const char* out; };  // out null: not a fingerprint
  const Case cases[] = {
      {"SHA-256 ab:cd:0f", "sha-256 AB:CD:0F"},
      {"  sha-256 \t  AB:CD \n", "sha-256 AB:CD"},
      {"Sha-\xc3\x89 ab", "sha-\xc3\x89 AB"},  // only ASCII letters fold
      {"sha-256 AB", "sha-256 AB"},
      {"sha-256 ABC:DE", nullptr}, {"sha-256 AG:DE", nullptr}, {"sha-256 AB::DE", nullptr},
      {"sha-256 AB:DE:", nullptr}, {"sha-256 :AB", nullptr},   {"AB:CD", nullptr},
      {"sha-256 AB:CD extra", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = bundle::canonical_fingerprint(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out);
      EXPECT_EQ(bundle::canonical_fingerprint(*got), *got);  // stable
    } else {
      EXPECT_FALSE(got) << c.in << " -> " << got.value_or("");
    }
  }
}

TEST(Keys, FingerprintFromSdp) {
  struct Case { std::string sdp; const char* out; };
  const Case cases[] = {
      {"v=0\na=fingerprint:sha-256 zz:00\na=fingerprint:sha-256 ab:cd\n", "sha-256 AB:CD"},
      {"v=0\r\na=fingerprint:sha-256 ab:cd\r\n", "sha-256 AB:CD"},
      {"A=fingerprint:sha-256 ab:cd\n", nullptr},
      {"   a=fingerprint:sha-256 ab:cd", "sha-256 AB:CD"},
      {"a=fingerprint:\na=fingerprint:sha-1 01", "sha-1 01"},
      {"v=0\n", nullptr},
  };
  for (const auto& c : cases) {
    auto got = bundle::fingerprint_from_sdp(c.sdp);
    if (c.out) {
      ASSERT_TRUE(got) << c.sdp;
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_FALSE(got) << c.sdp;
    }
  }
}
