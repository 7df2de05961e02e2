#include "transport/turn/alloc.h"

#include <gtest/gtest.h>

#include <functional>

namespace transport::turn::alloc {
namespace {

using namespace std::chrono_literals;
using stun::Class;

const Instant t0{50'000'000'000};
const Addr kServer{false, {203, 0, 113, 2}, 3478};
const Addr kRelayed{false, {203, 0, 113, 2}, 50000};
const Addr kPeer{false, {198, 51, 100, 20}, 6000};

TurnServer server() { return TurnServer{kServer, common::Secret("alice"), common::Secret("s3cret")}; }

// An IPv4 address written as its four octets and a port.
struct V4 {
  Ipv4 ip;
  std::uint16_t port = 0;
};
Addr any(const V4& e) { return Addr{false, {e.ip[0], e.ip[1], e.ip[2], e.ip[3]}, e.port}; }
Addr v6_peer() {
  Addr a;
  a.v6 = true;
  a.ip[0] = 0x20;
  a.port = 1;
  return a;
}

std::vector<Bytes> sends(const std::vector<Step>& steps) {
  std::vector<Bytes> out;
  for (const auto& s : steps) {
    if (const auto* x = std::get_if<step::Send>(&s)) out.push_back(x->bytes);
  }
  return out;
}

stun::Message msg(const Bytes& b) {
  auto m = stun::parse(b);
  EXPECT_TRUE(m);
  return *m;
}

const std::array<std::uint8_t, 16> kKey = [] {
  const std::string u = "alice", r = "example.org", p = "s3cret";
  return wire::long_term_key({reinterpret_cast<const std::uint8_t*>(u.data()), u.size()},
                             {reinterpret_cast<const std::uint8_t*>(r.data()), r.size()},
                             {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
}();

// A server answer to `request` (same method and transaction id), optionally signed.
Bytes answer(const Bytes& request, Class cls, const std::function<void(stun::Builder&)>& attrs, bool sign = true,
             const std::array<std::uint8_t, 16>& key = kKey) {
  const auto req = msg(request);
  stun::Builder b(stun::message_type(req.method_code, cls), req.transaction_id);
  if (attrs) attrs(b);
  if (sign) b.message_integrity(key);
  b.fingerprint();
  return b.bytes();
}
Bytes challenge(const Bytes& request, std::uint16_t code, std::string_view nonce, bool with_realm = true) {
  return answer(request, Class::Error, [&](stun::Builder& b) {
    b.error_code(code, "x");
    if (with_realm) b.attribute(stun::attr::Realm, "example.org");
    b.attribute(stun::attr::Nonce, nonce);
  }, false);
}
Bytes allocated(const Bytes& request, std::optional<std::uint32_t> lifetime = 600) {
  return answer(request, Class::Success, [&](stun::Builder& b) {
    b.xor_address_v4(wire::attr::XorRelayedAddress, kRelayed).xor_address_v4(stun::attr::XorMappedAddress, Addr{false, {198, 51, 100, 1}, 777});
    if (lifetime) b.attribute_u32(wire::attr::Lifetime, *lifetime);
  });
}

// Runs the 401 dance and the signed Allocate up to Allocated; returns the allocation.
Allocation allocate(std::optional<std::uint32_t> lifetime = 600) {
  Allocation a(server(), t0);
  auto first = sends(a.poll(t0));
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<inbound::Consumed>(a.on_datagram(challenge(first[0], 401, "n1"))));
  auto second = sends(a.poll(t0 + 10ms));
  EXPECT_EQ(second.size(), 1u);
  const auto in = a.on_datagram(allocated(second[0], lifetime));
  EXPECT_TRUE(std::holds_alternative<inbound::Allocated>(in));
  return a;
}

TEST(RelayAllocation, ChallengeThenSignedAllocate) {
  Allocation a(server(), t0);
  EXPECT_TRUE(sends(a.poll(t0 - 1ms)).size() == 1);  // due at once, whatever the instant
  Allocation b(server(), t0);
  const auto first = sends(b.poll(t0));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), 44u);  // REQUESTED-TRANSPORT, LIFETIME, FINGERPRINT
  EXPECT_FALSE(msg(first[0]).has(stun::attr::Username));
  b.on_datagram(challenge(first[0], 401, "n1"));
  const auto second = sends(b.poll(t0 + 1ms));
  ASSERT_EQ(second.size(), 1u);
  const auto m = msg(second[0]);
  EXPECT_NE(m.transaction_id, msg(first[0]).transaction_id);
  EXPECT_TRUE(m.integrity_ok(kKey));
  EXPECT_TRUE(m.has_fingerprint);
  EXPECT_TRUE(m.has(stun::attr::Nonce));
  // A second 401 refuses the Allocate.
  const auto in = b.on_datagram(challenge(second[0], 401, "n2"));
  ASSERT_TRUE(std::holds_alternative<inbound::Failed>(in));
  EXPECT_EQ(to_string(std::get<inbound::Failed>(in).failure), "Refused { method: Allocate, code: 401 }");
  EXPECT_TRUE(std::holds_alternative<state::Failed>(b.state()));
  EXPECT_FALSE(b.deadline());
}

TEST(RelayAllocation, UnsignedOrForgedSuccessIsIgnoredOnceChallenged) {
  Allocation a(server(), t0);
  a.on_datagram(challenge(sends(a.poll(t0))[0], 401, "n1"));
  const Bytes signed_req = sends(a.poll(t0))[0];
  // Without MESSAGE-INTEGRITY: ignored, the request stays in flight.
  EXPECT_TRUE(std::holds_alternative<inbound::Consumed>(a.on_datagram(answer(signed_req, Class::Success, [](stun::Builder& b) {
    b.xor_address_v4(wire::attr::XorRelayedAddress, kRelayed);
  }, false))));
  EXPECT_TRUE(std::holds_alternative<state::Allocating>(a.state()));
  EXPECT_EQ(a.in_flight(), 1u);
  // Signed with another key: ignored as well.
  const std::array<std::uint8_t, 16> wrong{};
  EXPECT_TRUE(std::holds_alternative<inbound::Consumed>(a.on_datagram(answer(signed_req, Class::Success, [](stun::Builder& b) {
    b.xor_address_v4(wire::attr::XorRelayedAddress, kRelayed);
  }, true, wrong))));
  EXPECT_EQ(a.in_flight(), 1u);
  // The genuine answer still lands.
  EXPECT_TRUE(std::holds_alternative<inbound::Allocated>(a.on_datagram(allocated(signed_req))));
}

TEST(RelayAllocation, RefreshScheduleFromLifetime) {
  struct Case {
    std::optional<std::uint32_t> lifetime;
    Duration at;
  };
  for (const Case& c : {Case{0, 300s}, Case{std::nullopt, 300s}, Case{601, 300500ms}, Case{60, 30s}}) {
    Allocation a = allocate(c.lifetime);
    // Lifetimes count from the first send of the answered (signed) Allocate at t0 + 10 ms.
    EXPECT_EQ(*a.refresh_at(), t0 + 10ms + c.at) << (c.lifetime ? *c.lifetime : -1);
  }
}

TEST(RelayAllocation, StaleNonceRetriesOnceThenFails) {
  Allocation a = allocate(60);
  const auto refresh = sends(a.poll(t0 + 10ms + 30s));
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(msg(refresh[0]).u32(wire::attr::Lifetime), 600u);
  EXPECT_TRUE(std::holds_alternative<inbound::Consumed>(a.on_datagram(challenge(refresh[0], 438, "n2", false))));
  const auto retry = sends(a.poll(t0 + 31s));
  ASSERT_EQ(retry.size(), 1u);
  const auto nonce = msg(retry[0]).find(stun::attr::Nonce);
  EXPECT_EQ(std::string(nonce->begin(), nonce->end()), "n2");
  EXPECT_TRUE(msg(retry[0]).integrity_ok(kKey));  // the realm was kept from the first challenge
  const auto in = a.on_datagram(challenge(retry[0], 438, "n3"));
  ASSERT_TRUE(std::holds_alternative<inbound::Failed>(in));
  EXPECT_EQ(std::get<inbound::Failed>(in).failure, (Failure{Refused{Method::Refresh, 438}}));
}

TEST(RelayAllocation, UnansweredAllocateFailsAfterSevenSends) {
  Allocation a(server(), t0);
  std::vector<Duration> at;
  std::optional<Failure> failed;
  for (Instant now = t0; now <= t0 + 41s && !failed; now += 100ms) {
    for (const auto& s : a.poll(now)) {
      if (std::holds_alternative<step::Send>(s)) at.push_back(now - t0);
      if (const auto* f = std::get_if<step::Failed>(&s)) {
        failed = f->failure;
        EXPECT_EQ(now - t0, 39500ms);
      }
    }
  }
  EXPECT_EQ(at, (std::vector<Duration>{0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(to_string(*failed), "Unanswered(Allocate)");
}

TEST(RelayAllocation, PermissionsArePacedFourPerSecond) {
  Allocation a(server(), t0);
  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_TRUE(a.permit(any({{198, 51, 100, i}, 0})));
  EXPECT_TRUE(a.permit(Addr{false, {198, 51, 100, 1}, 9}));  // already listed
  EXPECT_EQ(a.permissions().size(), 5u);
  // Nothing goes out for them while allocating.
  a.on_datagram(challenge(sends(a.poll(t0))[0], 401, "n1"));
  const auto signed_alloc = sends(a.poll(t0 + 1ms));
  EXPECT_EQ(signed_alloc.size(), 1u);
  a.on_datagram(allocated(signed_alloc[0]));
  const Instant t1 = t0 + 2s;
  EXPECT_EQ(sends(a.poll(t1)).size(), 4u);
  EXPECT_EQ(*a.deadline(), t1 + 500ms);  // the pending requests' retransmissions
  EXPECT_TRUE(sends(a.poll(t1 + 999ms)).size() == 4u);  // only retransmissions, not the fifth
  EXPECT_EQ(a.permissions()[4].state, EntryState::New);
  a.poll(t1 + 1s);
  EXPECT_EQ(a.permissions()[4].state, EntryState::Pending);
}

TEST(RelayAllocation, PermissionsAreCappedAndRefreshesPacedWithNewOnes) {
  // An offer can name a thousand addresses: the allocation holds a bounded number.
  Allocation a = allocate();
  std::size_t taken = 0;
  for (int i = 0; i < 20000; ++i) taken += a.permit(any({{203, 0, std::uint8_t(i >> 8), std::uint8_t(i)}, 0}));
  EXPECT_EQ(taken, kMaxPermissions);
  EXPECT_EQ(a.permissions().size(), kMaxPermissions);
  EXPECT_TRUE(a.permit(Addr{false, {203, 0, 0, 1}, 7})) << "a listed address stays permitted";

  Allocation b = allocate();
  const Instant t1 = t0 + 1s;
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(b.permit(any({{203, 0, 113, i}, 0})));
  const auto first = sends(b.poll(t1));
  ASSERT_EQ(first.size(), 4u);
  for (const auto& r : first) b.on_datagram(answer(r, Class::Success, nullptr));
  // Their refreshes fall due as four new permissions arrive: still four a second.
  const Instant t2 = t1 + 240s;
  for (std::uint8_t i = 5; i <= 8; ++i) ASSERT_TRUE(b.permit(any({{203, 0, 113, i}, 0})));
  const auto refreshes = sends(b.poll(t2));
  EXPECT_EQ(refreshes.size(), 4u);
  for (const auto& r : refreshes) b.on_datagram(answer(r, Class::Success, nullptr));
  EXPECT_EQ(*b.deadline(), t2 + 1s);
  EXPECT_TRUE(sends(b.poll(t2 + 999ms)).empty());
  EXPECT_EQ(sends(b.poll(t2 + 1s)).size(), 4u);
}

TEST(RelayAllocation, PermitRefusesPrivateAndSpecialAddresses) {
  Allocation a(server(), t0);
  struct Case {
    Ipv4 ip;
    bool ok;
  };
  for (const Case& c : {Case{{192, 168, 1, 10}, false}, Case{{100, 64, 0, 1}, false}, Case{{172, 31, 255, 255}, false},
                        Case{{224, 0, 0, 1}, false}, Case{{10, 1, 2, 3}, false}, Case{{127, 0, 0, 1}, false},
                        Case{{169, 254, 9, 9}, false}, Case{{0, 1, 2, 3}, false}, Case{{255, 255, 255, 255}, false},
                        Case{{100, 128, 0, 1}, true}, Case{{172, 32, 0, 1}, true}, Case{{203, 0, 113, 77}, true}}) {
    EXPECT_EQ(a.permit(any({c.ip, 0})), c.ok) << int(c.ip[0]) << "." << int(c.ip[1]);
  }
  EXPECT_FALSE(a.permit(v6_peer()));
  EXPECT_FALSE(a.bind_channel(v6_peer()));
  EXPECT_FALSE(a.bind_channel(Addr{false, {10, 0, 0, 1}, 5}));
}

TEST(RelayAllocation, WrapChoosesChannelThenSendIndication) {
  Allocation a = allocate();
  const Bytes payload{1, 2, 3};
  EXPECT_FALSE(a.wrap(kPeer, payload));  // no permission yet
  a.permit(kPeer);
  const auto perm = sends(a.poll(t0 + 1s));
  ASSERT_EQ(perm.size(), 1u);
  EXPECT_EQ(msg(perm[0]).xor_address_v4(wire::attr::XorPeerAddress), kPeer.with_port(0));
  EXPECT_FALSE(a.wrap(kPeer, payload));  // still pending
  a.on_datagram(answer(perm[0], Class::Success, nullptr));
  EXPECT_EQ(a.permissions()[0].refresh_at, t0 + 1s + 240s);

  const auto ind = a.wrap(kPeer, payload);
  ASSERT_TRUE(ind);
  const auto m = msg(*ind);
  EXPECT_EQ(m.method(), Method::Send);
  EXPECT_EQ(m.cls, Class::Indication);
  EXPECT_FALSE(m.has_fingerprint);
  EXPECT_FALSE(m.integrity_at);
  EXPECT_EQ(m.xor_address_v4(wire::attr::XorPeerAddress), kPeer);
  EXPECT_FALSE(a.wrap(kPeer, Bytes(65'469, 0)));
  EXPECT_TRUE(a.wrap(kPeer, Bytes(65'468, 0)));
  EXPECT_FALSE(a.wrap(v6_peer(), payload));

  const auto number = a.bind_channel(kPeer);
  ASSERT_EQ(number, 0x4000);
  EXPECT_EQ(a.bind_channel(kPeer), 0x4000);
  const auto bind = sends(a.poll(t0 + 2s));
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(msg(bind[0]).u32(wire::attr::ChannelNumber), 0x40000000u);
  a.on_datagram(answer(bind[0], Class::Success, nullptr));
  EXPECT_EQ(*a.wrap(kPeer, payload), (Bytes{0x40, 0x00, 0, 3, 1, 2, 3}));

  // Inbound: ChannelData and Data indications from the peer.
  const Bytes cd{0x40, 0x00, 0, 2, 9, 8, 0, 0};
  const auto relayed = a.on_datagram(cd);
  ASSERT_TRUE(std::holds_alternative<inbound::Relayed>(relayed));
  EXPECT_EQ(std::get<inbound::Relayed>(relayed).peer, kPeer);
  EXPECT_EQ(std::get<inbound::Relayed>(relayed).payload.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<inbound::Consumed>(a.on_datagram(Bytes{0x40, 0x01, 0, 1, 7})));
  EXPECT_TRUE(std::holds_alternative<inbound::NotRelay>(a.on_datagram(Bytes{0x40, 0x00, 0, 9, 7})));
  stun::Builder data(Method::Data, Class::Indication, stun::random_transaction_id());
  data.xor_address_v4(wire::attr::XorPeerAddress, kPeer).attribute(wire::attr::Data, Bytes{5, 5});
  const auto di = a.on_datagram(data.bytes());
  ASSERT_TRUE(std::holds_alternative<inbound::Relayed>(di));
  EXPECT_EQ(std::get<inbound::Relayed>(di).payload.size(), 2u);
}

TEST(RelayAllocation, ResponsesThatMatchNothing) {
  Allocation a = allocate();
  stun::Builder binding(Method::Binding, Class::Success, stun::random_transaction_id());
  EXPECT_TRUE(std::holds_alternative<inbound::NotRelay>(a.on_datagram(binding.bytes())));
  stun::Builder refresh(Method::Refresh, Class::Success, stun::random_transaction_id());
  EXPECT_TRUE(std::holds_alternative<inbound::Consumed>(a.on_datagram(refresh.bytes())));
  stun::Builder foreign(0x0123, stun::random_transaction_id());
  EXPECT_TRUE(std::holds_alternative<inbound::NotRelay>(a.on_datagram(foreign.bytes())));
  stun::Builder request(Method::Allocate, Class::Request, stun::random_transaction_id());
  EXPECT_TRUE(std::holds_alternative<inbound::NotRelay>(a.on_datagram(request.bytes())));
  EXPECT_TRUE(std::holds_alternative<inbound::NotRelay>(a.on_datagram(Bytes{0, 1, 0})));
}

TEST(RelayAllocation, RefusedPermissionAndChannelLoseOnlyThatPeer) {
  Allocation a = allocate();
  a.permit(kPeer);
  const auto perm = sends(a.poll(t0 + 1s));
  const auto in = a.on_datagram(answer(perm[0], Class::Error, [](stun::Builder& b) { b.error_code(403); }));
  ASSERT_TRUE(std::holds_alternative<inbound::PeerLost>(in));
  EXPECT_EQ(std::get<inbound::PeerLost>(in).peer, kPeer.with_port(0));
  EXPECT_EQ(to_string(std::get<inbound::PeerLost>(in).failure), "Refused { method: CreatePermission, code: 403 }");
  EXPECT_TRUE(a.permissions().empty());
  EXPECT_TRUE(std::holds_alternative<state::Allocated>(a.state()));
}

TEST(RelayAllocation, AllocateWithoutRelayedIpv4Fails) {
  Allocation a(server(), t0);
  const auto first = sends(a.poll(t0));
  const auto in = a.on_datagram(answer(first[0], Class::Success, [](stun::Builder& b) {
    Addr v6 = v6_peer();
    b.xor_address(wire::attr::XorRelayedAddress, v6);
  }, false));
  ASSERT_TRUE(std::holds_alternative<inbound::Failed>(in));
  EXPECT_EQ(to_string(std::get<inbound::Failed>(in).failure), "NoRelayedAddress");
}

TEST(RelayAllocation, ChannelNumbersRunOutAfter4096) {
  Allocation a(server(), t0);
  for (int i = 0; i < 4096; ++i) {
    ASSERT_TRUE(a.bind_channel(Addr{false, {198, 51, 100, 20}, std::uint16_t(1000 + i)}));
  }
  EXPECT_FALSE(a.bind_channel(Addr{false, {198, 51, 100, 20}, 9999}));
}

TEST(RelayAllocation, Release) {
  Allocation allocating(server(), t0);
  EXPECT_FALSE(allocating.release());
  EXPECT_TRUE(std::holds_alternative<state::Released>(allocating.state()));
  EXPECT_FALSE(allocating.permit(kPeer));

  Allocation a = allocate();
  const auto bye = a.release();
  ASSERT_TRUE(bye);
  const auto m = msg(*bye);
  EXPECT_EQ(m.method(), Method::Refresh);
  EXPECT_EQ(m.u32(wire::attr::Lifetime), 0u);
  EXPECT_TRUE(m.integrity_ok(kKey));
  EXPECT_FALSE(a.release());
  EXPECT_TRUE(sends(a.poll(t0 + 1000s)).empty());
  EXPECT_FALSE(a.deadline());
}

}  // namespace
}  // namespace transport::turn::alloc

namespace transport::turn {
namespace {

TEST(RelayUrls, ParseTable) {
  struct Case {
    std::string_view url;
    std::optional<stun::HostPort> want;
  };
  const std::vector<Case> cases{
      {"turn:relay.example.org:3478?transport=udp", stun::HostPort{"relay.example.org", 3478}},
      {"TURN:relay.example.org?Transport=UDP", stun::HostPort{"relay.example.org", 3478}},
      {"turn:relay:5000?foo=bar&transport=udp", stun::HostPort{"relay", 5000}},
      {"turn:relay:5000?foo=bar", stun::HostPort{"relay", 5000}},
      {"turn:relay?transport=tcp", std::nullopt},
      {"turn:relay?transport=udpx", std::nullopt},
      {"turns:relay:5349", std::nullopt},
      {"stun:relay", std::nullopt},
      {"turn:[2001:db8::1]:3478", std::nullopt},
      {"turn:relay:70000", std::nullopt},
      {"turn:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_host_port(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace transport::turn
