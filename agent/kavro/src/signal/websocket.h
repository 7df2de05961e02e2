// A small RFC 6455 client over TCP or TLS (OpenSSL). It exists because the room connection
// needs the headers of a refused handshake, its own sub-protocol check, one message per
// non-blocking read, separate frame and message limits, and a wiped bearer header.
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

struct Uri {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  bool host_is_ip = false;  // an IP literal gets no SNI and is verified as an address
  std::uint16_t port = 0;
  std::string target;       // path and query, as sent in the request line
  std::string host_header;  // host (bracketed for IPv6) and the port when one was given
};
// RFC 3986 syntax with the ws and wss schemes; anything else is Kind::Url.
common::Result<Uri, Kind> parse_uri(std::string_view url);

struct Limits {
  std::size_t max_message = 65536;
  std::size_t max_frame = 65536;
  std::size_t read_chunk = 131072;
  std::size_t max_response_head = 16384;
};

// A dial attempt that takes longer fails like any other failed attempt.
struct Deadlines {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds handshake{15'000};
};

using Header = std::pair<std::string, std::string>;

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  // First value of the header, names compared without regard to case.
  const std::string* first(std::string_view name) const;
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

struct Message {
  enum class Type : std::uint8_t { Text, Binary, Ping, Pong, Close } type = Type::Text;
  std::string payload;                     // text or binary payload; close reason
  std::optional<std::uint16_t> close_code; // absent for a close frame without payload
};

class WebSocket {
 public:
  enum class State : std::uint8_t { Open, ClosingByUs, ClosedByPeer, Terminated };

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

  State state() const;
  const Response& response() const;

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::signal::websocket
