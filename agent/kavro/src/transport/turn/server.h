#pragma once
// The relay server as the session hands it to each peer, and the parser of "turn:" URLs.

#include <optional>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "transport/stun/binding.h"
#include "transport/addr.h"

namespace transport::turn {

struct TurnServer {
  Addr addr;
  // Both wipe their bytes when dropped; copies are separate wiped buffers.
  common::Secret username;
  common::Secret credential;
};

// "turn:host[:port][?transport=udp&...]" in any letter case of the scheme; a transport
// parameter other than udp refuses the URL, as do IPv6 literals and the secure scheme.
std::optional<stun::HostPort> server_host_port(std::string_view url);

}  // namespace transport::turn
