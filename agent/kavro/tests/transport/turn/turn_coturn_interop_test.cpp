// The relay client against a real coturn: client, relay and peer each in a namespace of
// the test's own (client 198.51.100.1 → relay 198.51.100.2 / 203.0.113.1 → peer 203.0.113.2).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <map>
#include <thread>
#include <memory>

#include "testing/netns/netns.h"
#include "testing/turn/coturn.h"
#include "transport/turn/alloc.h"

namespace transport::turn::alloc {
namespace {

namespace netns = vellmar::testing::netns;
using namespace std::chrono_literals;

const Addr kServer{false, {198, 51, 100, 2}, 3478};
const Addr kPeer{false, {203, 0, 113, 2}, 6000};

sockaddr_in sa(const Addr& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  std::memcpy(&a.sin_addr, e.ip.data(), 4);
  return a;
}
Addr ep(const sockaddr_in& a) {
  Addr e;
  std::memcpy(e.ip.data(), &a.sin_addr, 4);
  e.port = ntohs(a.sin_port);
  return e;
}
// An IPv4 address written as its four octets and a port.
struct V4 {
  Ipv4 ip;
  std::uint16_t port = 0;
};
Addr any(const V4& e) { return Addr{false, {e.ip[0], e.ip[1], e.ip[2], e.ip[3]}, e.port}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Event {
  std::size_t kind = 0;  // Inbound's index
  Addr peer;
  Bytes payload;
  std::optional<Failure> failure;
};

// Drives one allocation over one UDP socket with the real clock, as the peer does.
class Driver {
 public:
  Driver(int fd, TurnServer server) : fd_(fd), alloc_(std::make_unique<Allocation>(server, now())) {}
  ~Driver() { close(fd_); }

  static Instant now() { return common::clock::monotonic_now(); }
  Allocation& alloc() { return *alloc_; }
  int fd() const { return fd_; }
  void restart(const TurnServer& server) { alloc_ = std::make_unique<Allocation>(server, now()); }

  void send(const Bytes& b) {
    const sockaddr_in to = sa(kServer);
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), ssize_t(b.size()));
  }

  // Drives until `done` holds or `timeout` (by default the general minute, for what a busy
  // machine delivers late) passed.
  template <class Pred>
  bool run_until(Pred done, Duration timeout = std::chrono::seconds(60)) {
    const Instant until = now() + timeout;
    while (now() < until) {
      // Each send is stamped with the instant its poll was given: what the allocation plans by.
      const Instant polled = now();
      for (auto& s : alloc_->poll(polled)) {
        if (auto* x = std::get_if<step::Send>(&s)) {
          sent.push_back(x->bytes);
          sent_at.push_back(polled);
          send(x->bytes);
        } else if (auto* f = std::get_if<step::Failed>(&s)) {
          failures.push_back(f->failure);
        } else if (auto* l = std::get_if<step::PeerLost>(&s)) {
          failures.push_back(l->failure);
        }
      }
      if (done()) return true;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        Bytes buf(65536);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        buf.resize(std::size_t(n));
        raw.push_back(buf);
        const Inbound in = alloc_->on_datagram(raw.back());
        Event e;
        e.kind = in.index();
        if (const auto* r = std::get_if<inbound::Relayed>(&in)) {
          e.peer = r->peer;
          e.payload.assign(r->payload.begin(), r->payload.end());
        } else if (const auto* f = std::get_if<inbound::Failed>(&in)) {
          e.failure = f->failure;
        } else if (const auto* l = std::get_if<inbound::PeerLost>(&in)) {
          e.failure = l->failure;
        }
        events.push_back(e);
        if (done()) return true;
      }
    }
    return done();
  }

  bool allocated() const { return std::holds_alternative<state::Allocated>(alloc_->state()); }
  bool failed() const { return std::holds_alternative<state::Failed>(alloc_->state()); }
  std::optional<Event> last_relayed() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == 1) return *it;
    }
    return std::nullopt;
  }
  int count_sent(Method m) const {
    int n = 0;
    for (const auto& b : sent) n += stun::parse(b) && stun::parse(b)->method() == m;
    return n;
  }
  int count_errors(std::uint16_t code) const {
    int n = 0;
    for (const auto& b : raw) {
      const auto m = stun::parse(b);
      n += m && m->cls == stun::Class::Error && m->error_code() == code;
    }
    return n;
  }

  // First-send instant of the first request of a method.
  std::optional<Instant> first_sent(Method m, std::size_t nth = 0) const {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto msg = stun::parse(sent[i]);
      if (msg && msg->method() == m && nth-- == 0) return sent_at[i];
    }
    return std::nullopt;
  }

  std::vector<Bytes> sent;
  std::vector<Instant> sent_at;
  std::vector<Bytes> raw;
  std::vector<Event> events;
  std::vector<Failure> failures;

 private:
  int fd_;
  std::unique_ptr<Allocation> alloc_;
};

class CoturnRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!netns::Lab::available(&why)) {
      skip_ = why;
      return;
    }
    lab_ = new netns::Lab();
    client_ = &lab_->add("client");
    relay_ = &lab_->add("relay");
    peer_ = &lab_->add("peer");
    lab_->link(*client_, "198.51.100.1/24", *relay_, "198.51.100.2/24");
    lab_->link(*relay_, "203.0.113.1/24", *peer_, "203.0.113.2/24");
    vellmar::testing::turn::CoturnConfig cfg;
    cfg.listening_ip = "198.51.100.2";
    cfg.relay_ip = "203.0.113.1";
    cfg.users = {{"alice", "wonderland"}, {"carol", "c4rol"}, {"dave", "d4ve"}};
    // Short lifetimes so a refresh and a stale nonce happen within a test.
    cfg.extra = {"user-quota=1", "stale-nonce=1", "max-allocate-lifetime=4"};
    coturn_ = new vellmar::testing::turn::Coturn(cfg, relay_);
  }
  static void TearDownTestSuite() {
    delete coturn_;
    delete lab_;
    coturn_ = nullptr;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  void TearDown() override {
    if (HasFailure() && coturn_ != nullptr) std::cerr << "coturn log:\n" << coturn_->log();
  }

  static int client_socket(std::uint16_t port) {
    const int fd = client_->socket(AF_INET, SOCK_DGRAM);
    const sockaddr_in at = sa(Addr{false, {198, 51, 100, 1}, port});
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    return fd;
  }
  static TurnServer user(const char* name, const char* password) {
    return TurnServer{kServer, common::Secret(name), common::Secret(password)};
  }

  static inline std::string skip_;
  static inline netns::Lab* lab_ = nullptr;
  static inline netns::Namespace* client_ = nullptr;
  static inline netns::Namespace* relay_ = nullptr;
  static inline netns::Namespace* peer_ = nullptr;
  static inline vellmar::testing::turn::Coturn* coturn_ = nullptr;
};

// Receives one datagram on the peer's socket (waiting for it up to the general minute) and
// sends `reply` back to where it came from.
Bytes echo(int peer_fd, const Bytes& reply, Addr* from_out) {
  pollfd p{peer_fd, POLLIN, 0};
  if (poll(&p, 1, 60'000) != 1) return {};
  Bytes buf(2048);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(peer_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  buf.resize(n > 0 ? std::size_t(n) : 0);
  *from_out = ep(from);
  sendto(peer_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
  return buf;
}

TEST_F(CoturnRelay, AllocateRelayRefreshAndRelease) {
  Driver d(client_socket(40001), user("alice", "wonderland"));
  ASSERT_TRUE(d.run_until([&] { return d.allocated() || d.failed(); }));
  ASSERT_TRUE(d.allocated());
  ASSERT_GE(d.raw.size(), 2u);
  EXPECT_EQ(stun::parse(d.raw[0])->error_code(), 401);  // challenge first, then the signed Allocate
  const auto& st = std::get<state::Allocated>(d.alloc().state());
  EXPECT_EQ(st.relayed.ip_text(), "203.0.113.1");
  ASSERT_TRUE(st.mapped);
  EXPECT_EQ(*st.mapped, (Addr{false, {198, 51, 100, 1}, 40001}));
  const Addr relayed = st.relayed;

  const int peer_fd = peer_->socket(AF_INET, SOCK_DGRAM);
  const sockaddr_in peer_at = sa(kPeer);
  ASSERT_EQ(bind(peer_fd, reinterpret_cast<const sockaddr*>(&peer_at), sizeof peer_at), 0);

  // Permission, then a Send indication out and a Data indication back.
  ASSERT_TRUE(d.alloc().permit(kPeer));
  ASSERT_TRUE(d.run_until([&] { return !d.alloc().permissions().empty() && d.alloc().permissions()[0].confirmed; }));
  const auto ind = d.alloc().wrap(kPeer, text("hello"));
  ASSERT_TRUE(ind);
  d.send(*ind);
  Addr from;
  EXPECT_EQ(echo(peer_fd, text("olleh"), &from), text("hello"));
  EXPECT_EQ(from, relayed);
  ASSERT_TRUE(d.run_until([&] { return d.last_relayed().has_value(); }));
  EXPECT_EQ(d.last_relayed()->payload, text("olleh"));
  EXPECT_EQ(d.last_relayed()->peer, kPeer);

  // A channel: ChannelData both ways.
  ASSERT_EQ(d.alloc().bind_channel(kPeer), 0x4000);
  ASSERT_TRUE(d.run_until([&] { return !d.alloc().channels().empty() && d.alloc().channels()[0].bound; }));
  const auto cd = d.alloc().wrap(kPeer, text("via channel"));
  ASSERT_TRUE(cd);
  EXPECT_EQ((*cd)[0], 0x40);
  d.send(*cd);
  d.events.clear();
  EXPECT_EQ(echo(peer_fd, text("back on channel"), &from), text("via channel"));
  ASSERT_TRUE(d.run_until([&] { return d.last_relayed().has_value(); }));
  EXPECT_EQ(d.last_relayed()->payload, text("back on channel"));
  EXPECT_EQ(d.raw.back()[0] >> 4, 4);  // it came back as ChannelData
  close(peer_fd);

  // Lifetime 4 s: a refresh at 2 s, whose nonce (1 s) has gone stale: one 438, one retry.
  const Instant refresh_was = *d.alloc().refresh_at();
  ASSERT_TRUE(d.run_until([&] { return d.alloc().refresh_at() && *d.alloc().refresh_at() > refresh_was; }));
  EXPECT_TRUE(d.allocated());
  EXPECT_GE(d.count_sent(Method::Refresh), 1);
  // Granted 4 s: the refresh is due at half of it, counted from the signed Allocate, and goes
  // out no sooner (how much later is the driver's turn, which a busy machine stretches).
  EXPECT_TRUE(refresh_was - *d.first_sent(Method::Allocate, 1) == 2s);
  EXPECT_GE(*d.first_sent(Method::Refresh), refresh_was);
  EXPECT_GE(d.count_errors(438), 1);
  EXPECT_TRUE(d.failures.empty());

  // Release: a Refresh with lifetime 0, which coturn accepts, after which the same
  // 5-tuple can allocate afresh (no 437 allocation mismatch).
  const auto bye = d.alloc().release();
  ASSERT_TRUE(bye);
  d.send(*bye);
  pollfd p{d.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60'000), 1);  // the general minute
  Bytes answer(2048);
  answer.resize(std::size_t(std::max<ssize_t>(recv(d.fd(), answer.data(), answer.size(), 0), 0)));
  const auto m = stun::parse(answer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), Method::Refresh);
  EXPECT_EQ(m->cls, stun::Class::Success);
  // coturn drops a released allocation on its next timer tick (about a second); the
  // lifetime just refreshed would keep it for 4 s otherwise.
  std::this_thread::sleep_for(1500ms);
  d.restart(user("alice", "wonderland"));
  EXPECT_TRUE(d.run_until([&] { return d.allocated() || d.failed(); }));
  EXPECT_TRUE(d.allocated()) << (d.failed() ? to_string(std::get<state::Failed>(d.alloc().state()).failure) : "");
  if (auto last = d.alloc().release()) d.send(*last);
}

TEST_F(CoturnRelay, WrongPasswordIsRefusedWith401) {
  Driver d(client_socket(40002), user("alice", "not-the-password"));
  ASSERT_TRUE(d.run_until([&] { return d.failed(); }));
  ASSERT_EQ(d.failures.size() + d.events.size() > 0, true);
  EXPECT_EQ(std::get<state::Failed>(d.alloc().state()).failure, (Failure{Refused{Method::Allocate, 401}}));
  EXPECT_EQ(d.count_sent(Method::Allocate), 2);  // the unsigned one and one signed retry
}

TEST_F(CoturnRelay, QuotaRefusesASecondAllocationWith486) {
  Driver first(client_socket(40003), user("carol", "c4rol"));
  ASSERT_TRUE(first.run_until([&] { return first.allocated() || first.failed(); }));
  ASSERT_TRUE(first.allocated());
  Driver second(client_socket(40004), user("carol", "c4rol"));
  ASSERT_TRUE(second.run_until([&] { return second.failed() || second.allocated(); }));
  ASSERT_TRUE(second.failed());
  EXPECT_EQ(to_string(std::get<state::Failed>(second.alloc().state()).failure), "Refused { method: Allocate, code: 486 }");
  if (auto bye = first.alloc().release()) first.send(*bye);
}

TEST_F(CoturnRelay, NewPermissionsArePacedFourPerSecond) {
  Driver d(client_socket(40005), user("dave", "d4ve"));
  ASSERT_TRUE(d.run_until([&] { return d.allocated() || d.failed(); }));
  ASSERT_TRUE(d.allocated());
  for (std::uint8_t i = 2; i <= 6; ++i) ASSERT_TRUE(d.alloc().permit(any({{203, 0, 113, i}, 0})));
  // First-send instant of each address's CreatePermission.
  std::map<std::uint8_t, Instant> first_sent;
  const auto confirmed = [&] {
    for (std::size_t i = 0; i < d.sent.size(); ++i) {
      const auto m = stun::parse(d.sent[i]);
      if (!m || m->method() != Method::CreatePermission) continue;
      const auto peer = m->xor_address_v4(wire::attr::XorPeerAddress);
      if (peer) first_sent.emplace(peer->ip[3], d.sent_at[i]);
    }
    int n = 0;
    for (const auto& p : d.alloc().permissions()) n += p.confirmed;
    return n == 5;
  };
  ASSERT_TRUE(d.run_until(confirmed));
  ASSERT_EQ(first_sent.size(), 5u);
  // The first four went out from one poll; the fifth waited a second for its turn.
  for (std::uint8_t i = 3; i <= 5; ++i) EXPECT_TRUE(first_sent[i] == first_sent[2]) << int(i);
  EXPECT_GE(first_sent[6] - first_sent[2], 1s);
  if (auto bye = d.alloc().release()) d.send(*bye);
}

}  // namespace
}  // namespace transport::turn::alloc
