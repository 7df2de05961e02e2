#include "windows/pages.h"

#include "origin.h"

namespace windows {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool segment_char(char c) { return alnum(c) || c == '_' || c == '-'; }
bool tail_char(char c) { return segment_char(c) || c == '.'; }

template <class Pred>
bool all_of(std::string_view s, Pred p) {
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

}  // namespace

std::optional<std::string> label_for(std::string_view path) {
  constexpr std::string_view kPrefix = "/kavro/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view segment = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  if (segment.empty() || !all_of(segment, segment_char)) return std::nullopt;
  if (tail.empty() || !all_of(tail, tail_char)) return std::nullopt;
  std::string label = "kavro-" + std::string(segment) + "/";
  for (char c : tail) label += c == '.' ? ':' : c;
  return label;
}

std::optional<Session> session_of(const common::url::Url& url) {
  std::string path = url.path();
  if (path == "/app-link") {
    for (auto& [name, value] : common::url::parse_form(url.query.value_or(""))) {
      if (name != "next") continue;
      auto label = label_for(value);
      if (!label) return std::nullopt;  // only the first "next" counts
      return Session{std::move(*label), std::move(value)};
    }
    return std::nullopt;
  }
  auto label = label_for(path);
  if (!label) return std::nullopt;
  return Session{std::move(*label), std::move(path)};
}

bool is_session_page(const common::url::Url& url) {
  return origin::allowed_origin(url.serialize()) && label_for(url.path());
}

bool navigation_allowed(const common::url::Url& url) {
  if (origin::allowed_origin(url.serialize())) return true;
  if (url.scheme != "https" || url.port || !url.host) return false;
  const std::string& host = *url.host;
  if (host == kSignInHost) return true;
  return host.size() > kAppDomainSuffix.size() && host.ends_with(kAppDomainSuffix);
}

}  // namespace windows
