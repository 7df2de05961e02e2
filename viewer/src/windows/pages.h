// Which page paths are session pages and which window each one gets, and where a page may
// go inside its window. Pure functions on parsed addresses.
//
// A session page path is "/kavro/<segment>/<tail>": segment [A-Za-z0-9_-]+, tail
// [A-Za-z0-9._-]+. Its window label is "kavro-<segment>/<tail>" with every '.' of the tail
// turned into ':' (window labels take no dots), so distinct paths give distinct labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"

namespace windows {

inline constexpr std::string_view kSignInHost = "signin.vellmar.app";
inline constexpr std::string_view kAppDomainSuffix = ".auth.vellmar.app";

struct Session {
  std::string label;
  std::string path;
  bool operator==(const Session&) const = default;
};

std::optional<std::string> label_for(std::string_view path);
// The session an address belongs to; "/app-link" follows its first "next" parameter. The
// origin is not looked at.
std::optional<Session> session_of(const common::url::Url& url);
// A session page of an accepted origin (an app-link address is none).
bool is_session_page(const common::url::Url& url);
// The filter every in-window navigation passes: accepted origins, the sign-in host, and
// hosts under the app-domain suffix, all over https without a port.
bool navigation_allowed(const common::url::Url& url);

}  // namespace windows
