#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>

#include "signal/dial.h"
#include "signal/socket.h"

namespace kavro::signal {
namespace {

using namespace std::chrono_literals;

TEST(SignalUrl, CheckedAgainstSiteAndMachine) {
  struct Case {
    const char* url;
    std::optional<dial::DialError> error;
  };
  const Case cases[] = {
      {"wss://room.example/v1/room/s1/m1", std::nullopt},
      {"wss://room.example/v1/room/s1/m1?t=1#f", std::nullopt},
      {"wss://room.example/v1/room/s1/m1#f?x", std::nullopt},
      {"ws://127.0.0.1:8080/v1/room/s1/m1", std::nullopt},
      {"wss://user@h:1/v1/room/s1/m1", std::nullopt},
      {"wss://room.example/v1/room/s1/m1/", dial::DialError::RoomMismatch},
      {"wss://room.example", dial::DialError::RoomMismatch},
      {"wss://room.example/v1/room/m1/s1", dial::DialError::RoomMismatch},
      {"wss://room.example/V1/room/s1/m1", dial::DialError::RoomMismatch},
      {"WSS://room.example/v1/room/s1/m1", dial::DialError::BadSignalUrl},
      {"https://room.example/v1/room/s1/m1", dial::DialError::BadSignalUrl},
      {"wss:///v1/room/s1/m1", dial::DialError::BadSignalUrl},
      {"room.example/v1/room/s1/m1", dial::DialError::BadSignalUrl},
      {"://room.example/v1/room/s1/m1", dial::DialError::BadSignalUrl},
      {"wss://", dial::DialError::BadSignalUrl},
  };
  for (const auto& c : cases) {
    auto h = dial::Handshake::with_token(c.url, "s1", "m1", "tok");
    if (!c.error) {
      ASSERT_TRUE(h.ok()) << c.url;
      EXPECT_EQ(h->url, c.url);
      EXPECT_EQ(h->token, "tok");
    } else {
      ASSERT_FALSE(h.ok()) << c.url;
      EXPECT_EQ(h.error(), *c.error) << c.url;
    }
  }
  EXPECT_EQ(dial::to_string(dial::DialError::BadSignalUrl), "bad_signal_url");
  EXPECT_EQ(dial::to_string(dial::DialError::RoomMismatch), "room_mismatch");
}

TEST(RetryPolicy, JitteredBackoff) {
  dial::RetryPolicy p;
  struct Case {
    std::uint32_t attempt;
    double jitter;
    std::chrono::nanoseconds expect;
  };
  const Case cases[] = {
      {0, 1.0, 0ns},       {0, 0.7, 0ns},    {1, 1.0, 250ms},   {3, 0.5, 500ms},   {4, 1.0, 2s},
      {5, 1.0, 4s},        {20, 1.0, 4s},    {4000000000u, 1.0, 4s}, {1, 2.0, 250ms}, {1, -1.0, 0ns},
      {2, 0.25, 125ms},    {1, 1e-12, 0ns},  {1, std::nan(""), 0ns},
  };
  for (const auto& c : cases) EXPECT_EQ(p.delay(c.attempt, c.jitter), c.expect) << c.attempt << " " << c.jitter;
}

TEST(RoomAuth, SignalsAndReactions) {
  EXPECT_EQ(dial::auth_signal_of("auth"), dial::AuthSignal::Auth);
  EXPECT_EQ(dial::auth_signal_of("token_expired"), dial::AuthSignal::TokenExpired);
  EXPECT_EQ(dial::auth_signal_of("unknown_kid"), dial::AuthSignal::UnknownKid);
  EXPECT_EQ(dial::auth_signal_of("Auth"), std::nullopt);
  EXPECT_EQ(dial::auth_signal_of("room_mismatch"), std::nullopt);
  EXPECT_EQ(dial::Reaction::of(dial::AuthSignal::TokenExpired).debug(), "Remint(TokenExpired)");
  EXPECT_EQ(dial::Reaction::of(dial::AuthSignal::Auth).debug(), "Remint(Auth)");
  EXPECT_EQ(dial::Reaction::of(std::nullopt).debug(), "Backoff");
}

sockaddr_in loopback_port(int fd, bool listen) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return a;
}

TEST(RoomSocketDial, UnreachableKinds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback_port(fd, false);
  ::close(fd);  // nothing listens there now
  std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1/room/s1/m1";
  auto r = socket::RoomSocket::dial(*dial::Handshake::with_token(url, "s1", "m1", "t"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unreachable connect");

  for (const char* bad : {"ws://exa mple/v1/room/s1/m1", "ws://[::1/v1/room/s1/m1", "ws://h:99999/v1/room/s1/m1",
                          "ws://h:/v1/room/s1/m1?%zz"}) {
    auto h = dial::Handshake::with_token(bad, "s1", "m1", "t");
    ASSERT_TRUE(h.ok()) << bad;
    auto d = socket::RoomSocket::dial(*h);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().text(), "unreachable url") << bad;
  }
}

// A room that accepts the TCP connection and never answers fails the attempt at its
// deadline instead of holding start-up for as long as the kernel keeps the connection.
TEST(RoomSocketDial, SilentRoomFailsAtTheDeadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback_port(fd, true);
  for (const char* scheme : {"ws", "wss"}) {
    std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1/room/s1/m1";
    auto start = std::chrono::steady_clock::now();
    auto r = socket::RoomSocket::dial(*dial::Handshake::with_token(url, "s1", "m1", "t"),
                                      websocket::Deadlines{100ms, 300ms});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "unreachable io") << scheme;
    // At the deadline it was given, long before the default one.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, websocket::Deadlines{}.handshake);
  }
  ::close(fd);
  websocket::Deadlines defaults;
  EXPECT_EQ(defaults.connect, 10s);
  EXPECT_EQ(defaults.handshake, 15s);
}

TEST(WebSocketUri, Parts) {
  auto u = websocket::parse_uri("wss://user:pw@[::1]:8443/v1/room/a/b?x=%20#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "::1");
  EXPECT_TRUE(u->host_is_ip);
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/v1/room/a/b?x=%20");
  EXPECT_EQ(u->host_header, "[::1]:8443");
  auto p = websocket::parse_uri("ws://room.example/v1");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->tls);
  EXPECT_FALSE(p->host_is_ip);
  EXPECT_EQ(p->port, 80);
  EXPECT_EQ(p->host_header, "room.example");
  EXPECT_EQ(websocket::parse_uri("wss://h")->port, 443);
  EXPECT_EQ(websocket::parse_uri("wss://h")->target, "/");
}

}  // namespace
}  // namespace kavro::signal
