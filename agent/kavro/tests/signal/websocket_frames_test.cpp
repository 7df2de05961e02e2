#include "signal/websocket_frames.h"

#include <gtest/gtest.h>

namespace kavro::signal::websocket {
namespace {

std::string server_frame(std::uint8_t first, std::string_view payload) {
  std::string f{static_cast<char>(first), static_cast<char>(payload.size())};
  return f.append(payload);
}

// Frames as a server sends them, read without a socket; the replies are queued masked.
TEST(FrameCodec, MessagesPingsAndRefusals) {
  FrameCodec c;
  c.in = server_frame(0x01, "he") + server_frame(0x80, "llo") + server_frame(0x89, "p");
  bool more = false;
  auto none = c.parse_one(more);  // the first fragment alone is no message yet
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto text = c.parse_one(more);
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ((*text)->type, Message::Type::Text);
  EXPECT_EQ((*text)->payload, "hello");
  auto ping = c.parse_one(more);
  ASSERT_TRUE(ping && ping->has_value());
  EXPECT_EQ((*ping)->type, Message::Type::Ping);
  ASSERT_EQ(c.out.size(), 2u + 4u + 1u);  // the pong: head, mask, one masked byte
  EXPECT_EQ(static_cast<std::uint8_t>(c.out[0]), 0x8A);
  EXPECT_EQ(static_cast<std::uint8_t>(c.out[1]), 0x81);
  EXPECT_EQ(c.out[6] ^ c.out[2], 'p');
  EXPECT_TRUE(c.parse_one(more));
  EXPECT_TRUE(more);

  FrameCodec masked;
  masked.in = std::string{'\x81', '\x81', 0, 0, 0, 0, 'x'};  // a server never masks
  EXPECT_EQ(masked.parse_one(more).error(), Kind::Protocol);
  EXPECT_EQ(masked.state, State::Terminated);
}

}  // namespace
}  // namespace kavro::signal::websocket
