#pragma once
// Admission of a viewer's remote ICE candidate lines: UDP only, and ".local" names resolved
// and written into the line as addresses. Resolving blocks, so this runs on the session's
// resolver thread, never on its loop.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "transport/addr.h"

namespace transport::ice_policy {

enum class CandidateKind : std::uint8_t { Host, Srflx, Prflx, Relay };
std::optional<CandidateKind> parse_kind(std::string_view word);
// "host", "srflx", "prflx", "relay": the word a candidate line carries.
std::string_view to_string(CandidateKind kind);

// The fields of one candidate line, as views into it; the one reader of such lines (the
// ICE agent builds its candidates on it).
struct ParsedCandidate {
  std::string_view foundation;
  std::string_view component;
  std::string_view transport;
  std::string_view priority;
  std::string_view address;
  std::uint16_t port = 0;
  CandidateKind kind = CandidateKind::Host;
  // The extension pairs "raddr {address}" and "rport {port}", when present.
  std::optional<std::string_view> related_address;
  std::optional<std::string_view> related_port;

  bool is_mdns() const;
};

enum class CandidateError : std::uint8_t { TooFewFields, MissingTyp, BadPort, UnknownKind };
// Reads a line with or without "a=" and "candidate:"; views into `line`, which must
// outlive the result.
common::Result<ParsedCandidate, CandidateError> read_candidate(std::string_view line);
std::optional<ParsedCandidate> parse_candidate(std::string_view line);

enum class DropReason : std::uint8_t { Malformed, Tcp, UnresolvedMdns };
std::string_view to_string(DropReason r);

class MdnsResolver {
 public:
  virtual ~MdnsResolver() = default;
  virtual std::optional<Addr> resolve(std::string_view name) = 0;
};

// The operating system's resolver (getaddrinfo, port 0, first answer).
class SystemResolver final : public MdnsResolver {
 public:
  std::optional<Addr> resolve(std::string_view name) override;
};

struct Unchanged {};
struct Rewritten {
  std::string line;
};
using Admission = std::variant<Unchanged, Rewritten, DropReason>;

Admission admit_remote(std::string_view line, MdnsResolver& resolver);

// The line with single spaces between its fields and its fifth field replaced by `ip`
// when that field is exactly `name`.
std::string rewrite_address(std::string_view line, std::string_view name, const Addr& ip);

}  // namespace transport::ice_policy
