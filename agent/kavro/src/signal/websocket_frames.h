// The client's frame layer without I/O: bytes read go in, whole messages and control
// frames come out, and the frames to send (masked, as a client must) queue up for the
// shell to write. A ping queues its pong and a close frame its reply here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kavro::signal::websocket {

// Failure classes of the WebSocket and TLS layers; every failure maps to exactly one.
enum class Kind : std::uint8_t {
  Closed,
  Io,
  Tls,
  Capacity,
  Protocol,
  WriteBufferFull,
  Utf8,
  AttackAttempt,
  Url,
  Connect,
  Http,
  HttpFormat,
};
// "closed", "io", "tls", "capacity", "protocol", "write_buffer_full", "utf8",
// "attack_attempt", "url", "connect", "http", "http_format".
std::string_view to_string(Kind k);

struct Limits {
  std::size_t max_message = 65536;
  std::size_t max_frame = 65536;
  std::size_t read_chunk = 131072;
  std::size_t max_response_head = 16384;
};

struct Message {
  enum class Type : std::uint8_t { Text, Binary, Ping, Pong, Close } type = Type::Text;
  std::string payload;                     // text or binary payload; close reason
  std::optional<std::uint16_t> close_code; // absent for a close frame without payload
};

enum class State : std::uint8_t { Open, ClosingByUs, ClosedByPeer, Terminated };

enum Opcode : std::uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct FrameCodec {
  Limits limits;
  State state = State::Open;

  std::string in;  // bytes read and not yet parsed
  std::size_t in_pos = 0;
  std::string out;  // bytes queued and not yet written
  std::size_t out_pos = 0;

  bool in_message = false;
  std::uint8_t message_opcode = 0;
  std::string message;

  // Appends one masked frame to `out`.
  void queue_frame(std::uint8_t opcode, std::string_view payload);
  // One frame out of `in`, or none when more bytes are needed (need_more set).
  common::Result<std::optional<Message>, Kind> parse_one(bool& need_more);
  // Terminates with `k`.
  common::Result<std::optional<Message>, Kind> fail(Kind k);
  // Drops the parsed bytes from the front of `in`.
  void compact();
};

}  // namespace kavro::signal::websocket
