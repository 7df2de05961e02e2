#include "transport/turn/wire.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "transport/turn/md5.h"

namespace transport::turn::wire {
namespace {

Bytes hex(std::string_view text) {
  long len = 0;
  unsigned char* raw = OPENSSL_hexstr2buf(std::string(text).c_str(), &len);
  Bytes out(raw, raw + (raw ? len : 0));
  OPENSSL_free(raw);
  return out;
}

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// An independent check: OpenSSL's MD5 over the same bytes.
std::array<std::uint8_t, 16> openssl_md5(ByteView data) {
  std::array<std::uint8_t, 16> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// RFC 5769 2.4: long-term credentials (the password after SASLprep is "TheMatrIX").
const Bytes kLongTermRequest = hex(
    "000100602112a44278ad3433c6ad72c029da412e"
    "00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c39465354767936347341"
    "0014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666");

TEST(WireVectors, LongTermRequestVerifiesWithTheDerivedKey) {
  const auto m = stun::parse(kLongTermRequest);
  ASSERT_TRUE(m);
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  const auto key = long_term_key(text(user), text("example.org"), text("TheMatrIX"));
  EXPECT_TRUE(m->integrity_ok(key));
  std::string input = user + ":example.org:TheMatrIX";
  EXPECT_EQ(key, openssl_md5(text(input)));
}

TEST(Md5, MatchesRfc1321AndOpenSslAcrossBlockBoundaries) {
  const auto d = md5::digest(text("message digest"));
  EXPECT_EQ(Bytes(d.begin(), d.end()), hex("f96b697d7cb7938d525a2f31aaf161d0"));
  const auto e = md5::digest({});
  EXPECT_EQ(Bytes(e.begin(), e.end()), hex("d41d8cd98f00b204e9800998ecf8427e"));
  std::mt19937 rng(7);
  Bytes data(300);
  for (auto& b : data) b = std::uint8_t(rng());
  for (std::size_t len : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    EXPECT_EQ(md5::digest(ByteView(data).first(len)), openssl_md5(ByteView(data).first(len))) << len;
  }
}

TEST(WireChannelData, FramingAndPadding) {
  const Bytes payload{1, 2, 3, 4, 5};
  const Bytes framed = channel_data(0x4001, payload);
  EXPECT_EQ(framed, (Bytes{0x40, 0x01, 0, 5, 1, 2, 3, 4, 5}));
  const auto cd = parse_channel_data(framed);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->number, 0x4001);
  EXPECT_EQ(Bytes(cd->payload.begin(), cd->payload.end()), payload);

  Bytes padded = framed;
  padded.insert(padded.end(), {0, 0, 0});
  EXPECT_TRUE(parse_channel_data(padded));
  padded.push_back(0);
  EXPECT_FALSE(parse_channel_data(padded));  // more than the padding to 4
  Bytes cut = framed;
  cut.pop_back();
  EXPECT_FALSE(parse_channel_data(cut));  // length runs past the datagram
}

}  // namespace
}  // namespace transport::turn::wire
