#include "transport/turn/server.h"

#include "common/text.h"

namespace transport::turn {
namespace {

bool starts_with_ci(std::string_view text, std::string_view lower_prefix) {
  return common::ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

}  // namespace

std::optional<stun::HostPort> server_host_port(std::string_view url) {
  if (!starts_with_ci(url, "turn:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    while (true) {
      const auto amp = query.find('&');
      const std::string_view param = query.substr(0, amp);
      if (starts_with_ci(param, "transport=") && common::ascii_lower(param) != "transport=udp") {
        return std::nullopt;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return stun::host_port(rest);
}

}  // namespace transport::turn
