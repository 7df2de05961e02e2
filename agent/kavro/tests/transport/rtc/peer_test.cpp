// RtcPeer on loopback without a viewer: binding rules, the STUN probe's answers, offers and
// candidates, the out-queue, datagram drops and the read wait.
#include "transport/rtc/peer.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <thread>

#include "common/queue.h"
#include "sdp_offers.h"
#include "transport/rtc/stun_ice.h"

using namespace std::chrono_literals;
using transport::Addr;
using transport::rtc::PeerEvent;
using transport::rtc::RtcPeer;
namespace pe = transport::rtc::peer_event;
using Kind = transport::rtc::ChannelKind;

namespace {

const Addr kLoopback = *Addr::parse_ip("127.0.0.1", 0);

// A UDP socket on loopback standing in for a server or a stranger.
struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Addr addr;
  Udp() {
    sockaddr_storage ss;
    socklen_t len = kLoopback.to_sockaddr(ss);
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    addr = *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~Udp() { ::close(fd); }
  std::optional<std::pair<std::vector<std::uint8_t>, Addr>> recv(int ms = 500) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    buf.resize(std::size_t(n));
    return std::make_pair(buf, *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len));
  }
  void send(const Addr& to, std::span<const std::uint8_t> bytes) {
    sockaddr_storage ss;
    socklen_t len = to.to_sockaddr(ss);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
};

struct PeerFixture : ::testing::Test {
  common::clock::ManualClock clock;
  std::unique_ptr<RtcPeer> bind(std::optional<Addr> stun = std::nullopt, Addr local = kLoopback) {
    auto p = RtcPeer::bind({.local = local, .stun_server = stun, .bitrate = 8'000'000, .clock = &clock});
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
    return p.ok() ? std::move(p.value()) : nullptr;
  }
  std::vector<PeerEvent> poll(RtcPeer& p, common::clock::Duration wait = 0ns) {
    std::vector<PeerEvent> ev;
    auto s = p.poll(clock.now(), wait, ev);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return ev;
  }
  template <class T>
  static std::vector<T> of(const std::vector<PeerEvent>& ev) {
    std::vector<T> out;
    for (const auto& e : ev)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
};

}  // namespace

TEST(RtpTime, NinetyKilohertzFromTheFirstFrame) {
  struct Case {
    std::int64_t ts, base;
    std::uint64_t clock;
    std::uint32_t rtp;
  } cases[] = {
      {5'000, 5'000, 1'000'000'000, 0},                 // the first admitted frame
      {4'000, 5'000, 1'000'000'000, 0},                 // captured before it
      {1'000'005'000, 5'000, 1'000'000'000, 90'000},    // 1 s later on a nanosecond clock
      {1'001, 1, 1'000, 90'000},                        // millisecond clock
      {33, 0, 90'000, 33},                              // already 90 kHz
      {INT64_MAX, INT64_MIN, 1'000'000'000, static_cast<std::uint32_t>((static_cast<unsigned __int128>(UINT64_MAX) * 90000u / 1'000'000'000u))},
      {10, 0, 0, 900'000},                              // a clock of 0 counts as 1
  };
  for (const auto& c : cases) EXPECT_EQ(transport::rtc::rtp_time_90k(c.ts, c.base, c.clock), c.rtp) << c.ts;
}

TEST_F(PeerFixture, BindRefusesABusyAddressAndKeepsTheProbeToUsableServers) {
  Udp busy;
  auto taken = RtcPeer::bind({.local = busy.addr, .timestamp_clock = 1, .bitrate = 1'000'000, .clock = &clock});
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().message.starts_with("bind 127.0.0.1:" + std::to_string(busy.addr.port) + " for udp: "));
  EXPECT_EQ(taken.error().kind, transport::rtc::ErrorKind::Socket);

  struct Case {
    const char* server;
    bool probe;
  } cases[] = {
      {"127.0.0.1", true},     // loopback to loopback
      {"203.0.113.9", false},  // loopback socket, outside server
      {"::1", false},          // another family
  };
  for (const auto& c : cases) {
    auto p = bind(Addr::parse_ip(c.server, 3478));
    EXPECT_EQ(p->has_stun_probe(), c.probe) << c.server;
    EXPECT_FALSE(p->has_relay_allocation());
    poll(*p);
    if (!c.probe) {
      EXPECT_EQ(p->counters().datagrams_sent, 0u);
    }
  }
}

TEST_F(PeerFixture, StunAnswersGiveOneServerReflexiveCandidate) {
  Udp server;
  auto p = bind(server.addr);
  ASSERT_TRUE(p->accept_offer(kAiortcOffer).ok());
  auto ev = poll(*p);
  ASSERT_EQ(of<pe::LocalCandidate>(ev).size(), 1u);  // the host candidate
  auto req = server.recv();
  ASSERT_TRUE(req);
  auto request = transport::rtc::stun::parse(req->first);
  ASSERT_TRUE(request);

  // A stranger's packet from the server's address is not an answer.
  std::vector<std::uint8_t> junk = {0, 1, 2, 3};
  server.send(p->local_addr(), junk);
  ev = poll(*p, 100ms);
  auto dropped = of<pe::DatagramDropped>(ev);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].reason, "not an answer to this peer's stun binding");

  transport::rtc::stun::Message answer;
  answer.cls = transport::rtc::stun::Class::Success;
  answer.txid = request->txid;
  answer.xor_mapped = *Addr::parse_ip("203.0.113.77", 40000);
  auto bytes = transport::rtc::stun::build(answer, "");
  server.send(p->local_addr(), bytes);
  ev = poll(*p, 100ms);
  ev = poll(*p);
  auto cands = of<pe::LocalCandidate>(ev);
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_TRUE(cands[0].line.find(" 203.0.113.77 40000 typ srflx raddr 127.0.0.1 rport ") != std::string::npos)
      << cands[0].line;
  // The same answer again (a retransmitted request) is ignored.
  server.send(p->local_addr(), bytes);
  poll(*p, 100ms);
  EXPECT_TRUE(of<pe::LocalCandidate>(poll(*p)).empty());
}

TEST_F(PeerFixture, StunAnswerNamingTheSocketItselfGivesNoCandidate) {
  Udp server;
  auto p = bind(server.addr);
  ASSERT_TRUE(p->accept_offer(kAiortcOffer).ok());
  poll(*p);
  auto req = server.recv();
  ASSERT_TRUE(req);
  transport::rtc::stun::Message answer;
  answer.cls = transport::rtc::stun::Class::Success;
  answer.txid = transport::rtc::stun::parse(req->first)->txid;
  answer.xor_mapped = p->local_addr();
  server.send(p->local_addr(), transport::rtc::stun::build(answer, ""));
  auto ev = poll(*p, 100ms);
  auto more = poll(*p);
  ev.insert(ev.end(), more.begin(), more.end());
  EXPECT_TRUE(of<pe::LocalCandidate>(ev).empty());
  EXPECT_TRUE(of<pe::DatagramDropped>(ev).empty());
}

TEST_F(PeerFixture, OffersAndCandidates) {
  auto p = bind();
  auto bad = p->accept_offer("v=0\r\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "parse offer: the offer has no media sections");
  EXPECT_EQ(bad.error().kind, transport::rtc::ErrorKind::Offer);

  auto answer = p->accept_offer(kChromiumOffer);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_NE(answer->find("a=fingerprint:" + p->local_dtls_fingerprint()), std::string::npos);
  auto host = of<pe::LocalCandidate>(poll(*p));
  ASSERT_EQ(host.size(), 1u);
  EXPECT_NE(answer->find("a=" + host[0].line), std::string::npos);
  // A later offer (an ICE restart) keeps the candidates and adds no second host candidate.
  ASSERT_TRUE(p->accept_offer(kChromiumOffer).ok());
  EXPECT_TRUE(of<pe::LocalCandidate>(poll(*p)).empty());
  EXPECT_EQ(p->accepted_offers(), 2u);
  EXPECT_FALSE(p->remote_dtls_fingerprint());

  auto garbage = p->add_remote_candidate("candidate:1 1 udp");
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().message.starts_with("parse remote candidate: "));
  EXPECT_EQ(garbage.error().kind, transport::rtc::ErrorKind::Candidate);
  // Viewer relay addresses: remembered once each, at most 32, yet every one reaches ICE.
  for (int round = 0; round < 2; ++round)
    for (int i = 1; i <= 33; ++i)
      ASSERT_TRUE(p->add_remote_candidate("candidate:9 1 udp 16777215 203.0.113." + std::to_string(i) +
                                          " 3478 typ relay raddr 0.0.0.0 rport 0")
                      .ok());
  EXPECT_EQ(p->viewer_relay_addresses().size(), 32u);
  EXPECT_EQ(p->viewer_relay_addresses().front(), *Addr::parse_ip("203.0.113.1", 3478));
}

TEST_F(PeerFixture, AViewerThatNeverAnswersIsNeverConnectedThirtySecondsAfterItsOffer) {
  // Its offer claims a loopback address where something is, but nothing there answers the
  // checks: once, 30 s after the offer, the peer says it never connected; no link went down.
  Udp silent;
  auto p = bind();
  const auto offered = clock.now();
  ASSERT_TRUE(p->accept_offer(kChromiumOffer).ok());
  ASSERT_TRUE(p->add_remote_candidate("candidate:99 1 udp 2130706431 127.0.0.1 " + std::to_string(silent.addr.port) +
                                      " typ host")
                  .ok());
  std::vector<common::clock::Duration> never;
  std::size_t downs = 0, checks = 0;
  for (; clock.now() - offered <= 40s; clock.advance(250ms)) {
    for (const auto& e : poll(*p)) {
      if (std::holds_alternative<pe::NeverConnected>(e)) never.push_back(clock.now() - offered);
      if (const auto* s = std::get_if<pe::IceState>(&e)) downs += s->state == transport::rtc::IceLink::Down;
    }
    while (silent.recv(0)) ++checks;
  }
  EXPECT_GT(checks, 0u);  // it was checked, and never answered
  ASSERT_EQ(never.size(), 1u);
  EXPECT_EQ(never[0], 30s);
  EXPECT_EQ(downs, 0u);
  EXPECT_EQ(p->connection_state(), transport::rtc::ConnectionState::New);
}

TEST_F(PeerFixture, RelayCandidatesInsideTheOfferMakeARelayPath) {
  // A viewer that gathers before it offers (a browser with a relay-only policy) trickles
  // nothing: its relay candidates come in the offer, and a path toward them is relayed all the
  // same. Host candidates are not relays; a restart's offer adds its new relay.
  auto with = [](const std::string& line) {
    std::string offer = kChromiumOffer;
    const std::string after = "network-cost 999\n";
    offer.insert(offer.find(after) + after.size(), "a=" + line + "\n");
    return offer;
  };
  auto p = bind();
  ASSERT_TRUE(p->accept_offer(with("candidate:7 1 udp 16777215 203.0.113.9 51000 typ relay raddr 0.0.0.0 rport 0")).ok());
  EXPECT_EQ(p->viewer_relay_addresses(), std::vector<Addr>{*Addr::parse_ip("203.0.113.9", 51000)});
  ASSERT_TRUE(p->accept_offer(with("candidate:8 1 udp 16777215 203.0.113.9 51002 typ relay raddr 0.0.0.0 rport 0")).ok());
  ASSERT_TRUE(p->accept_offer(kChromiumOffer).ok());
  EXPECT_EQ(p->viewer_relay_addresses(),
            (std::vector<Addr>{*Addr::parse_ip("203.0.113.9", 51000), *Addr::parse_ip("203.0.113.9", 51002)}));
}

TEST_F(PeerFixture, OutQueueDropsTheOldestBeyond64KiB) {
  auto p = bind();
  std::vector<std::uint8_t> chunk(4096, 'a');
  p->write_channel(Kind::KavroInput, false, chunk);
  for (int i = 1; i < 16; ++i) p->write_channel(Kind::KavroMeta, true, chunk);
  EXPECT_EQ(p->out_queue().total, 65536u);
  EXPECT_TRUE(of<pe::ChannelOverflow>(poll(*p)).empty());  // exactly the limit: nothing dropped

  std::vector<std::uint8_t> one = {'b'};
  p->write_channel(Kind::KavroControl, false, one);
  auto over = of<pe::ChannelOverflow>(poll(*p));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].channel, Kind::KavroInput);  // the oldest record's kind
  EXPECT_EQ(over[0].dropped, 1u);

  // A record above the limit alone pushes out everything older and waits by itself.
  std::vector<std::uint8_t> huge(70000, 'c');
  p->write_channel(Kind::KavroCursor, false, huge);
  EXPECT_EQ(of<pe::ChannelOverflow>(poll(*p)).size(), 16u);
  EXPECT_EQ(p->out_queue().records.size(), 1u);
  EXPECT_EQ(p->out_queue().total, 70000u);
  // Nothing is written while no channel is open.
  EXPECT_EQ(p->out_queue().written, 0u);
}

TEST_F(PeerFixture, VideoBeforeTheConnectionIsIgnored) {
  auto p = bind();
  ASSERT_TRUE(p->accept_offer(kChromiumOffer).ok());
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x65, 1, 2, 3};
  ASSERT_TRUE(p->send(transport::VideoFrame{au, 1, 0, true}).ok());
  EXPECT_EQ(p->frames_sent(), 0u);
  EXPECT_FALSE(p->key_frame_sent());
}

TEST_F(PeerFixture, DroppedDatagramsAreReportedFirstAndEveryHundredth) {
  auto p = bind();
  ASSERT_TRUE(p->accept_offer(kChromiumOffer).ok());
  Udp stranger;
  std::vector<std::uint8_t> rtp = {0x80, 96, 0, 1};
  std::vector<std::uint64_t> reported;
  for (int i = 0; i < 200; ++i) {
    stranger.send(p->local_addr(), rtp);
    for (const auto& d : of<pe::DatagramDropped>(poll(*p, 100ms))) reported.push_back(d.count);
  }
  EXPECT_EQ(p->counters().datagrams_dropped, 200u);
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 100, 200}));
}

TEST_F(PeerFixture, DatagramsLongerThanTheReceiveBufferAreDroppedWhole) {
  auto p = bind();
  ASSERT_TRUE(p->accept_offer(kChromiumOffer).ok());
  Udp stranger;
  std::vector<std::uint8_t> big(3000, 0);
  big[0] = 0x80;
  big[1] = 96;
  stranger.send(p->local_addr(), big);
  std::vector<std::string> reasons;
  for (int i = 0; i < 5 && reasons.empty(); ++i)
    for (const auto& d : of<pe::DatagramDropped>(poll(*p, 100ms))) reasons.push_back(d.reason);
  EXPECT_EQ(reasons, std::vector<std::string>{"a datagram longer than the receive buffer"});
  EXPECT_EQ(p->counters().datagrams_too_long, 1u);
  EXPECT_EQ(p->counters().datagrams_dropped, 1u);
}

TEST_F(PeerFixture, ReadWaitsForTheCallerAtLeast200Microseconds) {
  auto p = bind();
  for (auto [asked, least] : {std::pair{0ns, 200'000ns}, std::pair{std::chrono::nanoseconds(20ms), 15'000'000ns}}) {
    auto t0 = std::chrono::steady_clock::now();
    poll(*p, asked);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, least);
    EXPECT_LT(took, 10s);  // it ends: a busy machine may stretch it, never by this much
  }
}

TEST_F(PeerFixture, ReadWaitEndsWhenTheOwnersQueueIsGivenAnItem) {
  auto waker = common::queue::Waker::create();
  ASSERT_TRUE(waker);
  auto [tx, rx] = common::queue::bounded<int>(4);
  rx.wake(waker);
  auto made = RtcPeer::bind({.local = kLoopback, .bitrate = 8'000'000, .clock = &clock, .wake_fd = waker->fd()});
  ASSERT_TRUE(made.ok());
  auto& p = *made.value();
  // Handed over from another thread while the peer waits on its socket.
  std::thread giver([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(s.send(1).ok());
  });
  auto t0 = std::chrono::steady_clock::now();
  poll(p, 20s);
  const auto took = std::chrono::steady_clock::now() - t0;
  giver.join();
  EXPECT_LT(took, 10s);
  EXPECT_EQ(p.counters().reads_woken, 1u);
  EXPECT_TRUE(p.woken());
  // Until the owner clears it, every read wait ends at once; after, the waits are whole again.
  t0 = std::chrono::steady_clock::now();
  poll(p, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(p.counters().reads_woken, 2u);
  waker->clear();
  t0 = std::chrono::steady_clock::now();
  poll(p, 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms);
  EXPECT_EQ(p.counters().reads_woken, 2u);
  EXPECT_FALSE(p.woken());
  // While the descriptor stays readable, datagrams are still read.
  Udp stranger;
  const std::vector<std::uint8_t> junk(3000, 0xAB);
  stranger.send(p.local_addr(), junk);
  waker->wake();
  std::vector<std::string> reasons;
  for (int i = 0; i < 50 && reasons.empty(); ++i)
    for (const auto& d : of<pe::DatagramDropped>(poll(p, 100ms))) reasons.push_back(d.reason);
  EXPECT_EQ(p.counters().datagrams_too_long, 1u);
  EXPECT_EQ(rx.try_recv().value(), 1);
}

namespace {

// Makes epoll_pwait2 fail with `error` for the calling thread (and threads it starts): ENOSYS
// as on a kernel older than 5.11, EPERM as under some container runtimes' filters.
bool without_epoll_pwait2(int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_pwait2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

struct ForcedReadWait {
  explicit ForcedReadWait(transport::rtc::ReadWait w) { transport::rtc::force_read_wait_for_tests(w); }
  ~ForcedReadWait() { transport::rtc::force_read_wait_for_tests(std::nullopt); }
};

}  // namespace

TEST_F(PeerFixture, WithoutTheNanosecondWaitTheSocketIsStillRead) {
  // Whatever the refusal, the probe takes the fallback and the peer reads what comes.
  for (const int error : {ENOSYS, EPERM, EACCES}) {
    SCOPED_TRACE(std::strerror(error));
    // Run in a thread of its own: the kernel filter stays with the thread that installs it.
    std::thread filtered([&] {
      ASSERT_TRUE(without_epoll_pwait2(error)) << std::strerror(errno);
      ForcedReadWait forced(transport::rtc::probe_read_wait());
      EXPECT_EQ(transport::rtc::read_wait(), transport::rtc::ReadWait::Milliseconds);
      auto p = bind();
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->accept_offer(kChromiumOffer).ok());
      Udp stranger;
      stranger.send(p->local_addr(), std::vector<std::uint8_t>{0x80, 96, 0, 1});
      std::vector<std::string> reasons;
      for (int i = 0; i < 50 && reasons.empty(); ++i)
        for (const auto& d : of<pe::DatagramDropped>(poll(*p, 100ms))) reasons.push_back(d.reason);
      EXPECT_EQ(p->counters().datagrams_dropped, 1u);
      EXPECT_EQ(reasons.size(), 1u);
    });
    filtered.join();
  }
  // This kernel has the call; the choice for the process follows it unless forced.
  EXPECT_EQ(transport::rtc::probe_read_wait(), transport::rtc::ReadWait::Nanoseconds);
}

TEST_F(PeerFixture, MillisecondReadWaitsAreRoundedUp) {
  ForcedReadWait forced(transport::rtc::ReadWait::Milliseconds);
  auto p = bind();
  // 200 microseconds at least becomes a whole millisecond, 20.4 ms becomes 21: never shorter.
  for (auto [asked, least] : {std::pair{std::chrono::nanoseconds(0), std::chrono::nanoseconds(1ms)},
                              std::pair{std::chrono::nanoseconds(20'400us), std::chrono::nanoseconds(20'400us)}}) {
    auto t0 = std::chrono::steady_clock::now();
    poll(*p, asked);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, least);
    EXPECT_LT(took, 10s);  // it ends: a busy machine may stretch it, never by this much
  }
}
