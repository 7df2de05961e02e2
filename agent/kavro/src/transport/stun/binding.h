#pragma once
// The STUN Binding probe a peer runs on its own socket to learn its server-reflexive address,
// and the parsers of "stun:" URLs and of the host-and-port part the relay URLs share.
// The probe sends a bare Binding request (no attributes, no integrity, no fingerprint).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "transport/stun/message.h"

namespace transport::stun {

using common::clock::Duration;
using common::clock::Instant;

struct SendRequest {
  std::array<std::uint8_t, 20> bytes{};
};
struct GaveUp {};
struct Idle {};
using PollResult = std::variant<SendRequest, GaveUp, Idle>;

struct Mapped {
  Addr addr;
};
struct NoMapping {};
struct Repeated {};
struct NotAnswer {};
using Answer = std::variant<Mapped, NoMapping, Repeated, NotAnswer>;

class Binding {
 public:
  Binding(const Addr& server, Instant now);
  // For tests: a fixed transaction id.
  Binding(const Addr& server, Instant now, const TransactionId& id);

  PollResult poll(Instant now);
  Answer on_datagram(std::span<const std::uint8_t> datagram);

  const Addr& server() const { return server_; }
  std::optional<Instant> next_send() const { return next_send_; }
  const TransactionId& transaction_id() const { return id_; }
  std::uint32_t sends() const { return sends_; }
  bool answered() const { return answered_; }

 private:
  Addr server_;
  TransactionId id_;
  Duration interval_;
  std::optional<Instant> next_send_;
  std::uint32_t sends_ = 0;
  bool answered_ = false;
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "stun:host[:port][?query]" in any letter case of the scheme; IPv6 literals are refused.
std::optional<HostPort> server_host_port(std::string_view url);
// "host[:port]", the port 3478 when absent.
std::optional<HostPort> host_port(std::string_view text);
// A decimal port of at most 65,535 with one optional leading "+".
std::optional<std::uint16_t> port_number(std::string_view text);

}  // namespace transport::stun
