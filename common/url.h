// Absolute URLs the way browsers read them (the WHATWG URL Standard's basic parser without a
// base URL, and without state overrides): scheme lower-cased, special schemes' hosts
// percent-decoded and put through IDNA (UTS #46, non-transitional) into lower-case ASCII,
// IPv4 and IPv6 hosts in canonical form, default ports dropped, dot segments resolved,
// everything outside each component's allowed set percent-encoded. Relative references
// fail. Also the application/x-www-form-urlencoded reader for queries.
//
// Not covered: Windows drive letters in "file" URLs (read as plain path segments).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::url {

struct Url {
  std::string scheme;                 // lower case, without ':'
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded; empty means absent
  std::optional<std::string> host;    // serialized (IPv6 in brackets); none for e.g. "mailto:x"
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;           // "mailto:x", "data:..." : the path is one text
  std::vector<std::string> segments;  // hierarchical path, each percent-encoded
  std::string opaque;                 // the opaque path
  std::optional<std::string> query;   // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  // "/a/b" for segments {"a","b"}; the opaque text for an opaque path; "" for no segment.
  std::string path() const;
  // The whole address as one text (href).
  std::string serialize() const;
  // The ASCII serialization of the origin: "scheme://host[:port]" for http, https, ws, wss
  // and ftp (and a blob: address over one of them), "null" for any other (opaque) origin.
  std::string origin() const;
};

// The form in which log lines name an address: the origin's serialization followed by the
// path, without the query and the fragment (they may carry tokens).
std::string redacted(const Url& url);

// Parses `input` as an absolute URL; none when it is not one. Input that is not UTF-8 is
// refused.
std::optional<Url> parse(std::string_view input);

// application/x-www-form-urlencoded: split at '&', skip empty pieces, split each at its
// first '=', '+' to space, percent-decode, UTF-8 with invalid sequences replaced (U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Percent-decoding of bytes ("%zz" stays as it is).
std::string percent_decode(std::string_view text);

}  // namespace common::url
