// A full ICE agent (RFC 8445) that starts in the controlled role, without I/O of its own.
// The caller feeds datagrams and timer ticks and drains what to send, the events and the
// next deadline. Candidates are handed in (no gathering); every outgoing datagram names
// the local address it must leave from, so traffic of a relayed candidate can be wrapped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "transport/rtc/error.h"
#include "transport/admit.h"
#include "transport/addr.h"
#include "transport/rtc/stun_ice.h"

namespace transport::rtc {

using Instant = common::clock::Instant;
using Duration = common::clock::Duration;

struct Transmit {
  Addr source;
  Addr destination;
  std::vector<std::uint8_t> bytes;
  bool resend = false;  // a media packet sent again for the viewer's NACK
};

}  // namespace transport::rtc

namespace transport::rtc::ice {

using CandidateType = ice_policy::CandidateKind;

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string protocol = "udp";
  std::uint32_t priority = 0;
  Addr addr;
  CandidateType type = CandidateType::Host;
  std::optional<Addr> related;
  Addr base;  // local candidates: where its traffic leaves from

  // The SDP attribute value: "candidate:…" without "a=".
  std::string to_sdp() const;
  // Accepts the attribute with or without "a=" and "candidate:". Only IP literals.
  static common::Result<Candidate, Error> parse(std::string_view line);
  // A local candidate of this type on `addr`, its traffic leaving from `base`.
  static Candidate local(CandidateType type, Addr addr, Addr base, std::optional<Addr> related = std::nullopt);
};

struct Credentials {
  std::string ufrag;
  std::string pwd;
  static Credentials random();
};

enum class State : std::uint8_t { New, Checking, Connected, Disconnected, Failed };

struct Event {
  enum class Kind : std::uint8_t { StateChanged, SelectedPair } kind;
  State state = State::New;
  Addr local;   // SelectedPair: the local base
  Addr remote;  // SelectedPair: the remote address
};

struct Limits {
  std::size_t max_remote_candidates = 50;
  std::size_t max_pairs = 100;
};

// Timers, all overridable by tests.
struct Timing {
  Duration pacing = std::chrono::milliseconds(50);           // Ta: one new check per tick
  Duration first_rto = std::chrono::milliseconds(250);        // check retransmission, doubling
  Duration max_rto = std::chrono::milliseconds(1600);
  int max_transmissions = 7;
  Duration consent_interval = std::chrono::milliseconds(1000);  // randomised ±20 %
  Duration disconnected_after = std::chrono::seconds(4);
  Duration consent_expiry = std::chrono::seconds(30);
  // No pair selected this long after the first offer: the checks failed. Whatever that
  // offer named, nothing answered them (an address the viewer cannot be reached at, or one
  // the peer cannot send to), and no later offer restarts this count.
  Duration checks_fail_after = std::chrono::seconds(30);
};

class Agent {
 public:
  Agent(Credentials local, Limits limits = {}, Timing timing = {});

  const Credentials& local_credentials() const { return local_; }
  bool controlling() const { return controlling_; }
  State state() const { return state_; }

  // Remote credentials of the first offer, which arrived at `now`.
  void set_remote_credentials(Instant now, std::string ufrag, std::string pwd);
  // A later offer with new remote credentials: fresh local ones, the check lists start
  // over, and the selected pair stays in use until another one is nominated.
  void restart(Credentials local, std::string remote_ufrag, std::string remote_pwd);
  const std::string& remote_ufrag() const { return remote_.ufrag; }

  bool add_local_candidate(const Candidate& c);
  // Removes a local candidate and every pair that uses it (a lost relay allocation).
  void invalidate_local_candidate(const Candidate& c);
  bool add_remote_candidate(const Candidate& c);
  std::size_t remote_candidate_count() const { return remotes_.size(); }
  std::size_t pair_count() const { return pairs_.size(); }

  enum class Input : std::uint8_t { Consumed, Data, Rejected };
  // A STUN message is consumed (or rejected); anything else is Data when it comes from a
  // remote address of a pair that succeeded, else Rejected.
  Input handle_datagram(Instant now, const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes);
  void handle_timeout(Instant now);

  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();
  std::optional<Instant> poll_timeout() const;

  // Where application data goes: (local base, remote address); nothing before a pair is
  // selected or after consent has expired.
  std::optional<std::pair<Addr, Addr>> selected() const;
  // The smoothed round trip of answered consent checks on the selected path, once known.
  std::optional<Duration> round_trip() const { return round_trip_; }

 private:
  enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    std::size_t local;  // index into locals_
    std::size_t remote;  // index into remotes_
    std::uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominate = false;  // nominated once it succeeds (USE-CANDIDATE seen, or sent by us)
    bool use_candidate_sent = false;
    bool checked_us = false;  // an authenticated check came in over this pair
    bool sent_controlling = false;  // the role the last check on this pair claimed
    stun::TxId txid{};
    int transmissions = 0;
    Instant next_send{};
    Duration rto{};
  };

  void form_pairs_for_remote(std::size_t remote);
  void form_pairs_for_local(std::size_t local);
  void add_pair(std::size_t local, std::size_t remote);
  void recompute_priorities();
  std::optional<std::size_t> find_local_by_base(const Addr& base) const;
  std::optional<std::size_t> find_remote(const Addr& addr) const;
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  void handle_request(Instant now, const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes,
                      const stun::Message& m);
  void handle_response(Instant now, const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes,
                       const stun::Message& m);
  void send_check(Instant now, Pair& p);
  void select(std::size_t pair);
  void set_state(State s);
  void respond_error(const Addr& from, const Addr& to, const stun::TxId& txid, std::uint16_t code);
  Duration consent_jitter();
  void update_connectivity(Instant now);
  // Whether the checks have run out of time without a selected pair; fails them then.
  bool checks_out_of_time(Instant now);

  Credentials local_;
  Credentials remote_;
  Limits limits_;
  Timing timing_;
  bool controlling_ = false;
  std::uint64_t tiebreaker_;
  std::vector<Candidate> locals_;
  std::vector<bool> local_valid_;
  std::vector<Candidate> remotes_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::optional<Instant> next_pacing_;
  std::optional<std::size_t> selected_pair_;
  std::optional<std::pair<Addr, Addr>> selected_;  // survives a restart
  // Consent freshness of the selected path: the checks still awaiting an answer, each
  // with when it left (an answer to any of them within its lifetime counts).
  struct ConsentCheck {
    stun::TxId txid;
    Instant sent;
  };
  std::deque<ConsentCheck> consent_checks_;
  Instant consent_next_{};
  Instant last_consent_{};
  bool consent_expired_ = false;
  std::optional<Duration> round_trip_;
  State state_ = State::New;
  std::deque<Transmit> out_;
  std::deque<Event> events_;
  std::optional<Instant> now_;
  std::optional<Instant> offered_;  // when the first offer's credentials came
  bool ever_selected_ = false;
  bool checks_failed_ = false;  // no pair within checks_fail_after of the offer: the agent is done
};

}  // namespace transport::rtc::ice
