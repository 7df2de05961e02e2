#include "signal/messages/room.h"

#include <gtest/gtest.h>

namespace kavro::signal::messages {
namespace {

struct ReadCase {
  const char* text;
  bool reads;
};

TEST(RoomMessages, StrictReaderTable) {
  const ReadCase cases[] = {
      {R"({"type":"bye"})", true},
      {R"({"type":"kill"})", true},
      {R"({"type":"hello","protocolVersion":1,"role":"host","id":"c1","ctl":true,"peers":{"doorbell":0,"host":1,"viewer":2}})", true},
      {R"({"type":"hello","protocolVersion":1,"role":"host","id":"c1","peers":{"doorbell":0,"host":1,"viewer":2}})", false},
      {R"({"type":"hello","protocolVersion":1,"role":"host","id":"c1","sid":null,"ctl":true,"peers":{"doorbell":0,"host":1,"viewer":2}})", true},
      {R"({"type":"hello","protocolVersion":1,"role":"host","id":"c1","ctl":true,"peers":{"doorbell":0,"host":1}})", false},
      {R"({"type":"hello","protocolVersion":1,"role":"host","id":"c1","ctl":true,"peers":{"doorbell":0,"host":1,"viewer":2,"x":1}})", false},
      {R"({"type":"offer","sdp":"v=0","to":"v1"})", false},
      {R"({"type":"viewer-join","viewer":"v1","sid":"s","ctl":true,"from":"x"})", false},
      {R"({"type":"kill","fromRole":"server"})", false},
      {R"({"type":"candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":4294967295})", true},
      {R"({"type":"candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":-1})", false},
      {R"({"type":"candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":4294967296})", false},
      {R"({"type":"candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":0.0})", false},
      {R"({"type":"ring","sid":"s","sentAtMs":5,"serverTimeMs":-7})", true},
      {R"({"type":"ring","sid":"s","sentAtMs":1.5})", false},
      {R"({"type":"offer","sdp":"v=0","fromRole":"Host"})", false},
      {R"({"type":"offer","sdp":"v=0","fromRole":null})", true},
      {R"({"sdp":"v=0","from":"v1","type":"offer"})", true},
      {R"({"type":"bye","to":"a","to":"a"})", false},
      {R"({"type":"bye","type":"bye"})", false},
      {R"({"type":"error","code":"token_expired"})", false},
      {R"({"type":"error","code":"room_mismatch"})", true},
      {R"({"type":"Hello"})", false},
      {R"({"type":7})", false},
      {R"({})", false},
      {R"([])", false},
      {R"( {"type":"bye"} )", true},
      {R"({"type":"bye"} x)", false},
      {R"({"type":"answer","sdp":"v=0","mac":"m"})", false},
      {R"({"type":"viewer-join","viewer":"v1","sid":"s","ctl":null})", false},
      {R"({"type":"ring","sid":"s","sentAtMs":9223372036854775808})", false},
  };
  for (const auto& c : cases) {
    auto r = Message::deserialize(c.text);
    EXPECT_EQ(r.ok(), c.reads) << c.text << (r.ok() ? "" : " -> " + r.error());
  }
}

TEST(RoomMessages, NulOrByteOrderMarkRefusesTheMessage) {
  using namespace std::string_literals;
  const std::string bom = "\xef\xbb\xbf";
  for (const std::string good : {R"({"type":"kill"})", R"({"type":"bye"})"}) {
    ASSERT_TRUE(Message::deserialize(good).ok());
    for (const std::string& text : {good + "\0 junk"s, good + "\0"s, bom + good, good + bom, "\0"s + good})
      EXPECT_FALSE(Message::deserialize(text).ok()) << testing::PrintToString(text);
  }
}

TEST(RoomMessages, NullAndAbsentOptionalsReadAsAbsent) {
  auto r = Message::deserialize(R"({"type":"offer","sdp":"v=0","fromRole":null,"from":"v1"})");
  ASSERT_TRUE(r.ok());
  const auto& offer = std::get<Offer>(r->body);
  EXPECT_EQ(offer.from, "v1");
  EXPECT_FALSE(offer.from_role.has_value());
  EXPECT_FALSE(offer.server_time_ms.has_value());
}

TEST(RoomMessages, HostWritesExactKeyOrder) {
  EXPECT_EQ((Message{Candidate{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "v1", {}, {}, {}}}).serialize(),
            R"({"type":"candidate","candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"to":"v1"})");
  EXPECT_EQ((Message{Answer{"v1", "v=0\r\n", "mac", {}, {}, {}}}).serialize(),
            R"({"type":"answer","to":"v1","sdp":"v=0\r\n","mac":"mac"})");
  EXPECT_EQ((Message{HostReady{"s1", "v1", {}, {}, {}}}).serialize(), R"({"type":"host-ready","sid":"s1","to":"v1"})");
  EXPECT_EQ((Message{Bye{"version_mismatch", {}, {}, {}, {}}}).serialize(),
            R"({"type":"bye","reason":"version_mismatch"})");
  EXPECT_EQ((Message{Bye{"kill", "v/ü", {}, {}, {}}}).serialize(), R"({"type":"bye","reason":"kill","to":"v/ü"})");
}

TEST(RoomMessages, EveryVariantRoundTripsWithoutNull) {
  const Message all[] = {
      {Hello{1, Role::Host, "c1", "s1", true, {0, 1, 2}, -5}},
      {Hello{1, Role::Viewer, "c1", std::nullopt, false, {3, 4, 5}, std::nullopt}},
      {Ring{"s1", 123, std::nullopt}},
      {ViewerJoin{"v1", "s1", true, 99}},
      {Error{Refusal::ClipboardTooLarge, std::nullopt}},
      {Kill{std::nullopt, std::nullopt}},
      {Offer{"v=0", "v1", Role::Viewer, 1}},
      {Answer{"v1", "v=0", "m", "h", Role::Host, std::nullopt}},
      {HostReady{"s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {Candidate{"c\"\n", "0", 4294967295u, std::nullopt, "v1", Role::Viewer, INT64_MIN}},
      {Bye{std::nullopt, std::nullopt, "v1", Role::Viewer, std::nullopt}},
  };
  for (const auto& m : all) {
    std::string text = m.serialize();
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    auto back = Message::deserialize(text);
    ASSERT_TRUE(back.ok()) << text << " -> " << back.error();
    EXPECT_EQ(*back, m) << text;
  }
}

TEST(RoomMessages, SendRightTable) {
  using R = Refusal;
  const char* server_types[] = {"hello", "ring", "kill", "error", "viewer-join"};
  for (const char* t : server_types) {
    EXPECT_TRUE(check_send_right_for_type(Role::Server, t).ok()) << t;
    for (Role r : {Role::Viewer, Role::Host, Role::Doorbell})
      EXPECT_EQ(check_send_right_for_type(r, t).error(), R::ForbiddenType) << t;
  }
  struct Row {
    const char* type;
    bool server, viewer, host;
  };
  const Row rows[] = {{"offer", false, true, false},
                      {"answer", false, false, true},
                      {"host-ready", false, false, true},
                      {"candidate", false, true, true},
                      {"bye", false, true, true}};
  for (const auto& row : rows) {
    const std::pair<Role, bool> expect[] = {
        {Role::Server, row.server}, {Role::Viewer, row.viewer}, {Role::Host, row.host}, {Role::Doorbell, false}};
    for (auto [role, ok] : expect) {
      auto s = check_send_right_for_type(role, row.type);
      EXPECT_EQ(s.ok(), ok) << row.type << " from " << to_text(role);
      if (!ok) {
        EXPECT_EQ(s.error(), R::WrongRole);
      }
    }
  }
  for (Role r : {Role::Server, Role::Viewer, Role::Host, Role::Doorbell}) {
    EXPECT_EQ(check_send_right_for_type(r, "Hello").error(), R::UnknownType);
    EXPECT_EQ(check_send_right_for_type(r, "").error(), R::UnknownType);
  }
}

}  // namespace
}  // namespace kavro::signal::messages
