// A transport address (IPv4 or IPv6, with a port) as a plain value, comparable and
// printable: what ICE, the relay client, the STUN probe and the resolver all speak.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transport {

struct Addr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;

  static std::optional<Addr> parse_ip(std::string_view ip, std::uint16_t port);
  static std::optional<Addr> from_sockaddr(const sockaddr* sa, socklen_t len);
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  std::string ip_text() const;
  std::string to_string() const;  // "1.2.3.4:5" or "[::1]:5"
  bool is_unspecified() const;
  bool is_loopback() const;
  Addr with_port(std::uint16_t p) const {
    Addr a = *this;
    a.port = p;
    return a;
  }

  friend bool operator==(const Addr& a, const Addr& b) {
    if (a.v6 != b.v6 || a.port != b.port) return false;
    for (int i = 0; i < (a.v6 ? 16 : 4); ++i)
      if (a.ip[i] != b.ip[i]) return false;
    return true;
  }
};

}  // namespace transport
