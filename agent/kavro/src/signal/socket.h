// The streamer's one WebSocket to its signalling room: dial once, then read without
// blocking, one message per poll; failures of an open connection come back as a close
// with code 1006.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "signal/dial.h"
#include "signal/transport.h"
#include "signal/websocket.h"

namespace kavro::signal::socket {

inline constexpr std::string_view kSubprotocol = "vellmar.kavro.v1";

// Why a dial failed, or why an open connection failed.
struct SocketError {
  enum class Variant : std::uint8_t { BadSubprotocol, Refused, Unreachable };
  Variant variant = Variant::Unreachable;
  std::uint16_t status = 0;                        // Refused: the HTTP status
  bool has_code = false;                           // Refused: "x-kavro-error" present and readable
  std::string code;                                // Refused: the filtered refusal code
  websocket::Kind kind = websocket::Kind::Io;      // Unreachable: the layer's failure

  static SocketError bad_subprotocol() { return {Variant::BadSubprotocol, 0, false, {}, websocket::Kind::Io}; }
  static SocketError refused(std::uint16_t status, std::optional<std::string> code);
  static SocketError unreachable(websocket::Kind kind) { return {Variant::Unreachable, 0, false, {}, kind}; }

  // "bad_subprotocol", "refused {status} {code}" ("-" for no code), "unreachable {kind}".
  std::string text() const;
  // The room's refusal of the host's authentication: status 401 with one of the three codes.
  std::optional<dial::AuthSignal> auth_signal() const;
};

class RoomSocket final : public client::SignalTransport {
 public:
  // One blocking attempt, bounded by `deadlines` (a slow room counts as a failed attempt).
  static common::Result<RoomSocket, SocketError> dial(const dial::Handshake& handshake,
                                                     websocket::Deadlines deadlines = {});

  // Never blocks and never fails; nothing when no whole message is there or once ended.
  std::optional<client::Incoming> poll();
  common::Status<std::string> send_text(std::string_view text) override;
  void close(std::uint16_t code, std::string_view reason) override;

  bool ended() const { return ended_; }
  // Nothing to read or write until the descriptor turns readable (see WebSocket::drained).
  bool drained() const { return !ended_ && ws_.drained(); }
  int fd() const { return ws_.fd(); }

 private:
  explicit RoomSocket(websocket::WebSocket ws) : ws_(std::move(ws)) {}
  client::Incoming end(websocket::Kind kind);

  websocket::WebSocket ws_;
  bool ended_ = false;
};

}  // namespace kavro::signal::socket
