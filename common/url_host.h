// Hosts of absolute URLs: domains through IDNA (UTS #46 non-transitional, bidi and joiner
// checks on, STD3 rules and hyphen checks off, DNS lengths not checked), IPv4 in every form
// browsers accept (decimal, octal, hex, fewer than four parts), IPv6 with compression, and
// the opaque hosts of other schemes. The result is the host's serialization.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::url {

// `special`: the scheme is one of http, https, ws, wss, ftp, file.
std::optional<std::string> parse_host(std::string_view input, bool special);

}  // namespace common::url
