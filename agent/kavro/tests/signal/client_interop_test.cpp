// The room client over a real room connection: joins, denials and the room's auth errors
// travel through the loopback room server exactly as the room client sees and answers them.
#include <sodium.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/base64.h"
#include "room_harness.h"
#include "signal/client.h"
#include "signal/socket.h"

namespace kavro::signal {
namespace {

using namespace std::chrono_literals;
using client::Effect;
using vellmar::testing::RoomServer;

socket::RoomSocket dial_as(const RoomServer& room, const std::string& query) {
  std::string url = room.url("/v1/room/site1/mach1" + query);
  auto s = socket::RoomSocket::dial(*dial::Handshake::with_token(url, "site1", "mach1", "t"));
  if (!s.ok()) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

std::optional<client::Incoming> next(socket::RoomSocket& s) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto in = s.poll()) return in;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::string text_of(const std::optional<client::Incoming>& in) {
  if (!in || !std::holds_alternative<client::IncomingText>(*in)) return "<none>";
  return std::get<client::IncomingText>(*in).text;
}

TEST(RoomClientInterop, JoinDenialAndAuthErrorThroughARealRoom) {
  ASSERT_GE(sodium_init(), 0);
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], key[32] = {1};
  crypto_sign_keypair(pk, sk);
  bundle::Bundle b;
  b.sid = "sess1";
  b.site = "site1";
  b.machine = "mach1";
  b.now = 1'700'000'000;
  b.ctl = true;
  b.enablement.max_viewers = 4;
  b.jwt_keys = {{"k1", "EdDSA", common::base64::encode_url(std::span<const std::uint8_t>(pk, 32))}};
  b.session_key_text = bundle::Secret(common::base64::encode_url(std::span<const std::uint8_t>(key, 32)));
  auto client = client::SignalClient::from_bundle(b);
  ASSERT_TRUE(client.ok());

  RoomServer::Options o;
  o.sid = "sess1";
  RoomServer room(o);
  auto host = dial_as(room, "");
  auto drive_next = [&]() {
    auto in = next(host);
    if (!in) throw std::runtime_error("nothing from the room");
    auto r = client->drive(host, *in);
    if (!r.ok()) throw std::runtime_error(r.error());
    return std::move(*r);
  };
  EXPECT_TRUE(drive_next().empty());  // the room's hello for this host

  auto v1 = dial_as(room, "?role=viewer&viewer=v1");
  auto joined = drive_next();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(std::get<Effect::ViewerJoined>(joined[0].v).viewer, "v1");

  // A second viewer right after the first is refused, and told so through the room.
  auto v2 = dial_as(room, "?role=viewer&viewer=v2");
  auto denied = drive_next();
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(std::get<Effect::Denied>(denied[0].v).denial.text(), "v2 join_too_soon");
  EXPECT_NE(text_of(next(v2)).find(R"("type":"hello")"), std::string::npos);
  EXPECT_EQ(text_of(next(v2)), R"({"type":"bye","reason":"join_too_soon","to":"v2","from":"host-1","fromRole":"host"})");

  // An offer from the admitted viewer arrives with its fingerprint.
  ASSERT_TRUE(v1.send_text(R"({"type":"offer","sdp":"v=0\r\na=fingerprint:sha-256 AB:CD\r\n"})").ok());
  auto offer = drive_next();
  ASSERT_EQ(offer.size(), 1u);
  EXPECT_EQ(std::get<Effect::Offer>(offer[0].v).fingerprint, "sha-256 AB:CD");

  // The room reports an expired host token, then closes with 4401.
  ASSERT_TRUE(room.command(R"({"conn":1,"op":"send","text":"{\"type\":\"error\",\"code\":\"token_expired\"}"})"))
      << room.last_error();
  ASSERT_TRUE(room.command(R"({"conn":1,"op":"close","code":4401,"reason":"token expired"})")) << room.last_error();
  auto error = drive_next();
  EXPECT_EQ(std::get<Effect::ServerError>(error.at(0).v).signal, dial::AuthSignal::TokenExpired);
  auto closed = drive_next();
  EXPECT_EQ(std::get<Effect::ServerError>(closed.at(0).v).code, "tokenexpired");
  EXPECT_EQ(std::get<Effect::ServerError>(closed.at(0).v).signal, dial::AuthSignal::TokenExpired);
  EXPECT_TRUE(host.ended());
}

}  // namespace
}  // namespace kavro::signal
