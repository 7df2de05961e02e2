#include "common/url.h"

#include <charconv>

#include "common/text.h"
#include "common/url_host.h"

namespace common::url {

namespace {

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == Set::C0) return false;
  if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::Query) return query;
  if (set == Set::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == Set::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool single_dot(std::string_view s) { return s == "." || common::ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = common::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path segments from `p` (just after the authority or the scheme) to the end of the path;
// returns the index where the path stopped ('?', '#' or the end).
std::size_t parse_path(std::string_view in, std::size_t p, bool special, std::vector<std::string>& segments) {
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (p < in.size() && slash(in[p])) ++p;
  else if (special) { /* a special URL's path always starts with a segment */ }
  else if (p >= in.size() || in[p] == '?' || in[p] == '#') return p;
  std::string buffer;
  for (;;) {
    bool end = p >= in.size() || in[p] == '?' || in[p] == '#';
    if (end || slash(in[p])) {
      bool more = !end;  // a slash follows this segment
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!more) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (!more) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
      if (end) return p;
      ++p;
      continue;
    }
    encode_into(buffer, in.substr(p, 1), Set::Path);
    ++p;
  }
}

// UTF-8 decoding that replaces each maximal invalid subpart with U+FFFD, as browsers do.
std::string to_valid_utf8(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      unsigned char c = static_cast<unsigned char>(in[j]);
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (got == need) out.append(in.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

std::string Url::path() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(path());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!default_port(scheme) || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string redacted(const Url& url) { return url.origin() + url.path(); }

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<Url> parse(std::string_view raw) {
  if (!common::is_utf8(raw)) return std::nullopt;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view in = cleaned;

  Url url;
  std::size_t p = 0;
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) ++p;
  if (p >= in.size() || in[p] != ':') return std::nullopt;
  url.scheme = common::ascii_lower(in.substr(0, p));
  ++p;
  const bool special = url.special();
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool authority = false;
  if (url.scheme == "file") {
    if (p + 1 < in.size() && slash(in[p]) && slash(in[p + 1])) {
      p += 2;
      std::size_t end = p;
      while (end < in.size() && !slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
      auto host = parse_host(in.substr(p, end - p), true);
      if (end == p) host = std::string();
      if (!host) return std::nullopt;
      if (*host == "localhost") host->clear();
      url.host = std::move(*host);
      p = end;
    } else {
      url.host = std::string();  // a file URL always has a host, possibly empty
    }
    p = parse_path(in, p, true, url.segments);
  } else if (special) {
    while (p < in.size() && slash(in[p])) ++p;  // any number of slashes, either kind
    authority = true;
  } else if (p + 1 < in.size() && in[p] == '/' && in[p + 1] == '/') {
    p += 2;
    authority = true;
  } else if (p < in.size() && in[p] == '/') {
    p = parse_path(in, p, false, url.segments);
  } else {
    url.opaque_path = true;
    std::size_t end = p;
    while (end < in.size() && in[end] != '?' && in[end] != '#') ++end;
    encode_into(url.opaque, in.substr(p, end - p), Set::C0);
    p = end;
  }

  if (authority) {
    std::size_t end = p;
    while (end < in.size() && !slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
    std::string_view auth = in.substr(p, end - p);
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auto colon = info.find(':');
      encode_into(url.username, info.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) encode_into(url.password, info.substr(colon + 1), Set::Userinfo);
      auth = auth.substr(at + 1);
      if (auth.empty()) return std::nullopt;
    }
    // The port starts at the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') brackets = true;
      else if (auth[i] == ']') brackets = false;
      else if (auth[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return std::nullopt;
    auto host = parse_host(host_text, special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (colon != std::string_view::npos) {
      std::string_view digits = auth.substr(colon + 1);
      if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      if (!digits.empty()) {
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (digits.size() > 5) return std::nullopt;
        unsigned value = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (value > 65535) return std::nullopt;
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
      }
    }
    p = parse_path(in, end, special, url.segments);
  }

  if (p < in.size() && in[p] == '?') {
    std::size_t end = in.find('#', p + 1);
    if (end == std::string_view::npos) end = in.size();
    url.query.emplace();
    encode_into(*url.query, in.substr(p + 1, end - p - 1), special ? Set::SpecialQuery : Set::Query);
    p = end;
  }
  if (p < in.size() && in[p] == '#') {
    url.fragment.emplace();
    encode_into(*url.fragment, in.substr(p + 1), Set::Fragment);
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (auto& c : plus)
      if (c == '+') c = ' ';
    return to_valid_utf8(percent_decode(plus));
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace common::url
