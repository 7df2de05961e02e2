#include "transport/stun/binding.h"

#include <gtest/gtest.h>

namespace transport::stun {
namespace {

using namespace std::chrono_literals;

const Addr kServer{false, {203, 0, 113, 2}, 3478};
const TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Instant t0{1'000'000'000};

Bytes response(std::uint16_t type, const TransactionId& id, const Bytes& attrs) {
  Bytes b{std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(attrs.size() >> 8), std::uint8_t(attrs.size()),
                0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

// MAPPED-ADDRESS 192.0.2.9:1000 and XOR-MAPPED-ADDRESS 198.51.100.7:40000.
const Bytes kMapped{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x03, 0xE8, 192, 0, 2, 9};
Bytes xor_mapped() {
  const auto v = xor_address_v4(Addr{false, {198, 51, 100, 7}, 40000});
  Bytes a{0x00, 0x20, 0x00, 0x08};
  a.insert(a.end(), v.begin(), v.end());
  return a;
}
const Bytes kXorV6{0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x01, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

template <class T>
bool is(const Answer& a) {
  return std::holds_alternative<T>(a);
}

TEST(StunBinding, RetransmitsOnScheduleThenGivesUpOnce) {
  Binding b(kServer, t0, kId);
  std::vector<Duration> sent_at;
  for (Instant now = t0; now <= t0 + 45s; now += 10ms) {
    const auto r = b.poll(now);
    if (const auto* s = std::get_if<SendRequest>(&r)) {
      sent_at.push_back(now - t0);
      EXPECT_EQ(s->bytes[0], 0);
      EXPECT_EQ(s->bytes[1], 1);
      EXPECT_EQ(s->bytes[3], 0);
      EXPECT_TRUE(std::equal(kId.begin(), kId.end(), s->bytes.begin() + 8));
    } else if (std::holds_alternative<GaveUp>(r)) {
      EXPECT_EQ(now - t0, 39500ms);
      EXPECT_TRUE(std::holds_alternative<Idle>(b.poll(now + 1s)));
      EXPECT_FALSE(b.next_send());
      break;
    }
  }
  const std::vector<Duration> want{0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
  EXPECT_EQ(sent_at, want);
  // After giving up, a late answer with the same id still maps, once.
  EXPECT_TRUE(is<Mapped>(b.on_datagram(response(0x0101, kId, xor_mapped()))));
  EXPECT_TRUE(is<Repeated>(b.on_datagram(response(0x0101, kId, xor_mapped()))));
}

TEST(StunBinding, LatePollsShiftLaterSendsAndExactInstantSends) {
  Binding b(kServer, t0, kId);
  EXPECT_TRUE(std::holds_alternative<SendRequest>(b.poll(t0)));
  EXPECT_TRUE(std::holds_alternative<Idle>(b.poll(t0 + 499ms)));
  EXPECT_TRUE(std::holds_alternative<SendRequest>(b.poll(t0 + 700ms)));
  EXPECT_EQ(*b.next_send(), t0 + 1700ms);
  EXPECT_TRUE(std::holds_alternative<SendRequest>(b.poll(t0 + 1700ms)));
}

TEST(StunBinding, AnswersTable) {
  struct Case {
    const char* name;
    Bytes datagram;
    int want;  // 0 Mapped(xor), 1 Mapped(plain), 2 NoMapping, 3 NotAnswer
  };
  Bytes both = kMapped;
  const auto x = xor_mapped();
  both.insert(both.end(), x.begin(), x.end());
  Bytes trailing = response(0x0101, kId, x);
  trailing.push_back(0xEE);
  Bytes overrun = x;
  overrun.insert(overrun.end(), {0x80, 0x22, 0x00, 0x10, 0, 0, 0, 0});  // declares 16, has 4
  Bytes odd_length = response(0x0101, kId, x);
  odd_length[3] = 10;
  Bytes bad_cookie = response(0x0101, kId, x);
  bad_cookie[4] = 0x22;
  Bytes short_body = response(0x0101, kId, x);
  short_body.pop_back();
  Bytes foreign_id = response(0x0101, TransactionId{9}, x);
  // Answers a general STUN reader judges otherwise: the probe takes the first IPv4 mapping
  // wherever it stands and reads nothing into integrity or fingerprint attributes.
  Bytes v6_first = kXorV6;
  v6_first.insert(v6_first.end(), x.begin(), x.end());
  Bytes after_integrity{0x00, 0x08, 0x00, 0x14};  // MESSAGE-INTEGRITY (20 bytes, unchecked)
  after_integrity.resize(after_integrity.size() + 20, 0xAB);
  after_integrity.insert(after_integrity.end(), x.begin(), x.end());
  Bytes wrong_fingerprint = x;
  wrong_fingerprint.insert(wrong_fingerprint.end(), {0x80, 0x28, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF});
  wrong_fingerprint.insert(wrong_fingerprint.end(), kMapped.begin(), kMapped.end());
  Bytes short_integrity{0x00, 0x08, 0x00, 0x04, 1, 2, 3, 4};
  short_integrity.insert(short_integrity.end(), kMapped.begin(), kMapped.end());

  const std::vector<Case> cases{
      {"bare success", response(0x0101, kId, {}), 2},
      {"only ipv6 mapping", response(0x0101, kId, kXorV6), 2},
      {"xor wins over an earlier plain", response(0x0101, kId, both), 0},
      {"plain only", response(0x0101, kId, kMapped), 1},
      {"error response", response(0x0111, kId, x), 2},
      {"trailing bytes", trailing, 0},
      {"attribute runs past the message", response(0x0101, kId, overrun), 3},
      {"length not a multiple of 4", odd_length, 3},
      {"wrong cookie", bad_cookie, 3},
      {"body shorter than declared", short_body, 3},
      {"foreign transaction", foreign_id, 3},
      {"binding request", response(0x0001, kId, {}), 3},
      {"19 bytes", Bytes(19, 0), 3},
      {"ipv6 mapping before the ipv4 one", response(0x0101, kId, v6_first), 0},
      {"mapping after message-integrity", response(0x0101, kId, after_integrity), 0},
      {"a wrong fingerprint that is not last", response(0x0101, kId, wrong_fingerprint), 0},
      {"a message-integrity of 4 bytes", response(0x0101, kId, short_integrity), 1},
  };
  for (const auto& c : cases) {
    Binding b(kServer, t0, kId);
    ASSERT_TRUE(std::holds_alternative<SendRequest>(b.poll(t0)));
    const Answer a = b.on_datagram(c.datagram);
    switch (c.want) {
      case 0:
        ASSERT_TRUE(is<Mapped>(a)) << c.name;
        EXPECT_EQ(std::get<Mapped>(a).addr, (Addr{false, {198, 51, 100, 7}, 40000})) << c.name;
        break;
      case 1:
        ASSERT_TRUE(is<Mapped>(a)) << c.name;
        EXPECT_EQ(std::get<Mapped>(a).addr, (Addr{false, {192, 0, 2, 9}, 1000})) << c.name;
        break;
      case 2: EXPECT_TRUE(is<NoMapping>(a)) << c.name; break;
      default: EXPECT_TRUE(is<NotAnswer>(a)) << c.name; break;
    }
    // An answer ends the retransmissions; anything else leaves them running.
    EXPECT_EQ(b.next_send().has_value(), c.want == 3) << c.name;
  }
}

TEST(StunUrls, ParseTable) {
  struct Case {
    std::string_view url;
    std::optional<HostPort> want;
  };
  const std::vector<Case> cases{
      {"stun:stun.example.org:19302", HostPort{"stun.example.org", 19302}},
      {"STUN:Example.org", HostPort{"Example.org", 3478}},
      {"stun:host:+5349", HostPort{"host", 5349}},
      {"stun:host:5349?transport=udp", HostPort{"host", 5349}},
      {"stun:host:65535", HostPort{"host", 65535}},
      {"stuns:host:5349", std::nullopt},
      {"stun:host:65536", std::nullopt},
      {"stun:host:", std::nullopt},
      {"stun:host:++1", std::nullopt},
      {"stun:host:-1", std::nullopt},
      {"stun:host:+", std::nullopt},
      {"stun:[::1]:3478", std::nullopt},
      {"stun:::1", std::nullopt},
      {"stun:", std::nullopt},
      {"stun", std::nullopt},
      {"turn:host", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_host_port(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace transport::stun
