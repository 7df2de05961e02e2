#include "signal/websocket_handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <span>

#include "common/base64.h"
#include "common/text.h"

namespace kavro::signal::websocket {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool iequals(std::string_view a, std::string_view b) {
  return common::ascii_lower(a) == common::ascii_lower(b);
}

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every character is one of `extra`, unreserved, a sub-delimiter or a valid %XX escape.
bool valid_component(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[20];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return common::base64::encode_std(std::span<const std::uint8_t>(digest, len));
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

const std::string* Response::first(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return &h.second;
  return nullptr;
}

common::Result<Uri, Kind> parse_uri(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return common::err(Kind::Url);
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return common::err(Kind::Url);
  std::string scheme = common::ascii_lower(url.substr(0, colon));
  Uri u;
  if (scheme == "ws")
    u.tls = false;
  else if (scheme == "wss")
    u.tls = true;
  else
    return common::err(Kind::Url);
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return common::err(Kind::Url);
  rest.remove_prefix(2);
  std::string_view fragment_free = rest.substr(0, rest.find('#'));
  if (rest.size() != fragment_free.size() && !valid_component(rest.substr(fragment_free.size() + 1), ":@/?"))
    return common::err(Kind::Url);
  auto auth_end = fragment_free.find_first_of("/?");
  std::string_view authority = fragment_free.substr(0, auth_end);
  std::string_view path_query = auth_end == std::string_view::npos ? std::string_view() : fragment_free.substr(auth_end);
  std::string_view path = path_query.substr(0, path_query.find('?'));
  std::string_view query = path.size() < path_query.size() ? path_query.substr(path.size() + 1) : std::string_view();
  if (!valid_component(path, ":@/") || !valid_component(query, ":@/?")) return common::err(Kind::Url);

  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!valid_component(authority.substr(0, at), ":")) return common::err(Kind::Url);
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return common::err(Kind::Url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::err(Kind::Url);
      port = after.substr(1);
    }
    in6_addr a6;
    if (!::inet_pton(AF_INET6, std::string(host).c_str(), &a6)) return common::err(Kind::Url);
    u.host_is_ip = true;
  } else {
    auto pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    if (!valid_component(host, "")) return common::err(Kind::Url);
    in_addr a4;
    u.host_is_ip = ::inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1;
  }
  if (host.empty()) return common::err(Kind::Url);
  u.host = std::string(host);
  u.port = u.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned long p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return common::err(Kind::Url);
      p = p * 10 + static_cast<unsigned long>(c - '0');
      if (p > 65535) return common::err(Kind::Url);
    }
    if (p == 0) return common::err(Kind::Url);
    u.port = static_cast<std::uint16_t>(p);
  }
  u.host_header = authority.front() == '[' ? "[" + u.host + "]" : u.host;
  if (!port.empty()) u.host_header += ":" + std::string(port);
  u.target = path.empty() ? "/" : std::string(path);
  if (path.size() < path_query.size()) u.target += "?" + std::string(query);
  return u;
}

common::Result<Response, Kind> parse_response(std::string_view head) {
  Response r;
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ')
    return common::err(Kind::HttpFormat);
  std::string_view code = status_line.substr(9, 3);
  for (char c : code)
    if (c < '0' || c > '9') return common::err(Kind::HttpFormat);
  if (status_line.size() > 12 && status_line[12] != ' ') return common::err(Kind::HttpFormat);
  r.status = static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return common::err(Kind::HttpFormat);
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (c <= 32 || c >= 127) return common::err(Kind::HttpFormat);
    r.headers.emplace_back(std::string(name), std::string(trim_ows(line.substr(colon + 1))));
  }
  return r;
}

std::string random_key() {
  std::uint8_t key_bytes[16];
  RAND_bytes(key_bytes, sizeof key_bytes);
  return common::base64::encode_std(std::span<const std::uint8_t>(key_bytes, sizeof key_bytes));
}

std::string upgrade_request(const Uri& uri, std::string_view key, std::string_view subprotocol, std::string_view bearer) {
  std::string request;
  request.reserve(256 + bearer.size());
  request.append("GET ").append(uri.target).append(" HTTP/1.1\r\nHost: ").append(uri.host_header);
  request.append("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ");
  request.append(key).append("\r\nSec-WebSocket-Protocol: ").append(subprotocol);
  request.append("\r\nAuthorization: Bearer ").append(bearer).append("\r\n\r\n");
  return request;
}

common::Status<Kind> check_upgrade(const Response& response, std::string_view key, std::string_view subprotocol) {
  const std::string* upgrade = response.first("Upgrade");
  const std::string* connection = response.first("Connection");
  const std::string* accept = response.first("Sec-WebSocket-Accept");
  const std::string* protocol = response.first("Sec-WebSocket-Protocol");
  if (!upgrade || !iequals(*upgrade, "websocket") || !connection || !has_token(*connection, "upgrade") || !accept ||
      *accept != accept_key(key) || response.first("Sec-WebSocket-Extensions") || !protocol ||
      *protocol != subprotocol)
    return common::err(Kind::Protocol);
  return common::ok;
}

}  // namespace kavro::signal::websocket
