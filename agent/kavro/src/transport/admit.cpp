#include "transport/admit.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/enum_text.h"
#include "common/text.h"
#include "transport/stun/binding.h"

namespace transport::ice_policy {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

constexpr std::array<std::string_view, 4> kKinds = {"host", "srflx", "prflx", "relay"};

}  // namespace

std::optional<CandidateKind> parse_kind(std::string_view w) { return common::enum_from_text<CandidateKind>(kKinds, w); }
std::string_view to_string(CandidateKind kind) { return common::enum_text(kKinds, kind); }

common::Result<ParsedCandidate, CandidateError> read_candidate(std::string_view line) {
  line = trim(line);
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) == "candidate:") line.remove_prefix(10);
  const auto f = fields(line);
  if (f.size() < 8) return common::err(CandidateError::TooFewFields);
  if (f[6] != "typ") return common::err(CandidateError::MissingTyp);
  const auto port = stun::port_number(f[5]);
  if (!port) return common::err(CandidateError::BadPort);
  const auto kind = parse_kind(f[7]);
  if (!kind) return common::err(CandidateError::UnknownKind);
  ParsedCandidate c{f[0], f[1], f[2], f[3], f[4], *port, *kind, std::nullopt, std::nullopt};
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") c.related_address = f[i + 1];
    if (f[i] == "rport") c.related_port = f[i + 1];
  }
  return c;
}

std::optional<ParsedCandidate> parse_candidate(std::string_view line) {
  auto c = read_candidate(line);
  if (!c) return std::nullopt;
  return *c;
}

bool ParsedCandidate::is_mdns() const {
  std::string_view a = address;
  while (!a.empty() && a.back() == '.') a.remove_suffix(1);
  return a.size() >= 7 && common::ascii_lower(a.substr(a.size() - 6)) == ".local";
}

std::string_view to_string(DropReason r) {
  switch (r) {
    case DropReason::Malformed: return "Malformed";
    case DropReason::Tcp: return "Tcp";
    case DropReason::UnresolvedMdns: return "UnresolvedMdns";
  }
  return "Malformed";
}

std::optional<Addr> SystemResolver::resolve(std::string_view name) {
  const std::string host(name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), "0", &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<Addr> out;
  if (res->ai_family == AF_INET) {
    Addr ip;
    std::memcpy(ip.ip.data(), &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    out = ip;
  } else if (res->ai_family == AF_INET6) {
    Addr ip;
    ip.v6 = true;
    std::memcpy(ip.ip.data(), &reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
    out = ip;
  }
  freeaddrinfo(res);
  return out;
}

Admission admit_remote(std::string_view line, MdnsResolver& resolver) {
  const auto c = parse_candidate(line);
  if (!c) return DropReason::Malformed;
  if (common::ascii_lower(c->transport) != "udp") return DropReason::Tcp;
  if (!c->is_mdns()) return Unchanged{};
  const auto ip = resolver.resolve(c->address);
  if (!ip) return DropReason::UnresolvedMdns;
  return Rewritten{rewrite_address(line, c->address, *ip)};
}

std::string rewrite_address(std::string_view line, std::string_view name, const Addr& ip) {
  auto f = fields(trim(line));
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ' ';
    if (i == 4 && f[i] == name) {
      out += ip.ip_text();
    } else {
      out += f[i];
    }
  }
  return out;
}

}  // namespace transport::ice_policy
