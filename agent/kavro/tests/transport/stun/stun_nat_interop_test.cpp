// The STUN probe behind an nftables masquerade: client 198.51.100.2 → router (198.51.100.1,
// 203.0.113.1, masquerading) → coturn at 203.0.113.2, each in a namespace of the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "testing/netns/netns.h"
#include "testing/turn/coturn.h"
#include "transport/stun/binding.h"

namespace transport::stun {
namespace {

namespace netns = vellmar::testing::netns;
using namespace std::chrono_literals;

sockaddr_in sa(const Addr& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  std::memcpy(&a.sin_addr, e.ip.data(), 4);
  return a;
}

class StunBehindNat : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::Lab::available(&why)) GTEST_SKIP() << why;
    client_ = &lab_.add("client");
    netns::Namespace& router = lab_.add("router");
    server_ = &lab_.add("server");
    const netns::Link inside = lab_.link(*client_, "198.51.100.2/24", router, "198.51.100.1/24");
    const netns::Link outside = lab_.link(router, "203.0.113.1/24", *server_, "203.0.113.2/24");
    router.enable_forwarding();
    router.masquerade(outside.a.interface);
    client_->default_route(inside.b.address());
    fd_ = client_->socket(AF_INET, SOCK_DGRAM);
    const sockaddr_in at = sa(Addr{false, {198, 51, 100, 2}, 45000});
    ASSERT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  void send(const Binding& b, const SendRequest& r) {
    const sockaddr_in to = sa(b.server());
    ASSERT_EQ(sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 20);
  }

  netns::Lab lab_;
  netns::Namespace* client_ = nullptr;
  netns::Namespace* server_ = nullptr;
  int fd_ = -1;
};

TEST_F(StunBehindNat, MappedGivesTheRoutersPublicAddress) {
  vellmar::testing::turn::CoturnConfig cfg;
  cfg.listening_ip = "203.0.113.2";
  cfg.relay_ip = "203.0.113.2";
  vellmar::testing::turn::Coturn coturn(cfg, server_);

  Binding b(Addr{false, {203, 0, 113, 2}, 3478}, common::clock::monotonic_now());
  std::optional<Answer> answer;
  const auto until = common::clock::monotonic_now() + 5s;
  while (!answer && common::clock::monotonic_now() < until) {
    auto polled = b.poll(common::clock::monotonic_now());
    if (auto* r = std::get_if<SendRequest>(&polled)) send(b, *r);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    std::uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) answer = b.on_datagram({buf, std::size_t(n)});
  }
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<Mapped>(*answer));
  EXPECT_EQ(std::get<Mapped>(*answer).addr.ip_text(), "203.0.113.1");
  EXPECT_NE(std::get<Mapped>(*answer).addr.port, 0);
  EXPECT_FALSE(b.next_send());
}

// A server that never answers (a silent socket): the probe's requests cross the NAT on
// the retransmission schedule, driven by an injected clock, and then it gives up.
TEST_F(StunBehindNat, DeadServerFollowsTheRetransmissionSchedule) {
  const int silent = server_->socket(AF_INET, SOCK_DGRAM);
  const sockaddr_in at = sa(Addr{false, {203, 0, 113, 2}, 3479});
  ASSERT_EQ(bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

  const Instant t0{1'000'000'000};
  Binding b(Addr{false, {203, 0, 113, 2}, 3479}, t0);
  std::vector<Duration> sent_at;
  bool gave_up = false;
  for (Instant now = t0; now <= t0 + 40s && !gave_up; now += 100ms) {
    const auto r = b.poll(now);
    if (const auto* s = std::get_if<SendRequest>(&r)) {
      send(b, *s);
      sent_at.push_back(now - t0);
    }
    gave_up = std::holds_alternative<GaveUp>(r);
    if (gave_up) {
      EXPECT_EQ(now - t0, 39500ms);
    }
  }
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(sent_at, (std::vector<Duration>{0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}));

  // All seven arrived, from the router's outside address, with one transaction id.
  int arrived = 0;
  pollfd p{silent, POLLIN, 0};
  while (poll(&p, 1, 200) == 1) {
    std::uint8_t buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(silent, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, 20);
    char ip[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip), "203.0.113.1");
    EXPECT_TRUE(std::equal(b.transaction_id().begin(), b.transaction_id().end(), buf + 8));
    ++arrived;
  }
  EXPECT_EQ(arrived, 7);
  close(silent);
}

}  // namespace
}  // namespace transport::stun
