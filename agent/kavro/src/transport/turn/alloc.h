#pragma once
// The client side of one relay allocation (UDP, long-term credentials, IPv4 only). It owns
// no socket and no timer: the peer hands in instants and datagrams from the server and
// sends what it is given.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/secret.h"
#include "transport/turn/server.h"
#include "transport/turn/wire.h"

namespace transport::turn::alloc {

using common::clock::Duration;
using common::clock::Instant;
using stun::Bytes;
using stun::ByteView;
using stun::Method;
using Ipv4 = std::array<std::uint8_t, 4>;

struct Unanswered {
  Method method;
  friend bool operator==(const Unanswered&, const Unanswered&) = default;
};
struct Refused {
  Method method;
  std::uint16_t code = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct NoRelayedAddress {
  friend bool operator==(const NoRelayedAddress&, const NoRelayedAddress&) = default;
};
using Failure = std::variant<Unanswered, Refused, NoRelayedAddress>;
// "Unanswered(Allocate)", "Refused { method: Allocate, code: 401 }", "NoRelayedAddress".
std::string to_string(const Failure& f);

namespace step {
struct Send {
  Bytes bytes;
};
struct Failed {
  Failure failure;
};
struct PeerLost {
  Failure failure;
  Addr peer{};  // port 0
};
}  // namespace step
using Step = std::variant<step::Send, step::Failed, step::PeerLost>;

namespace inbound {
struct Allocated {
  Addr relayed;
  std::optional<Addr> mapped;
};
struct Relayed {
  Addr peer;
  ByteView payload;  // into the datagram
};
struct Consumed {};
struct Failed {
  Failure failure;
};
struct PeerLost {
  Failure failure;
  Addr peer{};  // port 0
};
struct NotRelay {};
}  // namespace inbound
using Inbound = std::variant<inbound::Allocated, inbound::Relayed, inbound::Consumed, inbound::Failed,
                             inbound::PeerLost, inbound::NotRelay>;

namespace state {
struct Allocating {};
struct Allocated {
  Addr relayed;
  std::optional<Addr> mapped;
};
struct Released {};
struct Failed {
  Failure failure;
};
}  // namespace state
using AllocationState = std::variant<state::Allocating, state::Allocated, state::Released, state::Failed>;

namespace request {
struct Allocate {};
struct Refresh {};
struct CreatePermission {
  Ipv4 peer{};
};
struct ChannelBind {
  std::uint16_t number = 0;
  Addr peer;
};
}  // namespace request
using Request = std::variant<request::Allocate, request::Refresh, request::CreatePermission, request::ChannelBind>;
Method method_of(const Request& r);

enum class EntryState : std::uint8_t { New, Pending, Installed };

// Peer addresses one allocation holds permissions for.
inline constexpr std::size_t kMaxPermissions = 64;

struct Permission {
  Ipv4 peer{};
  EntryState state = EntryState::New;
  Instant refresh_at{};  // when Installed
  bool confirmed = false;
};

struct Channel {
  std::uint16_t number = 0;
  Addr peer;
  EntryState state = EntryState::New;  // Installed means bound
  Instant refresh_at{};
  bool bound = false;
};

class Allocation {
 public:
  Allocation(const TurnServer& server, Instant now);

  std::vector<Step> poll(Instant now);
  std::optional<Instant> deadline() const;
  Inbound on_datagram(ByteView datagram);
  std::optional<Bytes> wrap(const Addr& peer, ByteView payload);
  bool permit(const Addr& peer_ip);
  std::optional<std::uint16_t> bind_channel(const Addr& peer);
  std::optional<Bytes> release();

  const AllocationState& state() const { return state_; }
  const Addr& server() const { return server_; }
  const std::vector<Permission>& permissions() const { return permissions_; }
  const std::vector<Channel>& channels() const { return channels_; }
  std::size_t in_flight() const { return transactions_.size(); }
  bool has_challenge() const { return challenge_.has_value(); }
  std::optional<Instant> refresh_at() const { return refresh_at_; }

 private:
  struct Transaction {
    Bytes message;
    stun::TransactionId id{};
    Request request;
    Duration rto{};
    std::optional<Instant> deadline;
    std::optional<Instant> first_sent;
    std::uint32_t sends = 0;
    bool is_signed = false;
    bool stale_retry = false;
  };
  struct Challenge {
    Bytes realm;
    Bytes nonce;
    common::SecretBytes key;
  };

  void start(const Request& r, bool stale_retry);
  // Appends the signed tail (credentials and MESSAGE-INTEGRITY when challenged) and
  // FINGERPRINT; returns whether the message was signed.
  bool sign(stun::Builder& b) const;
  Bytes encode(const Request& r, std::uint32_t lifetime, bool* is_signed) const;
  void end(AllocationState final_state);
  Inbound on_response(const stun::Message& m, Method method);
  Inbound on_error(const stun::Message& m, Transaction tx);
  bool refused_peer(const Addr& ip) const;
  // When the next permission request (new or refresh) may start.
  Instant next_permission_slot() const;

  common::Secret username_;
  common::Secret credential_;
  Addr server_;
  std::vector<Transaction> transactions_;
  std::vector<Permission> permissions_;
  std::vector<Channel> channels_;
  std::deque<Instant> recent_starts_;
  std::optional<Challenge> challenge_;
  Instant now_;
  std::optional<Instant> refresh_at_;
  AllocationState state_ = state::Allocating{};
  std::uint16_t next_channel_ = 0x4000;
};

}  // namespace transport::turn::alloc
