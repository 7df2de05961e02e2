#include "transport/rtc/dtls.h"

#include <gtest/gtest.h>

#include <functional>

namespace transport::rtc::dtls {
namespace {

using namespace std::chrono_literals;

Certificate make_certificate() {
  auto c = Certificate::generate();
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return std::move(c).value();
}

// Two endpoints wired back to back on one fake clock. `lose` decides, per datagram in the
// order sent, whether the wire drops it.
struct Pair {
  Certificate client_cert = make_certificate();
  Certificate server_cert = make_certificate();
  std::optional<Endpoint> client, server;
  Instant now{1'000'000'000};
  std::function<bool(const Pair&, bool from_client, int index)> lose = [](const Pair&, bool, int) { return false; };
  int sent = 0;
  std::vector<Event> client_events, server_events;

  void build(std::vector<SrtpProfile> client_profiles = {}, std::string server_fp_at_client = {}) {
    Config c;
    c.role = Role::Client;
    c.certificate = client_cert;
    c.remote_fingerprints = {server_fp_at_client.empty() ? server_cert.fingerprint() : server_fp_at_client};
    if (!client_profiles.empty()) c.srtp_profiles = client_profiles;
    Config s;
    s.role = Role::Server;
    s.certificate = server_cert;
    s.remote_fingerprints = {client_cert.fingerprint()};
    auto a = Endpoint::create(c);
    auto b = Endpoint::create(s);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    client.emplace(std::move(a).value());
    server.emplace(std::move(b).value());
  }

  // Moves datagrams until both sides are quiet; returns whether anything moved.
  bool pump() {
    bool moved = false;
    for (bool again = true; again;) {
      again = false;
      while (auto d = client->poll_datagram()) {
        again = moved = true;
        if (!lose(*this, true, sent++)) server->handle_datagram(now, *d);
      }
      while (auto d = server->poll_datagram()) {
        again = moved = true;
        if (!lose(*this, false, sent++)) client->handle_datagram(now, *d);
      }
    }
    while (auto e = client->poll_event()) client_events.push_back(std::move(*e));
    while (auto e = server->poll_event()) server_events.push_back(std::move(*e));
    return moved;
  }

  // Runs the handshake, advancing the clock to the next deadline whenever the wire is idle.
  void run(int max_steps = 200) {
    client->start(now);
    for (int i = 0; i < max_steps; ++i) {
      pump();
      if (done()) return;
      std::optional<Instant> next;
      for (auto t : {client->next_timeout(), server->next_timeout()})
        if (t && (!next || *t < *next)) next = t;
      if (!next) return;
      now = *next;
      client->handle_timeout(now);
      server->handle_timeout(now);
    }
  }
  bool done() const {
    auto finished = [](State s) { return s != State::New && s != State::Handshaking; };
    return finished(client->state()) && finished(server->state());
  }
};

template <class T>
const T* find(const std::vector<Event>& events) {
  for (const auto& e : events)
    if (auto* p = std::get_if<T>(&e)) return p;
  return nullptr;
}

TEST(DtlsHandshake, ConnectsExportsMatchingKeysAndCarriesData) {
  struct Case {
    std::vector<SrtpProfile> offered;
    SrtpProfile expected;
    std::size_t master;
  };
  for (const Case& k : {Case{{}, SrtpProfile::AeadAes128Gcm, 28},
                        Case{{SrtpProfile::Aes128CmSha1_80}, SrtpProfile::Aes128CmSha1_80, 30},
                        Case{{SrtpProfile::AeadAes256Gcm}, SrtpProfile::AeadAes256Gcm, 44}}) {
    Pair p;
    p.build(k.offered);
    p.run();
    ASSERT_EQ(p.client->state(), State::Connected);
    ASSERT_EQ(p.server->state(), State::Connected);
    EXPECT_TRUE(find<event::Connected>(p.client_events));
    EXPECT_TRUE(find<event::Connected>(p.server_events));
    EXPECT_EQ(p.client->remote_fingerprint(), p.server_cert.fingerprint());
    EXPECT_EQ(p.server->remote_fingerprint(), p.client_cert.fingerprint());

    const auto& a = *p.client->srtp_keying();
    const auto& b = *p.server->srtp_keying();
    EXPECT_EQ(a.profile, k.expected);
    EXPECT_EQ(b.profile, k.expected);
    EXPECT_EQ(a.local.size(), k.master);
    EXPECT_TRUE(a.local == b.remote);
    EXPECT_TRUE(a.remote == b.local);
    EXPECT_FALSE(a.local == a.remote);

    const std::vector<std::uint8_t> hello{1, 2, 3, 4, 5};
    ASSERT_TRUE(p.client->send(hello).ok());
    ASSERT_TRUE(p.server->send(std::vector<std::uint8_t>(1100, 7)).ok());
    p.pump();
    auto* at_server = find<event::Data>(p.server_events);
    auto* at_client = find<event::Data>(p.client_events);
    ASSERT_TRUE(at_server && at_client);
    EXPECT_EQ(at_server->bytes, hello);
    EXPECT_EQ(at_client->bytes.size(), 1100u);

    p.client->close();
    p.pump();
    EXPECT_TRUE(find<event::Closed>(p.server_events));
    EXPECT_EQ(p.server->state(), State::Closed);
    EXPECT_FALSE(p.client->send(hello).ok());
  }
}

TEST(DtlsHandshake, DatagramsStayWithinTheMtu) {
  Pair p;
  p.build();
  std::size_t largest = 0;
  p.client->start(p.now);
  for (int round = 0; round < 10; ++round) {
    for (auto* e : {&*p.client, &*p.server}) {
      auto* other = e == &*p.client ? &*p.server : &*p.client;
      while (auto d = e->poll_datagram()) {
        largest = std::max(largest, d->size());
        other->handle_datagram(p.now, *d);
      }
    }
  }
  EXPECT_EQ(p.client->state(), State::Connected);
  EXPECT_LE(largest, 1200u);
}

TEST(DtlsHandshake, WrongFingerprintFailsTheHandshake) {
  Pair p;
  // A certificate the server does not hold.
  p.build({}, make_certificate().fingerprint());
  p.run();
  ASSERT_EQ(p.client->state(), State::Failed);
  auto* failed = find<event::Failed>(p.client_events);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->reason.find("fingerprint"), std::string::npos);
  EXPECT_FALSE(p.client->srtp_keying());
  EXPECT_FALSE(find<event::Connected>(p.client_events));
  // The alert reaches the server, which must not report a connection either.
  EXPECT_FALSE(find<event::Connected>(p.server_events));
  EXPECT_NE(p.server->state(), State::Connected);
}

TEST(DtlsHandshake, LostFlightsAreRetransmittedOnTheCallersClock) {
  // Datagram indexes in send order: 0 ClientHello; then the server's flight; then the
  // client's second flight; then the server's final flight.
  struct Case {
    const char* what;
    std::function<bool(const Pair&, bool, int)> lose;
  };
  const Case cases[] = {
      {"first client hello", [](const Pair&, bool c, int i) { return c && i == 0; }},
      {"whole server flight", [](const Pair&, bool c, int i) { return !c && i < 6; }},
      {"every other datagram early on", [](const Pair&, bool, int i) { return i < 12 && i % 2 == 1; }},
      // The server is done and stopped its timer; only the client's retransmitted
      // Finished can make it send its last flight again.
      {"server's last flight",
       [](const Pair& p, bool c, int) {
         static int dropped = 0;
         if (!c && p.server->state() == State::Connected && dropped < 2) return ++dropped, true;
         return false;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Pair p;
    p.build();
    p.lose = k.lose;
    const Instant start = p.now;
    p.run();
    EXPECT_EQ(p.client->state(), State::Connected);
    EXPECT_EQ(p.server->state(), State::Connected);
    EXPECT_GT(p.now, start) << "no retransmission was needed";
  }
}

TEST(DtlsHandshake, GivesUpWhenThePeerNeverAnswers) {
  Pair p;
  p.build();
  p.lose = [](const Pair&, bool, int) { return true; };
  p.run(100);
  EXPECT_EQ(p.client->state(), State::Failed);
  auto* failed = find<event::Failed>(p.client_events);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->reason.find("timed out"), std::string::npos);
  // The waits doubled up to the cap, so giving up took a while on the fake clock.
  EXPECT_GT(p.now - Instant{1'000'000'000}, 30s);
  EXPECT_FALSE(p.client->next_timeout());
}

TEST(DtlsHandshake, ForgedDatagramsAfterTheHandshakeAreDropped) {
  // Anyone who can put a datagram on the selected path can send records that fail
  // authentication; DTLS discards them and the session goes on.
  auto record = [](std::uint8_t type, std::uint8_t epoch, std::size_t body) {
    Bytes r = {type, 0xFE, 0xFD, 0, epoch, 0, 0, 0, 0, 0, 9, 0, static_cast<std::uint8_t>(body)};
    for (std::size_t i = 0; i < body; ++i) r.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return r;
  };
  const std::vector<Bytes> forged = {
      record(23, 1, 40),                                           // application data, bad tag
      record(21, 1, 40),                                           // alert, bad tag
      record(22, 0, 4),                                            // handshake garbage in epoch 0
      {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 1},     // length past the end
      {20},
  };
  Pair p;
  p.build();
  p.client->start(p.now);
  // Malformed records are dropped during the handshake as well.
  for (const auto& f : {forged[3], forged[4]}) p.server->handle_datagram(p.now, f);
  p.run();
  ASSERT_EQ(p.client->state(), State::Connected);
  ASSERT_EQ(p.server->state(), State::Connected);
  for (const auto& f : forged) {
    p.server->handle_datagram(p.now, f);
    p.client->handle_datagram(p.now, f);
  }
  ASSERT_TRUE(p.client->send(Bytes{42}).ok());
  p.pump();
  EXPECT_EQ(p.server->state(), State::Connected);
  EXPECT_EQ(p.client->state(), State::Connected);
  EXPECT_FALSE(find<event::Failed>(p.server_events));
  auto* data = find<event::Data>(p.server_events);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes, Bytes{42});
}

TEST(DtlsCertificate, FreshP256CertificatePerCall) {
  auto a = make_certificate();
  auto b = make_certificate();
  EXPECT_NE(a.fingerprint(), b.fingerprint());
  EXPECT_EQ(a.fingerprint().rfind("sha-256 ", 0), 0u);
  EXPECT_EQ(a.fingerprint().size(), 8 + 32 * 3 - 1);
}

TEST(DtlsFingerprint, CanonicalForm) {
  const std::string hex32 = "ab:CD:01:23:45:67:89:ab:cd:ef:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:10:20:30:40:50:60";
  const std::string canon = "sha-256 AB:CD:01:23:45:67:89:AB:CD:EF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:10:20:30:40:50:60";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"sha-256 " + hex32, canon},
      {"SHA-256  " + hex32 + " ", canon},
      {"sha-256 " + hex32.substr(3), std::nullopt},           // too short
      {"sha-256 " + hex32 + ":00", std::nullopt},             // too long
      {"sha-256 " + hex32.substr(0, 4) + "g" + hex32.substr(5), std::nullopt},  // not hex
      {"md5 " + hex32.substr(0, 47), std::nullopt},           // unknown hash
      {hex32, std::nullopt},                                  // no hash name
      {"sha-1 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD",
       "sha-1 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD"},
  };
  for (const auto& k : cases) EXPECT_EQ(canonical_fingerprint(k.in), k.out) << k.in;
}

TEST(DtlsEndpoint, RefusesToStartWithoutAFingerprintToCheck) {
  Config c;
  c.certificate = make_certificate();
  EXPECT_FALSE(Endpoint::create(c).ok());
  c.remote_fingerprints = {"sha-1 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD"};
  EXPECT_FALSE(Endpoint::create(c).ok()) << "sha-1 is too weak to pin a peer";
}

}  // namespace
}  // namespace transport::rtc::dtls
