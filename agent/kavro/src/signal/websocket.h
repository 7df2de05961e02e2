// A small RFC 6455 client over TCP or TLS (OpenSSL). It exists because the room connection
// needs the headers of a refused handshake, its own sub-protocol check, one message per
// non-blocking read, separate frame and message limits, and a wiped bearer header.
// This shell owns the socket and the TLS session; the frame codec (websocket_frames.h)
// and the handshake (websocket_handshake.h) do no I/O.
//
// The dial blocks with deadlines; afterwards the socket is non-blocking and no operation
// waits for the network: unsent bytes stay queued until the next flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "signal/websocket_frames.h"
#include "signal/websocket_handshake.h"

namespace kavro::signal::websocket {

// A dial attempt that takes longer fails like any other failed attempt.
struct Deadlines {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds handshake{15'000};
};

struct ConnectRequest {
  std::string_view url;
  std::string_view bearer;       // sent as "Authorization: Bearer ..."; the request buffer is wiped
  std::string_view subprotocol;  // requested, and required in the response
  Deadlines deadlines;
  Limits limits;
};

struct ConnectFailure {
  Kind kind = Kind::Io;
  // Present when the server answered with a status other than 101.
  std::optional<Response> refused;
};

class WebSocket {
 public:
  using State = websocket::State;

  static common::Result<WebSocket, ConnectFailure> connect(const ConnectRequest& request);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Reads until one whole message or control frame is there; none when the socket would
  // block. A ping queues its pong; a close frame queues the reply. Any failure terminates.
  common::Result<std::optional<Message>, Kind> read();
  // Writes what is queued; a socket that would block is no failure.
  common::Status<Kind> flush();
  // Queues one text frame and flushes. Fails with Closed once terminated, Protocol while
  // the closing handshake is under way.
  common::Status<Kind> send_text(std::string_view text);
  // Begins the closing handshake while open (queues the close frame); never fails.
  void close(std::uint16_t code, std::string_view reason);
  // Drops the connection after a failure.
  void terminate();

  // The last read found the socket empty and nothing waits to be written: until the
  // descriptor turns readable, a read finds nothing.
  bool drained() const;
  int fd() const;

  State state() const;
  const Response& response() const;

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::signal::websocket
