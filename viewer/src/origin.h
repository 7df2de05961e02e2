// Which texts are the viewer's page addresses: pages of the service's two web origins
// (https, one of two fixed hosts, no port, no credentials), links of the viewer's own
// scheme that stand for such a page, and the short form in which log lines name a page.
// Pure functions: no state, no log lines; a refusal is an empty result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"

namespace origin {

inline constexpr std::string_view kProductionHost = "kavro.vellmar.app";
inline constexpr std::string_view kDevelopmentHost = "kavro.dev.vellmar.app";
inline constexpr std::string_view kLinkScheme = "vellmar-kavro";

// A text that holds a character of general category Cc (U+0000–U+001F, U+007F–U+009F).
// Text that is not UTF-8 counts as holding one.
bool has_control(std::string_view text);

// The page address parsed from `text`, when it is on an accepted origin.
std::optional<common::url::Url> allowed_origin(std::string_view text);
// The page address for which a "vellmar-kavro://host/path?query#fragment" link stands.
std::optional<common::url::Url> from_deep_link(std::string_view text);
// The origin's serialization followed by the path: no query, no fragment.
using common::url::redacted;

}  // namespace origin
