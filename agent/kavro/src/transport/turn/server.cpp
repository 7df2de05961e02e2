#include "transport/turn/server.h"

namespace transport::turn {
namespace {

bool starts_with_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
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
      if (starts_with_ci(param, "transport=") && !(param.size() == 13 && starts_with_ci(param, "transport=udp"))) {
        return std::nullopt;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return stun::host_port(rest);
}

}  // namespace transport::turn
