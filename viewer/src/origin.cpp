#include "origin.h"

#include "common/text.h"

namespace origin {

bool has_control(std::string_view text) {
  if (!common::is_utf8(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080–U+009F are encoded as C2 80 – C2 9F; a lone 0x80–0x9F byte is a continuation.
    if (b == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<common::url::Url> allowed_origin(std::string_view text) {
  if (has_control(text)) return std::nullopt;
  auto url = common::url::parse(text);
  if (!url) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  if (!url->host) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (*url->host != kProductionHost && *url->host != kDevelopmentHost) return std::nullopt;
  if (url->port) return std::nullopt;
  return url;
}

std::optional<common::url::Url> from_deep_link(std::string_view text) {
  if (has_control(text)) return std::nullopt;
  auto link = common::url::parse(text);
  if (!link || link->scheme != kLinkScheme) return std::nullopt;
  if (!link->username.empty() || !link->password.empty()) return std::nullopt;
  if (!link->host || link->host->empty()) return std::nullopt;
  if (link->port) return std::nullopt;
  std::string page = "https://" + *link->host + link->path();
  if (link->query) page += "?" + *link->query;
  if (link->fragment) page += "#" + *link->fragment;
  return allowed_origin(page);
}

}  // namespace origin
