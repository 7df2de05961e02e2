// The opening handshake of the client, without I/O: the ws/wss address, the upgrade
// request (whose buffer holds the bearer) and the checks of the server's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "signal/websocket_frames.h"

namespace kavro::signal::websocket {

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

using Header = std::pair<std::string, std::string>;

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  // First value of the header, names compared without regard to case.
  const std::string* first(std::string_view name) const;
};

// The head of an HTTP response up to, not including, the empty line.
common::Result<Response, Kind> parse_response(std::string_view head);
// A fresh random Sec-WebSocket-Key.
std::string random_key();
// The upgrade request; the caller wipes it after sending (it carries the bearer).
std::string upgrade_request(const Uri& uri, std::string_view key, std::string_view subprotocol, std::string_view bearer);
// A 101 answer that upgrades to this key and sub-protocol with no extension.
common::Status<Kind> check_upgrade(const Response& response, std::string_view key, std::string_view subprotocol);

}  // namespace kavro::signal::websocket
