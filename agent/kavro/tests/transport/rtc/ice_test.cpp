#include "transport/rtc/ice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "transport/rtc/stun_ice.h"

using namespace std::chrono_literals;
using transport::Addr;
using transport::rtc::Instant;
namespace ice = transport::rtc::ice;
namespace stun = transport::rtc::stun;

namespace {

Addr addr(const char* ip, std::uint16_t port) { return *Addr::parse_ip(ip, port); }

const Addr kHost = addr("198.51.100.1", 40000);
const Addr kViewer = addr("203.0.113.7", 50000);
const Addr kViewer2 = addr("203.0.113.8", 50001);

// The viewer's side of the checks: a controlling agent written out by hand.
struct Viewer {
  std::string ufrag = "view", pwd = "viewerpasswordviewerpwd";
  std::uint64_t tiebreaker = ~0ull;

  std::vector<std::uint8_t> check(const ice::Agent& host, bool nominate, stun::TxId txid = {1, 2, 3},
                                  bool controlled = false) const {
    return check_as(host.local_credentials(), nominate, txid, controlled);
  }
  std::vector<std::uint8_t> check_as(const ice::Credentials& host, bool nominate, stun::TxId txid = {1, 2, 3},
                                     bool controlled = false) const {
    stun::Message m;
    m.txid = txid;
    m.username = host.ufrag + ":" + ufrag;
    m.priority = 1862270975;
    m.use_candidate = nominate;
    (controlled ? m.ice_controlled : m.ice_controlling) = tiebreaker;
    return stun::build(m, host.pwd);
  }
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& request, const Addr& seen_as) const {
    auto req = stun::parse(request);
    stun::Message m;
    m.cls = stun::Class::Success;
    m.txid = req->txid;
    m.xor_mapped = seen_as;
    return stun::build(m, pwd);
  }
};

struct Fixture : ::testing::Test {
  Instant t0 = Instant{} + 1000s;
  Viewer viewer;
  ice::Agent agent{ice::Credentials{"hostufrg", "hostpasswordhostpassword"}};

  void SetUp() override {
    agent.set_remote_credentials(t0, viewer.ufrag, viewer.pwd);
    ASSERT_TRUE(agent.add_local_candidate(ice::Candidate::local(ice::CandidateType::Host, kHost, kHost)));
  }
  std::vector<transport::rtc::Transmit> drain() {
    std::vector<transport::rtc::Transmit> out;
    while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
    return out;
  }
  std::vector<ice::Event> events() {
    std::vector<ice::Event> out;
    while (auto e = agent.poll_event()) out.push_back(*e);
    return out;
  }
  // Viewer checks with USE-CANDIDATE from `from`; the agent's triggered check is answered.
  void connect_from(const Addr& from, Instant now, stun::TxId txid = {1, 2, 3}) {
    ASSERT_EQ(agent.handle_datagram(now, from, kHost, viewer.check(agent, true, txid)), ice::Agent::Input::Consumed);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);  // the success response
    agent.handle_timeout(now);
    out = drain();
    std::erase_if(out, [&](const auto& t) { return !(t.destination == from); });
    ASSERT_EQ(out.size(), 1u);  // the triggered check toward the viewer
    EXPECT_EQ(out[0].source, kHost);
    auto req = stun::parse(out[0].bytes);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->username, viewer.ufrag + ":" + agent.local_credentials().ufrag);
    EXPECT_TRUE(req->ice_controlled);
    EXPECT_TRUE(stun::integrity_ok(out[0].bytes, *req, viewer.pwd));
    agent.handle_datagram(now, from, kHost, viewer.answer(out[0].bytes, kHost));
  }
};

}  // namespace

TEST(StunIce, RoundTripsAndRefusesTampering) {
  for (const Addr& mapped : {addr("192.0.2.9", 1234), addr("2001:db8::9", 4321)}) {
    stun::Message m;
    m.cls = stun::Class::Success;
    m.txid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    m.xor_mapped = mapped;
    m.username = "abc:de";  // 6 bytes: padded
    auto bytes = stun::build(m, "secret");
    auto back = stun::parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cls, stun::Class::Success);
    EXPECT_EQ(back->xor_mapped, mapped);
    EXPECT_EQ(back->username, "abc:de");
    EXPECT_TRUE(stun::integrity_ok(bytes, *back, "secret"));
    EXPECT_FALSE(stun::integrity_ok(bytes, *back, "other"));
    auto tampered = bytes;
    tampered[bytes.size() - 9] ^= 1;  // inside MESSAGE-INTEGRITY: the fingerprint no longer matches
    EXPECT_FALSE(stun::parse(tampered));
    tampered = bytes;
    tampered.push_back(0);
    EXPECT_FALSE(stun::parse(tampered));  // length field disagrees
  }
  stun::Message e;
  e.cls = stun::Class::Error;
  e.error_code = 487;
  auto back = stun::parse(stun::build(e, ""));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error_code, 487);
  EXPECT_FALSE(back->has_integrity);
}

TEST(IceCandidate, ParsesAndRenders) {
  struct Case {
    const char* line;
    bool ok;
    const char* rendered;
  } cases[] = {
      {"candidate:1 1 udp 2130706431 198.51.100.1 40000 typ host", true,
       "candidate:1 1 udp 2130706431 198.51.100.1 40000 typ host"},
      {"a=candidate:7 1 UDP 1677729535 203.0.113.4 9 typ srflx raddr 10.0.0.1 rport 40000 generation 0\r\n", true,
       "candidate:7 1 UDP 1677729535 203.0.113.4 9 typ srflx raddr 10.0.0.1 rport 40000"},
      {"candidate:2 1 udp 2113942271 2001:db8::1 35810 typ host generation 0 network-cost 999", true,
       "candidate:2 1 udp 2113942271 2001:db8::1 35810 typ host"},
      {"candidate:3 1 udp 1 3f2a.local 9 typ host", false, ""},
      {"candidate:3 1 udp 1 198.51.100.1 9 typ weird", false, ""},
      {"candidate:3 1 udp 1 198.51.100.1", false, ""},
      {"candidate:3 1 udp 1 198.51.100.1 99999 typ host", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ice::Candidate::parse(c.line);
    ASSERT_EQ(r.ok(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(r->to_sdp(), c.rendered);
    }
  }
  auto relay = ice::Candidate::local(ice::CandidateType::Relay, addr("203.0.113.50", 3478), kHost, kHost);
  EXPECT_TRUE(relay.to_sdp().find(" typ relay raddr 198.51.100.1 rport 40000") != std::string::npos);
  EXPECT_EQ(relay.priority, (0u << 24) | (65535u << 8) | 255u);
}

TEST_F(Fixture, PeerReflexiveViewerIsCheckedBackAndSelected) {
  EXPECT_EQ(agent.handle_datagram(t0, kViewer, kHost, {}), ice::Agent::Input::Rejected);
  std::vector<std::uint8_t> dtls = {22, 254, 253};
  EXPECT_EQ(agent.handle_datagram(t0, kViewer, kHost, dtls), ice::Agent::Input::Rejected);  // unknown source

  ASSERT_EQ(agent.handle_datagram(t0, kViewer, kHost, viewer.check(agent, false)), ice::Agent::Input::Consumed);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  auto resp = stun::parse(out[0].bytes);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->cls, stun::Class::Success);
  EXPECT_EQ(resp->xor_mapped, kViewer);
  EXPECT_TRUE(stun::integrity_ok(out[0].bytes, *resp, agent.local_credentials().pwd));
  EXPECT_EQ(out[0].destination, kViewer);
  EXPECT_EQ(agent.remote_candidate_count(), 1u);  // peer-reflexive
  // An authenticated check lets the viewer's DTLS in before our own check completes.
  EXPECT_EQ(agent.handle_datagram(t0, kViewer, kHost, dtls), ice::Agent::Input::Data);
  EXPECT_FALSE(agent.selected());

  connect_from(kViewer, t0 + 1ms);
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(agent.state(), ice::State::Connected);
  ASSERT_TRUE(agent.selected());
  EXPECT_EQ(agent.selected()->first, kHost);
  EXPECT_EQ(agent.selected()->second, kViewer);
  bool selected_event = false;
  for (const auto& e : ev) selected_event |= e.kind == ice::Event::Kind::SelectedPair && e.remote == kViewer;
  EXPECT_TRUE(selected_event);
}

TEST_F(Fixture, WrongCredentialsGet401AndNoPair) {
  for (const auto& creds : {ice::Credentials{"hostufrg", "not the host's password!"},
                            ice::Credentials{"otherufr", agent.local_credentials().pwd}}) {
    agent.handle_datagram(t0, kViewer, kHost, viewer.check_as(creds, true));
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(stun::parse(out[0].bytes)->error_code, 401);
  }
  EXPECT_EQ(agent.remote_candidate_count(), 0u);
  EXPECT_FALSE(agent.selected());
}

TEST_F(Fixture, ACheckFromAViewerRestartingBeforeItsOfferCameIsRefused) {
  // The viewer has restarted (new ufrag and password of its own) and checks from a new port
  // with our current credentials before its offer reached us: no success, no pair, the path
  // stays; once its offer is in, the same port connects.
  connect_from(kViewer, t0);
  events();
  Viewer restarted = viewer;
  restarted.ufrag = "new1";
  restarted.pwd = "newviewerpasswordnewvie";
  agent.handle_datagram(t0 + 1s, kViewer2, kHost, restarted.check(agent, true, {7}));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stun::parse(out[0].bytes)->error_code, 401);
  EXPECT_EQ(agent.remote_candidate_count(), 1u);
  EXPECT_EQ(agent.selected()->second, kViewer);

  viewer = restarted;
  agent.restart(ice::Credentials{"hostnew1", "hostpasswordnewhostpassw"}, viewer.ufrag, viewer.pwd);
  connect_from(kViewer2, t0 + 2s, {8});
  EXPECT_EQ(agent.selected()->second, kViewer2);
}

TEST_F(Fixture, ChecksArePacedRetransmittedAndGiveUp) {
  for (auto a : {kViewer, kViewer2}) {
    auto c = ice::Candidate::local(ice::CandidateType::Host, a, a);
    c.priority = a == kViewer ? 100 : 200;
    ASSERT_TRUE(agent.add_remote_candidate(c));
  }
  EXPECT_EQ(agent.state(), ice::State::Checking);
  agent.handle_timeout(t0);
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, kViewer2);  // higher priority first
  agent.handle_timeout(t0 + 49ms);
  EXPECT_TRUE(drain().empty());  // pacing holds the next new check
  agent.handle_timeout(t0 + 50ms);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, kViewer);

  // Nobody answers: retransmissions at 250, 500, 1000, 1600 ms … then both pairs fail.
  std::vector<Instant> sends;
  Instant now = t0 + 50ms;
  while (auto next = agent.poll_timeout()) {
    if (*next > t0 + 60s) break;
    now = *next;
    agent.handle_timeout(now);
    for (auto& t : drain())
      if (t.destination == kViewer2) sends.push_back(now);
  }
  ASSERT_EQ(sends.size(), 6u);  // 7 transmissions in all
  EXPECT_EQ(sends[0] - t0, 250ms);
  EXPECT_EQ(sends[1] - sends[0], 500ms);
  EXPECT_EQ(sends[2] - sends[1], 1000ms);
  EXPECT_EQ(sends[3] - sends[2], 1600ms);
  EXPECT_FALSE(agent.selected());
}

TEST_F(Fixture, ChecksWithoutASelectedPairFailThirtySecondsAfterTheOffer) {
  // Whatever the offer named, a pair selected by then holds the agent; without one it fails
  // once, sends nothing more and takes nothing more, and a later offer does not buy time.
  struct Case {
    const char* what;
    bool candidate;                   // a remote candidate that never answers
    std::optional<Instant> restart;   // a later offer with fresh credentials
    std::optional<Instant> connects;  // the viewer's checks come in and succeed
  } cases[] = {
      {"an unanswered candidate", true, std::nullopt, std::nullopt},
      {"no candidate at all", false, std::nullopt, std::nullopt},
      {"a later offer at 20 s", true, t0 + 20s, std::nullopt},
      {"checks that succeed at 29 s", true, std::nullopt, t0 + 29s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ice::Agent a{ice::Credentials{"hostufrg", "hostpasswordhostpassword"}};
    Viewer v;
    a.set_remote_credentials(t0, v.ufrag, v.pwd);
    ASSERT_TRUE(a.add_local_candidate(ice::Candidate::local(ice::CandidateType::Host, kHost, kHost)));
    if (c.candidate) {
      ASSERT_TRUE(a.add_remote_candidate(ice::Candidate::local(ice::CandidateType::Host, kViewer, kViewer)));
    }
    std::vector<ice::State> states;
    std::size_t sent_after = 0;
    bool restarted = false, connected = false;
    for (Instant now = t0; now <= t0 + 40s; now += 100ms) {
      if (c.restart && !restarted && now >= *c.restart) {
        v.ufrag = "new1";
        v.pwd = "newviewerpasswordnewvie";
        a.restart(ice::Credentials{"hostnew1", "hostpasswordnewhostpassw"}, v.ufrag, v.pwd);
        ASSERT_TRUE(a.add_remote_candidate(ice::Candidate::local(ice::CandidateType::Host, kViewer2, kViewer2)));
        restarted = true;
      }
      if (c.connects && !connected && now >= *c.connects) {
        a.handle_datagram(now, kViewer, kHost, v.check(a, true));
        connected = true;
      }
      // Before the bound the agent asks to be woken by then at the latest.
      if (now < t0 + 30s && !a.selected()) {
        ASSERT_TRUE(a.poll_timeout());
        EXPECT_LE(*a.poll_timeout(), t0 + 30s);
      }
      a.handle_timeout(now);
      while (auto t = a.poll_transmit()) {
        if (now >= t0 + 30s) ++sent_after;
        // Only a viewer that is there answers (its consent checks too).
        if (c.connects && connected && stun::parse(t->bytes)->cls == stun::Class::Request)
          a.handle_datagram(now, t->destination, kHost, v.answer(t->bytes, kHost));
      }
      while (auto e = a.poll_event())
        if (e->kind == ice::Event::Kind::StateChanged) states.push_back(e->state);
      if (now == t0 + 29900ms) {
        EXPECT_NE(a.state(), ice::State::Failed);
      }
    }
    if (c.connects) {
      EXPECT_EQ(a.state(), ice::State::Connected);
      EXPECT_TRUE(a.selected());
      EXPECT_EQ(std::count(states.begin(), states.end(), ice::State::Failed), 0);
      continue;
    }
    EXPECT_EQ(a.state(), ice::State::Failed);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), ice::State::Failed);
    EXPECT_EQ(std::count(states.begin(), states.end(), ice::State::Failed), 1);
    EXPECT_EQ(sent_after, 0u);
    EXPECT_FALSE(a.poll_timeout());
    // A check that comes after is neither answered nor selects a pair.
    EXPECT_EQ(a.handle_datagram(t0 + 41s, kViewer, kHost, v.check(a, true)), ice::Agent::Input::Rejected);
    EXPECT_FALSE(a.poll_transmit());
    EXPECT_FALSE(a.selected());
  }
}

TEST_F(Fixture, ConsentFreshnessGoesDownUpAndExpires) {
  connect_from(kViewer, t0);
  events();
  Instant now = t0;
  auto run_until = [&](Instant end, bool answer) {
    while (auto next = agent.poll_timeout()) {
      if (*next > end) break;
      now = *next;
      agent.handle_timeout(now);
      for (auto& t : drain())
        if (answer) agent.handle_datagram(now + 10ms, kViewer, kHost, viewer.answer(t.bytes, kHost));
    }
    now = end;
    agent.handle_timeout(now);
    drain();
  };
  run_until(t0 + 10s, true);
  EXPECT_EQ(agent.state(), ice::State::Connected);
  events();
  // The viewer stops answering (stopped process): Down after 4 s of silence.
  Instant stop = now;  // the last answer came at most 1.2 s + 10 ms before
  run_until(stop + 2700ms, false);
  EXPECT_EQ(agent.state(), ice::State::Connected);
  run_until(stop + 4100ms, false);
  EXPECT_EQ(agent.state(), ice::State::Disconnected);
  ASSERT_TRUE(agent.selected());  // still sending while consent holds
  // It answers again: Up.
  run_until(stop + 6s, true);
  EXPECT_EQ(agent.state(), ice::State::Connected);
  // Silence for 30 s: consent expires and nothing may be sent any more.
  // The last answered check can lie up to 1.2 s (the jittered interval) before `stop`.
  stop = now;
  run_until(stop + 28500ms, false);
  EXPECT_TRUE(agent.selected());
  run_until(stop + 31s, false);
  EXPECT_EQ(agent.state(), ice::State::Failed);
  EXPECT_FALSE(agent.selected());
}

TEST_F(Fixture, ConsentHoldsWhileEveryCheckIsAnsweredInItsLifetime) {
  // A viewer that answers every consent check, late or after an ICE restart: the path
  // stays up for far longer than consent would last without the answers.
  struct Case {
    const char* what;
    common::clock::Duration round_trip;
    bool restart;
  } cases[] = {
      {"answers 1.3 s late, after the next check has left", 1300ms, false},
      {"answers 2.5 s late, two checks behind", 2500ms, false},
      {"an ice restart with no new pair nominated", 10ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ice::Agent a{ice::Credentials{"hostufrg", "hostpasswordhostpassword"}};
    Viewer v;
    a.set_remote_credentials(t0, v.ufrag, v.pwd);
    ASSERT_TRUE(a.add_local_candidate(ice::Candidate::local(ice::CandidateType::Host, kHost, kHost)));
    a.handle_datagram(t0, kViewer, kHost, v.check(a, true));
    a.handle_timeout(t0);
    while (auto t = a.poll_transmit())
      if (stun::parse(t->bytes)->cls == stun::Class::Request)
        a.handle_datagram(t0, kViewer, kHost, v.answer(t->bytes, kHost));
    ASSERT_EQ(a.state(), ice::State::Connected);
    if (c.restart) {
      v.ufrag = "new1";
      v.pwd = "newviewerpasswordnewvie";
      a.restart(ice::Credentials{"hostnew1", "hostpasswordnewhostpassw"}, v.ufrag, v.pwd);
    }
    std::deque<std::pair<Instant, std::vector<std::uint8_t>>> answers;  // in flight to the host
    std::size_t checks = 0;
    bool stayed_up = true;
    for (Instant now = t0; now < t0 + 45s;) {
      Instant next = now + 100ms;
      if (auto d = a.poll_timeout(); d && *d < next) next = *d;
      if (!answers.empty() && answers.front().first < next) next = answers.front().first;
      now = next;
      while (!answers.empty() && answers.front().first <= now) {
        a.handle_datagram(now, kViewer, kHost, answers.front().second);
        answers.pop_front();
      }
      a.handle_timeout(now);
      while (auto t = a.poll_transmit()) {
        auto req = stun::parse(t->bytes);
        ASSERT_TRUE(req);
        if (req->cls != stun::Class::Request) continue;
        ASSERT_EQ(t->destination, kViewer);
        ASSERT_EQ(req->username, v.ufrag + ":" + a.local_credentials().ufrag);
        ASSERT_TRUE(stun::integrity_ok(t->bytes, *req, v.pwd));
        ++checks;
        answers.emplace_back(now + c.round_trip, v.answer(t->bytes, kHost));
      }
      stayed_up &= a.state() == ice::State::Connected;
    }
    EXPECT_GE(checks, 30u);
    EXPECT_TRUE(stayed_up);
    EXPECT_TRUE(a.selected());
    EXPECT_EQ(a.round_trip(), c.round_trip) << "measured on the answered checks (what NACK answers wait for)";
  }
}

TEST_F(Fixture, RenominationMovesTheSelectedPair) {
  connect_from(kViewer, t0);
  events();
  connect_from(kViewer2, t0 + 1s, {4, 5, 6});
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, ice::Event::Kind::SelectedPair);
  EXPECT_EQ(ev[0].remote, kViewer2);
  EXPECT_EQ(agent.selected()->second, kViewer2);
}

TEST_F(Fixture, RoleConflictsFollowTheTieBreaker) {
  // Both sides controlled, the viewer's tie-breaker larger: it is told 487 and takes control.
  viewer.tiebreaker = ~0ull;
  agent.handle_datagram(t0, kViewer, kHost, viewer.check(agent, false, {1}, /*controlled=*/true));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stun::parse(out[0].bytes)->error_code, 487);
  EXPECT_FALSE(agent.controlling());
  // Both controlled, ours larger: we take control and answer the check.
  viewer.tiebreaker = 0;
  agent.handle_datagram(t0, kViewer, kHost, viewer.check(agent, false, {1}, /*controlled=*/true));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stun::parse(out[0].bytes)->cls, stun::Class::Success);
  EXPECT_TRUE(agent.controlling());
  // As controlling we nominate the pair once our check on it works.
  agent.handle_timeout(t0);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(stun::parse(out[0].bytes)->ice_controlling);
  agent.handle_datagram(t0, kViewer, kHost, viewer.answer(out[0].bytes, kHost));
  agent.handle_timeout(t0 + 50ms);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(stun::parse(out[0].bytes)->use_candidate);
  agent.handle_datagram(t0 + 50ms, kViewer, kHost, viewer.answer(out[0].bytes, kHost));
  EXPECT_TRUE(agent.selected());

  // Now both controlling, and ours is larger than 0: the viewer is told 487.
  viewer.tiebreaker = 0;
  agent.handle_datagram(t0 + 60ms, kViewer, kHost, viewer.check(agent, false, {2}));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stun::parse(out[0].bytes)->error_code, 487);
  EXPECT_TRUE(agent.controlling());
}

TEST_F(Fixture, RestartKeepsThePathUntilANewPairIsNominated) {
  connect_from(kViewer, t0);
  events();
  const ice::Credentials old_host = agent.local_credentials();
  viewer.ufrag = "new1";
  viewer.pwd = "newviewerpasswordnewvie";
  agent.restart(ice::Credentials{"hostnew1", "hostpasswordnewhostpassw"}, viewer.ufrag, viewer.pwd);
  ASSERT_TRUE(agent.selected());
  EXPECT_EQ(agent.selected()->second, kViewer);
  // A check with the old credentials is refused.
  agent.handle_datagram(t0 + 1s, kViewer, kHost, viewer.check_as(old_host, true, {7}));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stun::parse(out[0].bytes)->error_code, 401);
  connect_from(kViewer2, t0 + 2s, {8});
  EXPECT_EQ(agent.selected()->second, kViewer2);
  EXPECT_EQ(agent.state(), ice::State::Connected);
}

TEST_F(Fixture, CapsRemoteCandidatesAndPairs) {
  ice::Agent small(ice::Credentials{"hostufrg", "hostpasswordhostpassword"}, ice::Limits{3, 2});
  small.set_remote_credentials(t0, "view", "viewerpasswordviewerpwd");
  small.add_local_candidate(ice::Candidate::local(ice::CandidateType::Host, kHost, kHost));
  int added = 0;
  for (std::uint16_t p = 1; p <= 5; ++p)
    added += small.add_remote_candidate(ice::Candidate::local(ice::CandidateType::Host, kViewer.with_port(p),
                                                              kViewer.with_port(p)));
  EXPECT_EQ(added, 3);
  EXPECT_EQ(small.remote_candidate_count(), 3u);
  EXPECT_EQ(small.pair_count(), 2u);
  // An IPv6 remote candidate is never paired with an IPv4 base.
  EXPECT_EQ(agent.add_remote_candidate(ice::Candidate::local(ice::CandidateType::Host, addr("2001:db8::1", 5),
                                                            addr("2001:db8::1", 5))),
            true);
  EXPECT_EQ(agent.pair_count(), 0u);
}

TEST_F(Fixture, InvalidatedRelayCandidateDropsItsPath) {
  const Addr relayed = addr("203.0.113.50", 49152);
  auto relay = ice::Candidate::local(ice::CandidateType::Relay, relayed, relayed, kHost);
  ASSERT_TRUE(agent.add_local_candidate(relay));
  // The viewer reaches us through the relay: responses leave from the relayed address.
  agent.handle_datagram(t0, kViewer, relayed, viewer.check(agent, true));
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, relayed);
  agent.handle_timeout(t0);
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, relayed);
  agent.handle_datagram(t0, kViewer, relayed, viewer.answer(out[0].bytes, relayed));
  ASSERT_TRUE(agent.selected());
  EXPECT_EQ(agent.selected()->first, relayed);
  agent.invalidate_local_candidate(relay);
  EXPECT_FALSE(agent.selected());
  EXPECT_EQ(agent.state(), ice::State::Disconnected);
}

TEST_F(Fixture, RoleConflictAnswerSetsTheRoleOppositeToTheCheck) {
  // Checks on two pairs go out in one role and both come back 487: the role is the one
  // the checks did not claim, however many answers say so.
  for (auto a : {kViewer, kViewer2})
    ASSERT_TRUE(agent.add_remote_candidate(ice::Candidate::local(ice::CandidateType::Host, a, a)));
  auto conflict = [&](const transport::rtc::Transmit& t) {
    stun::Message m;
    m.cls = stun::Class::Error;
    m.txid = stun::parse(t.bytes)->txid;
    m.error_code = 487;
    return stun::build(m, viewer.pwd);
  };
  Instant now = t0;
  for (bool controlled_checks : {true, false}) {
    SCOPED_TRACE(controlled_checks ? "checks claimed controlled" : "checks claimed controlling");
    std::vector<transport::rtc::Transmit> checks;
    for (int tick = 0; tick < 4 && checks.size() < 2; ++tick, now += 50ms) {
      agent.handle_timeout(now);
      for (auto& t : drain()) checks.push_back(std::move(t));
    }
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& c : checks) {
      auto req = stun::parse(c.bytes);
      ASSERT_TRUE(req);
      ASSERT_EQ(req->ice_controlled.has_value(), controlled_checks);
      ASSERT_EQ(req->ice_controlling.has_value(), !controlled_checks);
    }
    for (const auto& c : checks) {
      agent.handle_datagram(now, c.destination, kHost, conflict(c));
      EXPECT_EQ(agent.controlling(), controlled_checks);
    }
  }
}
