#include "signal/socket.h"

#include <fcntl.h>

#include "common/log.h"
#include "common/text.h"

namespace kavro::signal::socket {

namespace {
constexpr std::string_view kLog = "vellmar_kavro::signal::socket";

bool header_bytes_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}
}  // namespace

SocketError SocketError::refused(std::uint16_t status, std::optional<std::string> code) {
  SocketError e{Variant::Refused, status, code.has_value(), {}, websocket::Kind::Io};
  if (code) e.code = std::move(*code);
  return e;
}

std::string SocketError::text() const {
  switch (variant) {
    case Variant::BadSubprotocol: return "bad_subprotocol";
    case Variant::Refused: return "refused " + std::to_string(status) + " " + (has_code ? code : std::string("-"));
    case Variant::Unreachable: break;
  }
  return "unreachable " + std::string(websocket::to_string(kind));
}

std::optional<dial::AuthSignal> SocketError::auth_signal() const {
  if (variant != Variant::Refused || status != 401 || !has_code) return std::nullopt;
  return dial::auth_signal_of(code);
}

common::Result<RoomSocket, SocketError> RoomSocket::dial(const dial::Handshake& handshake,
                                                        websocket::Deadlines deadlines) {
  websocket::ConnectRequest req;
  req.url = handshake.url;
  req.bearer = handshake.token;
  req.subprotocol = kSubprotocol;
  req.deadlines = deadlines;
  auto ws = websocket::WebSocket::connect(req);
  if (!ws) {
    auto& f = ws.error();
    if (f.refused) {
      const std::string* value = f.refused->first("x-kavro-error");
      std::optional<std::string> code;
      if (value && header_bytes_ok(*value)) code = common::visible_ascii(*value);
      return common::err(SocketError::refused(f.refused->status, std::move(code)));
    }
    return common::err(SocketError::unreachable(f.kind));
  }
  const std::string* protocol = ws->response().first("Sec-WebSocket-Protocol");
  if (!protocol || !header_bytes_ok(*protocol) || *protocol != kSubprotocol)
    return common::err(SocketError::bad_subprotocol());
  return RoomSocket(std::move(*ws));
}

client::Incoming RoomSocket::end(websocket::Kind kind) {
  ended_ = true;
  ws_.terminate();
  common::log::warn(kLog, "kavro: signaling socket ended ({})", websocket::to_string(kind));
  return client::IncomingClosed{1006, {}};
}

std::optional<client::Incoming> RoomSocket::poll() {
  if (ended_) return std::nullopt;
  if (auto f = ws_.flush(); !f) return end(f.error());
  auto r = ws_.read();
  if (!r) return end(r.error());
  if (!r->has_value()) return std::nullopt;
  websocket::Message& m = **r;
  switch (m.type) {
    case websocket::Message::Type::Text: return client::IncomingText{std::move(m.payload)};
    case websocket::Message::Type::Binary: return client::IncomingBinary{};
    case websocket::Message::Type::Ping:
    case websocket::Message::Type::Pong: return std::nullopt;  // a pong leaves with the next flush
    case websocket::Message::Type::Close: break;
  }
  ended_ = true;
  (void)ws_.flush();
  if (!m.close_code) return client::IncomingClosed{1005, {}};
  return client::IncomingClosed{*m.close_code, common::visible_ascii(m.payload)};
}

common::Status<std::string> RoomSocket::send_text(std::string_view text) {
  auto r = ws_.send_text(text);
  if (r) return common::ok;
  ended_ = true;
  if (r.error() != websocket::Kind::Closed && r.error() != websocket::Kind::Protocol) ws_.terminate();
  return common::err("signaling send failed: " + std::string(websocket::to_string(r.error())));
}

void RoomSocket::close(std::uint16_t code, std::string_view reason) {
  ws_.close(code, reason);
  (void)ws_.flush();
  (void)ws_.flush();
  ended_ = true;
}

}  // namespace kavro::signal::socket
