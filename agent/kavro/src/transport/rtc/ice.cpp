#include "transport/rtc/ice.h"

#include "transport/rtc/text_fields.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <functional>

namespace transport::rtc::ice {
namespace {

using text::fields;
using text::iequals;
using text::to_num;

// Consent checks awaiting an answer: a lifetime's worth at the shortest jittered interval.
constexpr std::size_t kMaxConsentChecks = 64;

constexpr std::uint32_t kTypePreference[] = {126, 100, 110, 0};

std::uint32_t priority_for(CandidateType t, std::uint32_t component = 1) {
  return (kTypePreference[int(t)] << 24) | (65535u << 8) | (256 - component);
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

stun::TxId random_txid() { return ::transport::stun::random_transaction_id(); }

std::string random_ice_chars(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> raw(n);
  RAND_bytes(raw.data(), int(n));
  std::string s;
  for (auto c : raw) s.push_back(kChars[c % 64]);
  return s;
}

// A candidate line refused, with why.
Error bad_candidate(std::string text) { return Error{std::move(text), ErrorKind::Candidate}; }

}  // namespace

std::string Candidate::to_sdp() const {
  std::string s = "candidate:" + foundation + " " + std::to_string(component) + " " + protocol + " " +
                  std::to_string(priority) + " " + addr.ip_text() + " " + std::to_string(addr.port) + " typ " +
                  std::string(ice_policy::to_string(type));
  if (related) s += " raddr " + related->ip_text() + " rport " + std::to_string(related->port);
  return s;
}

common::Result<Candidate, Error> Candidate::parse(std::string_view line) {
  const auto f = ice_policy::read_candidate(line);
  if (!f) {
    switch (f.error()) {
      case ice_policy::CandidateError::TooFewFields: return common::err(bad_candidate("a candidate needs at least 8 fields"));
      case ice_policy::CandidateError::MissingTyp: return common::err(bad_candidate("missing typ"));
      case ice_policy::CandidateError::BadPort: return common::err(bad_candidate("bad port"));
      case ice_policy::CandidateError::UnknownKind: break;
    }
    const auto words = fields(line);  // the reader found "typ" as the seventh of them
    return common::err(bad_candidate("unknown candidate type " + std::string(words.size() > 7 ? words[7] : std::string_view())));
  }
  Candidate c;
  c.foundation = std::string(f->foundation);
  if (!to_num(f->component, c.component) || c.component < 1 || c.component > 256)
    return common::err(bad_candidate("bad component id"));
  c.protocol = std::string(f->transport);
  if (!to_num(f->priority, c.priority)) return common::err(bad_candidate("bad priority"));
  auto addr = Addr::parse_ip(f->address, f->port);
  if (!addr) return common::err(bad_candidate("address " + std::string(f->address) + " is not an ip literal"));
  c.addr = *addr;
  c.base = *addr;
  c.type = f->kind;
  std::uint16_t rport = 0;
  if (f->related_port && !to_num(*f->related_port, rport)) return common::err(bad_candidate("bad rport"));
  if (f->related_address) c.related = Addr::parse_ip(*f->related_address, rport);
  return c;
}

Candidate Candidate::local(CandidateType type, Addr addr, Addr base, std::optional<Addr> related) {
  Candidate c;
  c.type = type;
  c.addr = addr;
  c.base = base;
  c.related = related;
  c.priority = priority_for(type);
  auto h = std::hash<std::string>{}(std::string(ice_policy::to_string(type)) + base.ip_text());
  c.foundation = std::to_string(h % 1000000000u);
  return c;
}

Credentials Credentials::random() { return {random_ice_chars(8), random_ice_chars(24)}; }

Agent::Agent(Credentials local, Limits limits, Timing timing)
    : local_(std::move(local)), limits_(limits), timing_(timing), tiebreaker_(random_u64()) {}

void Agent::set_remote_credentials(Instant now, std::string ufrag, std::string pwd) {
  remote_ = {std::move(ufrag), std::move(pwd)};
  if (!offered_) offered_ = now;
}

void Agent::restart(Credentials local, std::string remote_ufrag, std::string remote_pwd) {
  local_ = std::move(local);
  remote_ = {std::move(remote_ufrag), std::move(remote_pwd)};
  remotes_.clear();
  pairs_.clear();
  triggered_.clear();
  selected_pair_.reset();
  // Checks on the old pair go on with the new credentials until another pair is
  // nominated; answers to the old ones would not carry them.
  consent_checks_.clear();
}

bool Agent::add_local_candidate(const Candidate& c) {
  if (!iequals(c.protocol, "udp")) return false;
  for (std::size_t i = 0; i < locals_.size(); ++i)
    if (local_valid_[i] && locals_[i].type == c.type && locals_[i].addr == c.addr) return false;
  locals_.push_back(c);
  local_valid_.push_back(true);
  form_pairs_for_local(locals_.size() - 1);
  return true;
}

void Agent::invalidate_local_candidate(const Candidate& c) {
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (!local_valid_[i] || locals_[i].type != c.type || !(locals_[i].addr == c.addr)) continue;
    local_valid_[i] = false;
    for (std::size_t p = 0; p < pairs_.size(); ++p) {
      if (pairs_[p].local != i) continue;
      pairs_[p].state = PairState::Failed;
      if (selected_pair_ == p) {
        selected_pair_.reset();
        selected_.reset();
        set_state(State::Disconnected);
      }
    }
  }
}

bool Agent::add_remote_candidate(const Candidate& c) {
  if (!iequals(c.protocol, "udp") || c.component != 1) return false;
  if (auto i = find_remote(c.addr)) {
    // A signalled candidate replaces what a check had taught us about the same address.
    if (remotes_[*i].type == CandidateType::Prflx) {
      remotes_[*i].type = c.type;
      remotes_[*i].foundation = c.foundation;
    }
    return false;
  }
  if (remotes_.size() >= limits_.max_remote_candidates) return false;
  remotes_.push_back(c);
  form_pairs_for_remote(remotes_.size() - 1);
  if (state_ == State::New && !remote_.ufrag.empty()) set_state(State::Checking);
  return true;
}

void Agent::form_pairs_for_remote(std::size_t r) {
  for (std::size_t l = 0; l < locals_.size(); ++l) add_pair(l, r);
}

void Agent::form_pairs_for_local(std::size_t l) {
  for (std::size_t r = 0; r < remotes_.size(); ++r) add_pair(l, r);
}

void Agent::add_pair(std::size_t l, std::size_t r) {
  const Candidate& lc = locals_[l];
  // Reflexive candidates share the host's base: checks go out from the base only.
  if (!local_valid_[l] || (lc.type != CandidateType::Host && lc.type != CandidateType::Relay)) return;
  if (lc.base.v6 != remotes_[r].addr.v6) return;
  if (find_pair(l, r) || pairs_.size() >= limits_.max_pairs) return;
  Pair p;
  p.local = l;
  p.remote = r;
  pairs_.push_back(p);
  recompute_priorities();
}

void Agent::recompute_priorities() {
  for (auto& p : pairs_) {
    std::uint64_t mine = locals_[p.local].priority, theirs = remotes_[p.remote].priority;
    std::uint64_t g = controlling_ ? mine : theirs, d = controlling_ ? theirs : mine;
    p.priority = (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
  }
}

std::optional<std::size_t> Agent::find_local_by_base(const Addr& base) const {
  for (std::size_t i = 0; i < locals_.size(); ++i)
    if (local_valid_[i] && locals_[i].base == base &&
        (locals_[i].type == CandidateType::Host || locals_[i].type == CandidateType::Relay))
      return i;
  return std::nullopt;
}

std::optional<std::size_t> Agent::find_remote(const Addr& a) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].addr == a) return i;
  return std::nullopt;
}

std::optional<std::size_t> Agent::find_pair(std::size_t l, std::size_t r) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == l && pairs_[i].remote == r) return i;
  return std::nullopt;
}

Agent::Input Agent::handle_datagram(Instant now, const Addr& from, const Addr& to,
                                    std::span<const std::uint8_t> bytes) {
  now_ = now;
  if (checks_out_of_time(now)) return Input::Rejected;
  if (!stun::looks_like_stun(bytes)) {
    if (selected_ && selected_->second == from && selected_->first == to) return Input::Data;
    for (const auto& p : pairs_)
      if ((p.state == PairState::Succeeded || p.checked_us) && remotes_[p.remote].addr == from &&
          locals_[p.local].base == to)
        return Input::Data;
    return Input::Rejected;
  }
  auto m = stun::parse(bytes);
  if (!m || m->method != stun::kBinding) return Input::Rejected;
  if (m->cls == stun::Class::Request) {
    handle_request(now, from, to, bytes, *m);
  } else if (m->cls == stun::Class::Success || m->cls == stun::Class::Error) {
    handle_response(now, from, to, bytes, *m);
  }
  update_connectivity(now);
  return Input::Consumed;
}

void Agent::respond_error(const Addr& from, const Addr& to, const stun::TxId& txid, std::uint16_t code) {
  stun::Message r;
  r.cls = stun::Class::Error;
  r.txid = txid;
  r.error_code = code;
  out_.push_back({to, from, stun::build(r, code == 401 ? std::string_view() : std::string_view(local_.pwd))});
}

void Agent::handle_request(Instant now, const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes,
                           const stun::Message& m) {
  const std::string expect = local_.ufrag + ":";
  // The viewer's own part must be the ufrag of its offer. Another one comes from a viewer
  // whose restart offer has not reached us yet: its new ports check us with our old
  // credentials, and a success would let it keep a pair that dies with our restart.
  if (!m.username || !m.username->starts_with(expect) ||
      (!remote_.ufrag.empty() && std::string_view(*m.username).substr(expect.size()) != remote_.ufrag) ||
      !stun::integrity_ok(bytes, m, local_.pwd)) {
    respond_error(from, to, m.txid, 401);
    return;
  }
  // Role conflicts: the agent with the larger tie-breaker ends up controlling. Two
  // controlled agents: the larger one takes control itself; the smaller one answers 487
  // so that the other side does.
  if (!controlling_ && m.ice_controlled) {
    if (tiebreaker_ < *m.ice_controlled) return respond_error(from, to, m.txid, stun::kRoleConflict);
    controlling_ = true;
    recompute_priorities();
  } else if (controlling_ && m.ice_controlling) {
    if (tiebreaker_ >= *m.ice_controlling) return respond_error(from, to, m.txid, stun::kRoleConflict);
    controlling_ = false;
    recompute_priorities();
  }
  stun::Message ok;
  ok.cls = stun::Class::Success;
  ok.txid = m.txid;
  ok.xor_mapped = from;
  out_.push_back({to, from, stun::build(ok, local_.pwd)});

  auto l = find_local_by_base(to);
  if (!l) return;
  auto r = find_remote(from);
  if (!r) {
    if (remotes_.size() >= limits_.max_remote_candidates) return;
    Candidate c;
    c.type = CandidateType::Prflx;
    c.addr = from;
    c.base = from;
    c.priority = m.priority.value_or(priority_for(CandidateType::Prflx));
    c.foundation = "prflx" + std::to_string(remotes_.size());
    remotes_.push_back(c);
    r = remotes_.size() - 1;
    form_pairs_for_remote(*r);
  }
  auto pi = find_pair(*l, *r);
  if (!pi) return;
  Pair& p = pairs_[*pi];
  p.checked_us = true;
  if (state_ == State::New) set_state(State::Checking);
  if (selected_pair_ == *pi) last_consent_ = now;
  if (m.use_candidate && !controlling_) {
    p.nominate = true;
    if (p.state == PairState::Succeeded) select(*pi);
  }
  if (p.state == PairState::Waiting || p.state == PairState::Failed) {
    p.state = PairState::Waiting;
    p.transmissions = 0;
    if (std::find(triggered_.begin(), triggered_.end(), *pi) == triggered_.end()) triggered_.push_back(*pi);
    if (!next_pacing_ || *next_pacing_ > now) next_pacing_ = now;
  }
}

void Agent::handle_response(Instant now, const Addr& from, const Addr& to, std::span<const std::uint8_t> bytes,
                            const stun::Message& m) {
  if (!stun::integrity_ok(bytes, m, remote_.pwd)) return;
  auto consent = std::find_if(consent_checks_.begin(), consent_checks_.end(),
                              [&](const ConsentCheck& c) { return c.txid == m.txid; });
  if (consent != consent_checks_.end()) {
    // The viewer consented at some point after the check left: count from then, so a
    // slow path keeps consent and a held-back answer cannot stretch it.
    const Instant sent = consent->sent;
    consent_checks_.erase(consent);
    if (m.cls != stun::Class::Success || !selected_ || !(selected_->second == from) || !(selected_->first == to))
      return;
    if (now >= sent) {
      const Duration sample = now - sent;
      round_trip_ = round_trip_ ? (*round_trip_ * 7 + sample) / 8 : sample;
    }
    if (now - sent < timing_.consent_expiry && sent > last_consent_) {
      last_consent_ = sent;
      consent_expired_ = false;
    }
    return;
  }
  auto it = std::find_if(pairs_.begin(), pairs_.end(),
                         [&](const Pair& p) { return p.state == PairState::InProgress && p.txid == m.txid; });
  if (it == pairs_.end()) return;
  std::size_t pi = std::size_t(it - pairs_.begin());
  Pair& p = *it;
  if (!(remotes_[p.remote].addr == from) || !(locals_[p.local].base == to)) {
    p.state = PairState::Failed;  // not symmetric
    return;
  }
  if (m.cls == stun::Class::Error) {
    if (m.error_code == stun::kRoleConflict) {
      // The role opposite to the one the check claimed; several 487s for checks sent in
      // the same role must not toggle it back and forth.
      controlling_ = !p.sent_controlling;
      recompute_priorities();
      p.state = PairState::Waiting;
      p.transmissions = 0;
      triggered_.push_back(pi);
      next_pacing_ = now;
    } else {
      p.state = PairState::Failed;
    }
    return;
  }
  p.state = PairState::Succeeded;
  if (controlling_) {
    if (p.use_candidate_sent) {
      select(pi);
    } else if (!selected_pair_) {
      // Controlling after a role conflict: nominate the first pair that works.
      p.nominate = true;
      triggered_.push_front(pi);
      next_pacing_ = now;
    }
  } else if (p.nominate) {
    select(pi);
  }
}

void Agent::send_check(Instant now, Pair& p) {
  stun::Message m;
  m.txid = p.txid;
  m.username = remote_.ufrag + ":" + local_.ufrag;
  m.priority = priority_for(CandidateType::Prflx);
  p.sent_controlling = controlling_;
  if (controlling_) {
    m.ice_controlling = tiebreaker_;
    m.use_candidate = p.nominate;
    p.use_candidate_sent = p.nominate;
  } else {
    m.ice_controlled = tiebreaker_;
  }
  out_.push_back({locals_[p.local].base, remotes_[p.remote].addr, stun::build(m, remote_.pwd)});
  ++p.transmissions;
  p.next_send = now + p.rto;
  p.rto = std::min(p.rto * 2, timing_.max_rto);
}

void Agent::handle_timeout(Instant now) {
  now_ = now;
  if (remote_.ufrag.empty() || checks_out_of_time(now)) return;
  for (auto& p : pairs_) {
    if (p.state != PairState::InProgress || p.next_send > now) continue;
    if (p.transmissions >= timing_.max_transmissions) {
      p.state = PairState::Failed;
    } else {
      send_check(now, p);
    }
  }
  if (next_pacing_ && *next_pacing_ <= now) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      std::size_t i = triggered_.front();
      triggered_.pop_front();
      if (i < pairs_.size() && (pairs_[i].state == PairState::Waiting ||
                                (controlling_ && pairs_[i].nominate && !pairs_[i].use_candidate_sent)))
        next = i;
    }
    if (!next) {
      for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
    }
    if (next) {
      Pair& p = pairs_[*next];
      p.state = PairState::InProgress;
      p.txid = random_txid();
      p.transmissions = 0;
      p.rto = timing_.first_rto;
      send_check(now, p);
      next_pacing_ = now + timing_.pacing;
    } else {
      next_pacing_.reset();
    }
  } else if (!next_pacing_) {
    bool waiting = !triggered_.empty() ||
                   std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Waiting; });
    if (waiting) {
      next_pacing_ = now;
      handle_timeout(now);
      return;
    }
  }
  if (selected_ && !consent_expired_ && now >= consent_next_) {
    std::erase_if(consent_checks_, [&](const ConsentCheck& c) { return now - c.sent >= timing_.consent_expiry; });
    if (consent_checks_.size() >= kMaxConsentChecks) consent_checks_.pop_front();
    stun::Message m;
    m.txid = random_txid();
    consent_checks_.push_back({m.txid, now});
    m.username = remote_.ufrag + ":" + local_.ufrag;
    m.priority = priority_for(CandidateType::Prflx);
    if (controlling_)
      m.ice_controlling = tiebreaker_;
    else
      m.ice_controlled = tiebreaker_;
    out_.push_back({selected_->first, selected_->second, stun::build(m, remote_.pwd)});
    consent_next_ = now + consent_jitter();
  }
  update_connectivity(now);
}

Duration Agent::consent_jitter() {
  auto base = timing_.consent_interval;
  auto spread = base * 2 / 5;
  if (spread.count() <= 0) return base;
  return base * 4 / 5 + Duration(Duration::rep(random_u64() % std::uint64_t(spread.count())));
}

void Agent::select(std::size_t pi) {
  Instant now = now_.value_or(Instant{});
  const Pair& p = pairs_[pi];
  std::pair<Addr, Addr> path{locals_[p.local].base, remotes_[p.remote].addr};
  bool moved = !selected_ || !(selected_->first == path.first) || !(selected_->second == path.second);
  selected_pair_ = pi;
  selected_ = path;
  ever_selected_ = true;
  last_consent_ = now;
  consent_expired_ = false;
  consent_next_ = now + consent_jitter();
  if (moved) events_.push_back({Event::Kind::SelectedPair, state_, path.first, path.second});
}

void Agent::update_connectivity(Instant now) {
  if (!selected_) return;
  auto quiet = now - last_consent_;
  if (quiet >= timing_.consent_expiry) {
    consent_expired_ = true;
    set_state(State::Failed);
  } else if (quiet >= timing_.disconnected_after) {
    set_state(State::Disconnected);
  } else {
    set_state(State::Connected);
  }
}

bool Agent::checks_out_of_time(Instant now) {
  if (checks_failed_) return true;
  if (ever_selected_ || !offered_ || now - *offered_ < timing_.checks_fail_after) return false;
  checks_failed_ = true;
  for (auto& p : pairs_) p.state = PairState::Failed;
  triggered_.clear();
  next_pacing_.reset();
  set_state(State::Failed);
  return true;
}

void Agent::set_state(State s) {
  if (s == state_) return;
  state_ = s;
  events_.push_back({Event::Kind::StateChanged, s, {}, {}});
}

std::optional<Transmit> Agent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<Event> Agent::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}

std::optional<Instant> Agent::poll_timeout() const {
  if (checks_failed_) return std::nullopt;
  std::optional<Instant> t;
  auto take = [&](Instant i) {
    if (!t || i < *t) t = i;
  };
  if (!ever_selected_ && offered_) take(*offered_ + timing_.checks_fail_after);
  for (const auto& p : pairs_)
    if (p.state == PairState::InProgress) take(p.next_send);
  if (next_pacing_) take(*next_pacing_);
  bool waiting = !triggered_.empty() ||
                 std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Waiting; });
  if (waiting && !next_pacing_ && now_) take(*now_);
  if (selected_ && !consent_expired_) take(consent_next_);
  if (selected_ && !consent_expired_) {
    if (state_ != State::Disconnected) take(last_consent_ + timing_.disconnected_after);
    take(last_consent_ + timing_.consent_expiry);
  }
  return t;
}

std::optional<std::pair<Addr, Addr>> Agent::selected() const {
  if (consent_expired_) return std::nullopt;
  return selected_;
}

}  // namespace transport::rtc::ice
