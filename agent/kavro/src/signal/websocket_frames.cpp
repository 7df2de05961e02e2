#include "signal/websocket_frames.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "common/enum_text.h"
#include "common/text.h"

namespace kavro::signal::websocket {

namespace {

constexpr std::array<std::string_view, 12> kKinds = {
    "closed", "io",  "tls",     "capacity", "protocol", "write_buffer_full",
    "utf8",   "attack_attempt", "url", "connect", "http", "http_format"};

bool valid_close_code(std::uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  return c >= 1000 && c <= 1014 && c != 1004 && c != 1005 && c != 1006;
}

}  // namespace

std::string_view to_string(Kind k) { return common::enum_text(kKinds, k); }

void FrameCodec::queue_frame(std::uint8_t opcode, std::string_view payload) {
  std::uint8_t head[14];
  std::size_t n = 0;
  head[n++] = static_cast<std::uint8_t>(0x80 | opcode);
  std::uint64_t len = payload.size();
  if (len < 126) {
    head[n++] = static_cast<std::uint8_t>(0x80 | len);
  } else if (len <= 0xFFFF) {
    head[n++] = 0x80 | 126;
    head[n++] = static_cast<std::uint8_t>(len >> 8);
    head[n++] = static_cast<std::uint8_t>(len);
  } else {
    head[n++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[n++] = static_cast<std::uint8_t>(len >> (8 * i));
  }
  std::uint8_t mask[4];
  RAND_bytes(mask, sizeof mask);
  std::memcpy(head + n, mask, 4);
  n += 4;
  out.append(reinterpret_cast<const char*>(head), n);
  std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
}

common::Result<std::optional<Message>, Kind> FrameCodec::fail(Kind k) {
  state = State::Terminated;
  return common::err(k);
}

common::Result<std::optional<Message>, Kind> FrameCodec::parse_one(bool& need_more) {
  need_more = false;
  std::string_view buf(in);
  buf.remove_prefix(in_pos);
  if (!in_message && buf.size() >= 5 && buf.substr(0, 5) == "HTTP/") return fail(Kind::Http);
  if (buf.size() < 2) {
    need_more = true;
    return std::optional<Message>();
  }
  auto b0 = static_cast<std::uint8_t>(buf[0]);
  auto b1 = static_cast<std::uint8_t>(buf[1]);
  bool fin = b0 & 0x80;
  std::uint8_t opcode = b0 & 0x0F;
  if (b0 & 0x70) return fail(Kind::Protocol);
  if (b1 & 0x80) return fail(Kind::Protocol);  // a server never masks
  bool control = opcode >= 8;
  if (control ? (opcode > kPong) : (opcode > kBinary)) return fail(Kind::Protocol);
  std::uint64_t len = b1 & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    if (buf.size() < 4) {
      need_more = true;
      return std::optional<Message>();
    }
    len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buf[2])) << 8) | static_cast<std::uint8_t>(buf[3]);
    head = 4;
  } else if (len == 127) {
    if (buf.size() < 10) {
      need_more = true;
      return std::optional<Message>();
    }
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf[2 + i]);
    if (len >> 63) return fail(Kind::Protocol);
    head = 10;
  }
  if (control && (!fin || len > 125)) return fail(Kind::Protocol);
  if (len > limits.max_frame) return fail(Kind::Capacity);
  if (buf.size() - head < len) {
    need_more = true;
    return std::optional<Message>();
  }
  std::string_view payload = buf.substr(head, static_cast<std::size_t>(len));
  in_pos += head + static_cast<std::size_t>(len);

  if (control) {
    Message m;
    m.payload = std::string(payload);
    if (opcode == kPing) {
      m.type = Message::Type::Ping;
      if (state == State::Open) queue_frame(kPong, payload);
      return std::optional<Message>(std::move(m));
    }
    if (opcode == kPong) {
      m.type = Message::Type::Pong;
      return std::optional<Message>(std::move(m));
    }
    m.type = Message::Type::Close;
    m.payload.clear();
    if (payload.size() == 1) return fail(Kind::Protocol);
    if (payload.size() >= 2) {
      auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                             static_cast<std::uint8_t>(payload[1]));
      if (!valid_close_code(code)) return fail(Kind::Protocol);
      std::string_view reason = payload.substr(2);
      if (!common::is_utf8(reason)) return fail(Kind::Utf8);
      m.close_code = code;
      m.payload = std::string(reason);
    }
    if (state == State::Open) {
      std::string reply;
      if (m.close_code) {
        reply.push_back(static_cast<char>(*m.close_code >> 8));
        reply.push_back(static_cast<char>(*m.close_code & 0xFF));
      }
      queue_frame(kClose, reply);
      state = State::ClosedByPeer;
    } else {
      state = State::Terminated;
    }
    return std::optional<Message>(std::move(m));
  }

  if (opcode == kCont) {
    if (!in_message) return fail(Kind::Protocol);
  } else {
    if (in_message) return fail(Kind::Protocol);
    in_message = true;
    message_opcode = opcode;
    message.clear();
  }
  if (message.size() + payload.size() > limits.max_message) return fail(Kind::Capacity);
  message.append(payload);
  if (!fin) return std::optional<Message>();
  in_message = false;
  Message m;
  m.type = message_opcode == kText ? Message::Type::Text : Message::Type::Binary;
  if (m.type == Message::Type::Text && !common::is_utf8(message)) return fail(Kind::Utf8);
  m.payload = std::move(message);
  message.clear();
  return std::optional<Message>(std::move(m));
}

void FrameCodec::compact() {
  if (in_pos == 0) return;
  in.erase(0, in_pos);
  in_pos = 0;
}

}  // namespace kavro::signal::websocket
