// The room connection against a real WebSocket server (testing/room), plain and TLS.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "room_harness.h"
#include "signal/socket.h"

namespace kavro::signal::socket {
namespace {

using namespace std::chrono_literals;
using vellmar::testing::RoomServer;

constexpr std::string_view kPath = "/v1/room/s1/m1";

// Polls until something comes (or the socket ends); the waits are for real I/O.
std::optional<client::Incoming> poll_for(RoomSocket& s, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto in = s.poll()) return in;
    if (s.ended()) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// How the session loop reads the room: only while it is not drained, or once its descriptor
// turned readable. The texts of what came, in order.
std::vector<std::string> read_when_ready(RoomSocket& s, std::size_t want, std::chrono::milliseconds limit = 5s) {
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && !s.ended() && std::chrono::steady_clock::now() < deadline) {
    if (s.drained()) {
      pollfd p{s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
    }
    if (auto in = s.poll(); in && std::holds_alternative<client::IncomingText>(*in))
      got.push_back(std::get<client::IncomingText>(*in).text);
  }
  return got;
}

class RoomSocketInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RoomServer::Options o;
    o.relay = false;
    room_ = new RoomServer(o);
  }
  static void TearDownTestSuite() {
    delete room_;
    room_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(room_->command(R"({"op":"handshake"})")); }

  common::Result<RoomSocket, SocketError> dial(std::string_view suffix = "", std::string_view token = "tok") {
    url_ = room_->url(std::string(kPath) + std::string(suffix));
    auto h = dial::Handshake::with_token(url_, "s1", "m1", token);
    EXPECT_TRUE(h.ok());
    return RoomSocket::dial(*h);
  }

  // Dials and returns the socket with the server's id for the connection (found by a
  // query marker, since refused upgrades of earlier tests leave handshake events behind).
  std::pair<RoomSocket, std::uint64_t> open() {
    std::string marker = "?n=" + std::to_string(++opened_);
    auto s = dial(marker);
    if (!s.ok()) throw std::runtime_error(s.error().text());
    while (auto hs = room_->wait_event("handshake", 5s)) {
      if (hs->get("path")->as_string().ends_with(marker)) return {std::move(*s), *hs->get("conn")->as_u64()};
    }
    throw std::runtime_error("no handshake event");
  }

  bool cmd(std::uint64_t conn, std::string body) {
    bool ok = room_->command(R"({"conn":)" + std::to_string(conn) + "," + body + "}");
    EXPECT_TRUE(ok) << room_->last_error();
    return ok;
  }

  static RoomServer* room_;
  static inline int opened_ = 0;
  std::string url_;
};
RoomServer* RoomSocketInterop::room_ = nullptr;

TEST_F(RoomSocketInterop, HandshakeCarriesBearerSubprotocolAndQuery) {
  auto s = dial("?x=1#frag", "secret-token");
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto hs = room_->wait_event("handshake", 5s);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->get("path")->as_string(), "/v1/room/s1/m1?x=1");
  EXPECT_EQ(hs->get("authorization")->as_string(), "Bearer secret-token");
  ASSERT_EQ(hs->get("subprotocols")->as_array().size(), 1u);
  EXPECT_EQ(hs->get("subprotocols")->as_array()[0].as_string(), "vellmar.kavro.v1");
  EXPECT_FALSE(s->ended());
}

TEST_F(RoomSocketInterop, BearerThatIsNotVisibleAsciiIsNeverSent) {
  for (std::string_view token : {"secret\r\nX-Injected: yes", "two words", "tab\there"}) {
    auto s = dial("", token);
    EXPECT_FALSE(s.ok()) << token;
    // Nothing reaches the server (events of earlier tests may still be queued).
    while (auto hs = room_->wait_event("handshake", 300ms)) {
      const auto* auth = hs->get("authorization");
      EXPECT_FALSE(auth && auth->is_string() && auth->as_string().find(token.substr(0, 3)) != std::string::npos)
          << token;
    }
  }
}

TEST_F(RoomSocketInterop, RefusedHandshakesKeepStatusAndFilteredCode) {
  struct Case {
    int status;
    const char* header;  // JSON array of headers
    const char* text;
    std::optional<dial::AuthSignal> signal;
  };
  const std::string long_value(100, 'x');
  const Case cases[] = {
      {401, R"([["x-kavro-error","token_expired"]])", "refused 401 token_expired", dial::AuthSignal::TokenExpired},
      {401, R"([["X-Kavro-Error","auth"]])", "refused 401 auth", dial::AuthSignal::Auth},
      {403, R"([["x-kavro-error","unknown_kid"]])", "refused 403 unknown_kid", std::nullopt},
      {401, "[]", "refused 401 -", std::nullopt},
      {401, R"([["x-kavro-error","two words"]])", "refused 401 twowords", std::nullopt},
      {401, R"([["x-kavro-error","caf\u00e9"]])", "refused 401 -", std::nullopt},
      {401, R"([["x-kavro-error","   "]])", "refused 401 ", std::nullopt},
      {503, R"([["x-kavro-error","a\tb"]])", "refused 503 ab", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(room_->command(R"({"op":"handshake","status":)" + std::to_string(c.status) + R"(,"headers":)" +
                               c.header + "}"));
    auto s = dial();
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(s.error().auth_signal(), c.signal) << c.text;
  }
  ASSERT_TRUE(room_->command(R"({"op":"handshake","status":401,"headers":[["x-kavro-error",")" + long_value + R"("]]})"));
  auto s = dial();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "refused 401 " + std::string(64, 'x'));
  // A response head larger than the layer takes is no refusal but a failure.
  ASSERT_TRUE(room_->command(R"({"op":"handshake","status":401,"headers":[["x-pad",")" + std::string(20000, 'p') + R"("]]})"));
  auto big = dial();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "unreachable capacity");
}

TEST_F(RoomSocketInterop, RedirectIsARefusalAndNotFollowed) {
  ASSERT_TRUE(room_->command(R"({"op":"handshake","redirect":")" + room_->url("/v1/room/s1/m1?moved=1") + R"("})"));
  auto s = dial();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "refused 302 -");
  ASSERT_TRUE(room_->wait_event("refused", 5s));
  ASSERT_TRUE(room_->command(R"({"op":"handshake"})"));
  EXPECT_FALSE(room_->wait_event("handshake", 200ms)) << "the redirect target was dialled";
}

TEST_F(RoomSocketInterop, SubprotocolMustBeEchoedExactly) {
  for (const char* policy : {R"({"op":"handshake","subprotocol":null})", R"({"op":"handshake","subprotocol":"vellmar.kavro.v2"})"}) {
    ASSERT_TRUE(room_->command(policy));
    auto s = dial();
    ASSERT_FALSE(s.ok()) << policy;
    EXPECT_EQ(s.error().text(), "unreachable protocol") << policy;
  }
}

TEST_F(RoomSocketInterop, TextBinaryAndPing) {
  auto [s, conn] = open();
  EXPECT_FALSE(s.poll().has_value());
  ASSERT_TRUE(cmd(conn, R"("op":"send","text":"{\"type\":\"ring\"}")"));
  auto in = poll_for(s);
  ASSERT_TRUE(in && std::holds_alternative<client::IncomingText>(*in));
  EXPECT_EQ(std::get<client::IncomingText>(*in).text, R"({"type":"ring"})");

  ASSERT_TRUE(cmd(conn, R"("op":"binary","hex":"00ff")"));
  in = poll_for(s);
  ASSERT_TRUE(in && std::holds_alternative<client::IncomingBinary>(*in));

  // A ping polls as nothing; its pong leaves with the next poll.
  ASSERT_TRUE(cmd(conn, R"("op":"ping","data":"p1")"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(s.poll().has_value());
  EXPECT_FALSE(s.poll().has_value());
  EXPECT_TRUE(room_->wait_event("pong", 5s, conn));

  // A message sent in fragments arrives whole.
  ASSERT_TRUE(cmd(conn, R"("op":"frame","fin":false,"opcode":1,"text":"hel")"));
  ASSERT_TRUE(cmd(conn, R"("op":"frame","fin":true,"opcode":0,"text":"lo")"));
  in = poll_for(s);
  ASSERT_TRUE(in && std::holds_alternative<client::IncomingText>(*in));
  EXPECT_EQ(std::get<client::IncomingText>(*in).text, "hello");

  ASSERT_TRUE(s.send_text(R"({"type":"bye"})").ok());
  auto recv = room_->wait_event("recv", 5s, conn);
  ASSERT_TRUE(recv);
  EXPECT_EQ(recv->get("text")->as_string(), R"({"type":"bye"})");
}

// A burst (a ping among the messages, one message of almost the size limit) is read whole by
// a reader that waits on the descriptor whenever the room says it is drained; an idle room is
// drained after one poll.
TEST_F(RoomSocketInterop, ADrainedRoomHasNothingUntilItsSocketTurnsReadable) {
  auto [s, conn] = open();
  EXPECT_FALSE(s.drained());
  EXPECT_FALSE(s.poll().has_value());
  EXPECT_TRUE(s.drained());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(cmd(conn, R"("op":"send","text":"a")"));
    ASSERT_TRUE(cmd(conn, R"("op":"ping","data":"p")"));
    ASSERT_TRUE(cmd(conn, R"("op":"send","text":"b")"));
    ASSERT_TRUE(cmd(conn, R"("op":"frame","opcode":1,"fill":"c","length":60000)"));
    ASSERT_TRUE(cmd(conn, R"("op":"send","text":"d")"));
    auto got = read_when_ready(s, 4);
    ASSERT_EQ(got.size(), 4u) << round;
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[1], "b");
    EXPECT_EQ(got[2], std::string(60000, 'c'));
    EXPECT_EQ(got[3], "d");
  }
  EXPECT_TRUE(room_->wait_event("pong", 5s, conn));
}

TEST_F(RoomSocketInterop, MessageAndFrameLimits) {
  {
    auto [s, conn] = open();
    ASSERT_TRUE(cmd(conn, R"("op":"frame","opcode":1,"fill":"a","length":65536)"));
    auto in = poll_for(s);
    ASSERT_TRUE(in && std::holds_alternative<client::IncomingText>(*in));
    EXPECT_EQ(std::get<client::IncomingText>(*in).text.size(), 65536u);
  }
  struct Case {
    const char* what;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"one frame over the limit", {R"("op":"frame","opcode":1,"fill":"a","length":65537)"}},
      {"a fragmented message over the limit",
       {R"("op":"frame","fin":false,"opcode":1,"fill":"a","length":40000)",
        R"("op":"frame","fin":true,"opcode":0,"fill":"a","length":30000)"}},
  };
  for (const auto& c : cases) {
    common::log::ScopedCapture log(common::log::Level::Warn);
    auto [s, conn] = open();
    for (const auto& f : c.frames) ASSERT_TRUE(cmd(conn, f));
    auto in = poll_for(s);
    ASSERT_TRUE(in && std::holds_alternative<client::IncomingClosed>(*in)) << c.what;
    EXPECT_EQ(std::get<client::IncomingClosed>(*in).code, 1006);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(log.sink().count("kavro: signaling socket ended (capacity)"), 1u) << c.what;
    EXPECT_FALSE(s.poll().has_value());
  }
  // Sends over the limit are refused too.
  auto [s, conn] = open();
  auto r = s.send_text(std::string(65537, 'a'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "signaling send failed: capacity");
  EXPECT_TRUE(s.ended());
}

TEST_F(RoomSocketInterop, ProtocolViolationsEndTheConnection) {
  struct Case {
    const char* what;
    std::string command;
    std::string kind;
  };
  const Case cases[] = {
      {"masked frame", R"("op":"frame","opcode":1,"text":"x","masked":true)", "protocol"},
      {"reserved opcode", R"("op":"frame","opcode":3,"text":"x")", "protocol"},
      {"continuation without start", R"("op":"frame","opcode":0,"text":"x")", "protocol"},
      {"invalid utf-8", R"("op":"raw","hex":"8102c328")", "utf8"},
      {"dropped connection", R"("op":"drop")", "closed"},
  };
  for (const auto& c : cases) {
    common::log::ScopedCapture log(common::log::Level::Warn);
    auto [s, conn] = open();
    ASSERT_TRUE(cmd(conn, c.command)) << c.what;
    auto in = poll_for(s);
    ASSERT_TRUE(in && std::holds_alternative<client::IncomingClosed>(*in)) << c.what;
    EXPECT_EQ(std::get<client::IncomingClosed>(*in).code, 1006) << c.what;
    EXPECT_EQ(log.sink().count("kavro: signaling socket ended (" + c.kind + ")"), 1u) << c.what;
  }
}

TEST_F(RoomSocketInterop, ServerCloseCodes) {
  {
    auto [s, conn] = open();
    ASSERT_TRUE(cmd(conn, R"("op":"close","code":4401,"reason":"token expired")"));
    auto in = poll_for(s);
    ASSERT_TRUE(in && std::holds_alternative<client::IncomingClosed>(*in));
    EXPECT_EQ(std::get<client::IncomingClosed>(*in).code, 4401);
    EXPECT_EQ(std::get<client::IncomingClosed>(*in).reason, "tokenexpired");
    EXPECT_TRUE(s.ended());
    EXPECT_FALSE(s.poll().has_value());
    auto closed = room_->wait_event("closed", 5s, conn);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->get("code")->as_u64(), 4401u);  // our reply echoes the code
    auto r = s.send_text("{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "signaling send failed: closed");
    s.close(1000, "bye");  // harmless once ended
  }
  {
    auto [s, conn] = open();
    ASSERT_TRUE(cmd(conn, R"("op":"close")"));
    auto in = poll_for(s);
    ASSERT_TRUE(in && std::holds_alternative<client::IncomingClosed>(*in));
    EXPECT_EQ(std::get<client::IncomingClosed>(*in).code, 1005);
    EXPECT_EQ(std::get<client::IncomingClosed>(*in).reason, "");
    EXPECT_FALSE(s.poll().has_value());
  }
}

TEST_F(RoomSocketInterop, HostCloseBeginsTheClosingHandshake) {
  auto [s, conn] = open();
  s.close(1000, "kill");
  EXPECT_TRUE(s.ended());
  auto r = s.send_text("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "signaling send failed: protocol");
  EXPECT_TRUE(s.ended());
  s.close(1000, "again");
  auto closed = room_->wait_event("closed", 5s, conn);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->get("code")->as_u64(), 1000u);
  EXPECT_EQ(closed->get("reason")->as_string(), "kill");
}

class TlsRoom : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(TlsRoom, VerifiedAgainstTheTestCaAndTheHostName) {
  RoomServer::Options o;
  o.tls = true;
  o.sid = "sess";
  RoomServer room(o);
  ::setenv("SSL_CERT_FILE", room.ca_file().c_str(), 1);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = "wss://" + host + ":" + std::to_string(room.port()) + "/v1/room/s1/m1";
    auto s = RoomSocket::dial(*dial::Handshake::with_token(url, "s1", "m1", "t"));
    ASSERT_TRUE(s.ok()) << host << ": " << s.error().text();
    auto in = poll_for(*s);
    ASSERT_TRUE(in && std::holds_alternative<client::IncomingText>(*in)) << host;
    EXPECT_NE(std::get<client::IncomingText>(*in).text.find(R"("type":"hello")"), std::string::npos);
  }
  // Without the test CA among the roots the certificate is not trusted.
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  auto s = RoomSocket::dial(*dial::Handshake::with_token(room.url("/v1/room/s1/m1"), "s1", "m1", "t"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "unreachable tls");
}

TEST_F(TlsRoom, ADrainedRoomHasNothingUntilItsSocketTurnsReadable) {
  RoomServer::Options o;
  o.tls = true;
  o.relay = false;
  RoomServer room(o);
  ::setenv("SSL_CERT_FILE", room.ca_file().c_str(), 1);
  ASSERT_TRUE(room.command(R"({"op":"handshake"})"));
  auto s = RoomSocket::dial(*dial::Handshake::with_token(room.url("/v1/room/s1/m1"), "s1", "m1", "t"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto hs = room.wait_event("handshake", 5s);
  ASSERT_TRUE(hs);
  const std::string conn = std::to_string(*hs->get("conn")->as_u64());
  EXPECT_FALSE(s->poll().has_value());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(room.command(R"({"conn":)" + conn + R"(,"op":"send","text":"a"})"));
    ASSERT_TRUE(room.command(R"({"conn":)" + conn + R"(,"op":"frame","opcode":1,"fill":"c","length":60000})"));
    ASSERT_TRUE(room.command(R"({"conn":)" + conn + R"(,"op":"send","text":"d"})"));
    auto got = read_when_ready(*s, 3);
    ASSERT_EQ(got.size(), 3u) << round;
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[1], std::string(60000, 'c'));
    EXPECT_EQ(got[2], "d");
  }
}

TEST_F(TlsRoom, CertificateForAnotherNameIsRefused) {
  RoomServer::Options o;
  o.tls = true;
  o.cert_names = {"room.other.test"};
  RoomServer room(o);
  ::setenv("SSL_CERT_FILE", room.ca_file().c_str(), 1);
  auto s = RoomSocket::dial(*dial::Handshake::with_token(room.url("/v1/room/s1/m1"), "s1", "m1", "t"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "unreachable tls");
}

TEST(RelayRoom, JoinsAndRelaysBetweenHostAndViewer) {
  RoomServer::Options o;
  o.sid = "sess";
  RoomServer room(o);
  std::string host_url = room.url("/v1/room/s1/m1");
  auto host = RoomSocket::dial(*dial::Handshake::with_token(host_url, "s1", "m1", "host-token"));
  ASSERT_TRUE(host.ok());
  auto hello = poll_for(*host);
  ASSERT_TRUE(hello);
  auto h = common::json::parse(std::get<client::IncomingText>(*hello).text);
  EXPECT_EQ(h->get("role")->as_string(), "host");
  EXPECT_EQ(h->get("sid")->as_string(), "sess");

  std::string viewer_url = room.url("/v1/room/s1/m1?role=viewer&viewer=v7");
  auto viewer = RoomSocket::dial(*dial::Handshake::with_token(viewer_url, "s1", "m1", "viewer-token"));
  ASSERT_TRUE(viewer.ok());
  ASSERT_TRUE(poll_for(*viewer));  // its hello
  auto join = poll_for(*host);
  ASSERT_TRUE(join);
  EXPECT_EQ(std::get<client::IncomingText>(*join).text, R"({"type":"viewer-join","viewer":"v7","sid":"sess","ctl":true})");

  ASSERT_TRUE(viewer->send_text(R"({"type":"offer","sdp":"v=0"})").ok());
  auto offer = poll_for(*host);
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<client::IncomingText>(*offer).text, R"({"type":"offer","sdp":"v=0","from":"v7","fromRole":"viewer"})");

  ASSERT_TRUE(host->send_text(R"({"type":"host-ready","sid":"sess","to":"v7"})").ok());
  auto ready = poll_for(*viewer);
  ASSERT_TRUE(ready);
  EXPECT_NE(std::get<client::IncomingText>(*ready).text.find(R"("fromRole":"host")"), std::string::npos);

  viewer->close(1000, "bye");
  auto bye = poll_for(*host);
  ASSERT_TRUE(bye);
  EXPECT_EQ(std::get<client::IncomingText>(*bye).text, R"({"type":"bye","from":"v7","fromRole":"viewer"})");
}

}  // namespace
}  // namespace kavro::signal::socket
