#include "bundle/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ed = bundle::ed25519;

namespace {
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::span<const std::uint8_t, 32> key32(const std::vector<std::uint8_t>& v) { return std::span<const std::uint8_t, 32>(v.data(), 32); }
std::span<const std::uint8_t, 64> sig64(const std::vector<std::uint8_t>& v) { return std::span<const std::uint8_t, 64>(v.data(), 64); }

// RFC 8032 section 7.1, tests 1 to 3.
struct Vector {
  const char* public_key;
  const char* message;
  const char* signature;
};
const Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Group order L, little-endian.
const char* kOrderLe = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
}  // namespace

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyChangedBitFails) {
  for (const auto& v : kVectors) {
    auto pk = hex(v.public_key), msg = hex(v.message), sig = hex(v.signature);
    EXPECT_TRUE(ed::is_point(key32(pk)));
    EXPECT_TRUE(ed::verify(key32(pk), msg, sig64(sig))) << v.public_key;
    for (std::size_t bit : {0u, 255u, 256u, 511u}) {
      auto bad = sig;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(ed::verify(key32(pk), msg, sig64(bad))) << bit;
    }
    auto other = msg;
    other.push_back(0);
    EXPECT_FALSE(ed::verify(key32(pk), other, sig64(sig)));
  }
}

TEST(Ed25519, StrictVerifyRefusesMalleableAndSmallOrderInputs) {
  const auto& v = kVectors[1];
  auto pk = hex(v.public_key), msg = hex(v.message), sig = hex(v.signature);
  // s + L: the same signature in a non-canonical scalar.
  auto big = sig;
  auto order = hex(kOrderLe);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = big[32 + i] + order[i] + carry;
    big[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed::verify(key32(pk), msg, sig64(big)));
  // A small-order R with s = 0, and a small-order public key.
  auto small_r = hex("0100000000000000000000000000000000000000000000000000000000000000"
                     "0000000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed::verify(key32(pk), msg, sig64(small_r)));
  auto small_pk = hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  EXPECT_FALSE(ed::verify(key32(small_pk), msg, sig64(small_r)));
}

TEST(Ed25519, PointDecodingFollowsTheKeyRules) {
  struct Case {
    const char* encoded;
    bool point;
  };
  const Case cases[] = {
      // Small-order points are points (strict verify refuses them later).
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      {"0000000000000000000000000000000000000000000000000000000000000080", true},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true},
      // Non-canonical y (p and p + 1), negative zero x, and y with no x on the curve.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"0100000000000000000000000000000000000000000000000000000000000080", false},
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      {"0300000000000000000000000000000000000000000000000000000000000000", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ed::is_point(key32(hex(c.encoded))), c.point) << c.encoded;
}
