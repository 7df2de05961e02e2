#include "transport/stun/message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <string>

#include "transport/turn/wire.h"

namespace transport::stun {
namespace {

// The relay's attributes give the general builder and reader more shapes to carry.
namespace relay = turn::wire::attr;
using turn::wire::long_term_key;

Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(std::uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TransactionId id_of(const Bytes& msg) {
  TransactionId id{};
  std::copy(msg.begin() + 8, msg.begin() + 20, id.begin());
  return id;
}

// Independent checks: OpenSSL's HMAC-SHA1 and zlib's crc32 over the same bytes.
Hmac openssl_hmac(ByteView key, ByteView data) {
  Hmac out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}
std::uint32_t zlib_fingerprint(ByteView data) {
  return std::uint32_t(crc32(0, data.data(), uInt(data.size()))) ^ 0x5354554Eu;
}

// RFC 5769 2.1: note the user name "evtj:h6vY" (9 bytes) padded with 0x20, not zeros.
const Bytes kRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e20746573742063 6c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf");
const std::string_view kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

// RFC 5769 2.2 and 2.3: responses with IPv4 and IPv6 XOR-MAPPED-ADDRESS.
const Bytes kResponseV4 = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");
const Bytes kResponseV6 = hex(
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c");

TEST(WireVectors, ShortTermRequestParsesAndVerifies) {
  const auto m = parse(kRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), Method::Binding);
  EXPECT_EQ(m->cls, Class::Request);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_TRUE(m->integrity_ok(text(kShortTermPassword)));
  EXPECT_FALSE(m->integrity_ok(text("wrong")));
  const auto user = m->find(attr::Username);
  ASSERT_TRUE(user);
  EXPECT_EQ(std::string(user->begin(), user->end()), "evtj:h6vY");
  EXPECT_EQ(m->u32(attr::Priority), 0x6e0001ffu);
  EXPECT_EQ(m->u64(attr::IceControlled), 0x932ff9b151263b36ull);
}

TEST(WireVectors, ShortTermRequestRebuiltByteForByte) {
  // MESSAGE-INTEGRITY and FINGERPRINT of the vector's own bytes, recomputed independently.
  const std::size_t mi_at = kRequest.size() - 8 - 24;
  Bytes prefix(kRequest.begin(), kRequest.begin() + std::ptrdiff_t(mi_at));
  prefix[2] = 0;
  prefix[3] = std::uint8_t(mi_at - 20 + 24);
  const Hmac mac = openssl_hmac(text(kShortTermPassword), prefix);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), kRequest.begin() + std::ptrdiff_t(mi_at + 4)));
  EXPECT_EQ(fingerprint_of(ByteView(kRequest).first(kRequest.size() - 8)),
            zlib_fingerprint(ByteView(kRequest).first(kRequest.size() - 8)));

  Builder b(Method::Binding, Class::Request, id_of(kRequest));
  b.attribute(attr::Software, "STUN test client")
      .attribute_u32(attr::Priority, 0x6e0001ff)
      .attribute_u64(attr::IceControlled, 0x932ff9b151263b36ull)
      .attribute(attr::Username, "evtj:h6vY");
  Bytes built = b.bytes();
  // The builder pads with zeros where the vector has 0x20; the rest is byte for byte.
  ASSERT_EQ(built.size(), mi_at);
  EXPECT_EQ(built[built.size() - 3], 0);
  std::fill(built.end() - 3, built.end(), 0x20);
  built[3] = kRequest[3];
  EXPECT_EQ(Bytes(built.begin() + 4, built.end()), Bytes(kRequest.begin() + 4, kRequest.begin() + std::ptrdiff_t(mi_at)));
}

TEST(WireVectors, ResponsesGiveTheirMappedAddresses) {
  const auto v4 = parse(kResponseV4);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->cls, Class::Success);
  EXPECT_TRUE(v4->integrity_ok(text(kShortTermPassword)));
  EXPECT_EQ(v4->xor_address_v4(attr::XorMappedAddress), (Addr{false, {192, 0, 2, 1}, 32853}));

  const auto v6 = parse(kResponseV6);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->integrity_ok(text(kShortTermPassword)));
  // The relay reads IPv4 only; the general reader decodes the IPv6 form.
  EXPECT_FALSE(v6->xor_address_v4(attr::XorMappedAddress));
  const auto any = v6->xor_address(attr::XorMappedAddress);
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->v6);
  EXPECT_EQ(any->port, 32853);
  const Bytes want = hex("20010db8123456780011223344556677");
  EXPECT_TRUE(std::equal(want.begin(), want.end(), any->ip.begin()));
  // Encoding the same endpoint gives the vector's value back.
  EXPECT_EQ(xor_address(*any, v6->transaction_id), Bytes(kResponseV6.begin() + 40, kResponseV6.begin() + 60));
}

TEST(WireBuild, SignedTailMatchesIndependentHmacAndCrc) {
  const auto key = long_term_key(text("user"), text("realm"), text("pass"));
  const TransactionId id = random_transaction_id();
  Builder b(Method::Allocate, Class::Request, id);
  b.attribute(relay::RequestedTransport, Bytes{17, 0, 0, 0}).attribute_u32(relay::Lifetime, 600);
  b.attribute(attr::Username, "user").attribute(attr::Realm, "realm").attribute(attr::Nonce, "n0nce");
  const std::size_t mi_at = b.bytes().size();
  b.message_integrity(key).fingerprint();
  const Bytes msg = b.bytes();

  Bytes signed_part(msg.begin(), msg.begin() + std::ptrdiff_t(mi_at));
  signed_part[3] = std::uint8_t(mi_at - 20 + 24);
  const Hmac mac = openssl_hmac(key, signed_part);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), msg.begin() + std::ptrdiff_t(mi_at + 4)));
  const std::uint32_t fp = zlib_fingerprint(ByteView(msg).first(msg.size() - 8));
  EXPECT_EQ(msg[msg.size() - 4], std::uint8_t(fp >> 24));
  EXPECT_EQ(msg[msg.size() - 1], std::uint8_t(fp));
  EXPECT_EQ(msg[3], msg.size() - 20);

  const auto m = parse(msg);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->integrity_ok(key));
  EXPECT_EQ(m->transaction_id, id);
}

TEST(WireBuild, LayoutOfTheFixedCases) {
  const TransactionId id{};
  // Allocate before any challenge: REQUESTED-TRANSPORT, LIFETIME, FINGERPRINT.
  Builder alloc(Method::Allocate, Class::Request, id);
  alloc.attribute(relay::RequestedTransport, Bytes{17, 0, 0, 0}).attribute_u32(relay::Lifetime, 600).fingerprint();
  EXPECT_EQ(alloc.bytes().size(), 44u);
  EXPECT_EQ(alloc.bytes()[3], 24);
  EXPECT_EQ(alloc.bytes()[0], 0x00);
  EXPECT_EQ(alloc.bytes()[1], 0x03);

  Builder user(Method::Binding, Class::Request, id);
  user.attribute(attr::Username, "alice");
  EXPECT_EQ(user.bytes().size(), 32u);
  EXPECT_EQ(user.bytes()[23], 5);
  EXPECT_EQ(Bytes(user.bytes().end() - 3, user.bytes().end()), (Bytes{0, 0, 0}));

  Builder send(Method::Send, Class::Indication, id);
  send.xor_address_v4(relay::XorPeerAddress, Addr{false, {203, 0, 113, 5}, 4000}).attribute(relay::Data, Bytes{0xAB});
  EXPECT_EQ(send.bytes().size(), 40u);
  EXPECT_EQ(send.bytes()[0], 0x00);
  EXPECT_EQ(send.bytes()[1], 0x16);
  EXPECT_EQ(Bytes(send.bytes().end() - 3, send.bytes().end()), (Bytes{0, 0, 0}));
}

TEST(WireBuild, MessageTypesInterleaveMethodAndClass) {
  struct Case {
    Method m;
    Class c;
    std::uint16_t type;
  };
  for (const Case& c : {Case{Method::Binding, Class::Request, 0x0001}, Case{Method::Binding, Class::Success, 0x0101},
                        Case{Method::Binding, Class::Error, 0x0111}, Case{Method::Allocate, Class::Error, 0x0113},
                        Case{Method::Send, Class::Indication, 0x0016}, Case{Method::Data, Class::Indication, 0x0017},
                        Case{Method::ChannelBind, Class::Success, 0x0109}}) {
    EXPECT_EQ(message_type(c.m, c.c), c.type);
    Builder b(c.m, c.c, TransactionId{});
    const auto m = parse(b.bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method(), c.m);
    EXPECT_EQ(m->cls, c.c);
  }
  EXPECT_FALSE(method_from_code(0x002));
  EXPECT_EQ(method_name(Method::CreatePermission), "CreatePermission");
}

TEST(WireParse, RefusesMalformedMessages) {
  const TransactionId id{};
  const Bytes good = Builder(Method::Refresh, Class::Success, id).attribute_u32(relay::Lifetime, 600).fingerprint().bytes();
  ASSERT_TRUE(parse(good));

  auto mutate = [&](auto f) {
    Bytes b = good;
    f(b);
    return parse(b).has_value();
  };
  EXPECT_FALSE(mutate([](Bytes& b) { b.resize(19); }));
  EXPECT_FALSE(mutate([](Bytes& b) { b[0] |= 0x80; }));                 // top bits
  EXPECT_FALSE(mutate([](Bytes& b) { b[4] ^= 1; }));                    // cookie
  EXPECT_FALSE(mutate([](Bytes& b) { b.push_back(0); }));               // length != size
  EXPECT_FALSE(mutate([](Bytes& b) { b[b.size() - 1] ^= 1; }));         // fingerprint wrong
  EXPECT_FALSE(mutate([](Bytes& b) { b[23] = 40; }));                   // value runs past the end
  // A FINGERPRINT followed by another attribute.
  Bytes tail = good;
  for (std::uint8_t v : {0x00, 0x0D, 0x00, 0x04, 0, 0, 0, 1}) tail.push_back(v);
  tail[3] = std::uint8_t(tail.size() - 20);
  EXPECT_FALSE(parse(tail));
  // Without FINGERPRINT a message is accepted.
  EXPECT_TRUE(parse(Builder(Method::Refresh, Class::Success, id).attribute_u32(relay::Lifetime, 5).bytes()));
}

TEST(WireParse, IntegrityBoundsLookupsAndMustBeTwentyBytes) {
  const TransactionId id{};
  Builder b(Method::Allocate, Class::Success, id);
  b.attribute_u32(relay::Lifetime, 600).message_integrity(text("k")).attribute_u32(relay::ChannelNumber, 1);
  const auto m = parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->u32(relay::Lifetime), 600u);
  EXPECT_FALSE(m->find(relay::ChannelNumber));
  EXPECT_TRUE(m->integrity_ok(text("k")));

  Builder short_mi(Method::Allocate, Class::Success, id);
  short_mi.attribute(attr::MessageIntegrity, Bytes(16, 0));
  EXPECT_FALSE(parse(short_mi.bytes()));
}

TEST(WireParse, ValueReadersCountWrongShapesAsAbsent) {
  const TransactionId id{};
  Builder b(Method::Allocate, Class::Error, id);
  Bytes v6_family{0, 0x02, 0, 1, 1, 2, 3, 4};
  b.attribute(attr::XorMappedAddress, v6_family).attribute(relay::Lifetime, Bytes{0, 0, 1}).attribute(attr::ErrorCode, Bytes{0, 0, 4});
  const auto m = parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->xor_address_v4(attr::XorMappedAddress));
  EXPECT_FALSE(m->u32(relay::Lifetime));
  EXPECT_FALSE(m->error_code());
  const Bytes stale = Builder(Method::Allocate, Class::Error, id).error_code(438, "Stale Nonce").bytes();
  const auto e = parse(stale);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_code(), 438);
}

}  // namespace
}  // namespace transport::stun
