#include "transport/turn/alloc.h"

#include <algorithm>

namespace transport::turn::alloc {
namespace {

constexpr Duration kFirstRto = std::chrono::milliseconds(500);
constexpr Duration kLastWait = std::chrono::seconds(8);
constexpr std::uint32_t kMaxSends = 7;
constexpr std::size_t kPermissionBurst = 4;
constexpr Duration kPermissionWindow = std::chrono::seconds(1);
constexpr Duration kPermissionLifetime = std::chrono::seconds(240);
constexpr Duration kChannelLifetime = std::chrono::seconds(540);
constexpr std::uint32_t kDefaultLifetime = 600;
constexpr std::size_t kMaxPayload = 65'468;

struct Range {
  std::uint8_t a, b, c, d;
  int bits;
};
// Addresses a relay must never be asked to reach: this-network, private, shared, loopback,
// link-local, multicast and reserved.
constexpr Range kRefusedPeers[] = {
    {0, 0, 0, 0, 8},      {10, 0, 0, 0, 8},    {100, 64, 0, 0, 10}, {127, 0, 0, 0, 8},  {169, 254, 0, 0, 16},
    {172, 16, 0, 0, 12},  {192, 168, 0, 0, 16}, {224, 0, 0, 0, 4},   {240, 0, 0, 0, 4},
};

std::uint32_t u32_of(const Ipv4& ip) {
  return std::uint32_t(ip[0]) << 24 | std::uint32_t(ip[1]) << 16 | std::uint32_t(ip[2]) << 8 | ip[3];
}

Ipv4 ipv4_of(const Addr& e) { return {e.ip[0], e.ip[1], e.ip[2], e.ip[3]}; }

// The relay speaks IPv4 only: an address keeps its first four octets.
Addr v4_addr(const Ipv4& ip, std::uint16_t port) { return Addr{false, {ip[0], ip[1], ip[2], ip[3]}, port}; }

stun::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Half the lifetime, counted from `base`; an odd lifetime adds half a second.
Instant half_life(Instant base, std::optional<std::uint32_t> lifetime) {
  const std::uint32_t l = lifetime && *lifetime != 0 ? *lifetime : kDefaultLifetime;
  return base + std::chrono::milliseconds(std::int64_t(l) * 500);
}

}  // namespace

std::string to_string(const Failure& f) {
  if (const auto* u = std::get_if<Unanswered>(&f)) return "Unanswered(" + std::string(stun::method_name(u->method)) + ")";
  if (const auto* r = std::get_if<Refused>(&f)) {
    return "Refused { method: " + std::string(stun::method_name(r->method)) + ", code: " + std::to_string(r->code) + " }";
  }
  return "NoRelayedAddress";
}

Method method_of(const Request& r) {
  switch (r.index()) {
    case 0: return Method::Allocate;
    case 1: return Method::Refresh;
    case 2: return Method::CreatePermission;
    default: return Method::ChannelBind;
  }
}

Allocation::Allocation(const TurnServer& server, Instant now)
    : username_(server.username), credential_(server.credential), server_(server.addr), now_(now) {
  start(request::Allocate{}, false);
}

bool Allocation::sign(stun::Builder& b) const {
  if (challenge_) {
    b.attribute(stun::attr::Username, bytes_of(username_.view()))
        .attribute(stun::attr::Realm, challenge_->realm)
        .attribute(stun::attr::Nonce, challenge_->nonce)
        .message_integrity(challenge_->key.span());
  }
  b.fingerprint();
  return challenge_.has_value();
}

Bytes Allocation::encode(const Request& r, std::uint32_t lifetime, bool* is_signed) const {
  stun::Builder b(stun::message_type(method_of(r), stun::Class::Request), stun::random_transaction_id());
  if (std::holds_alternative<request::Allocate>(r)) {
    b.attribute(wire::attr::RequestedTransport, Bytes{17, 0, 0, 0}).attribute_u32(wire::attr::Lifetime, lifetime);
  } else if (std::holds_alternative<request::Refresh>(r)) {
    b.attribute_u32(wire::attr::Lifetime, lifetime);
  } else if (const auto* p = std::get_if<request::CreatePermission>(&r)) {
    b.xor_address_v4(wire::attr::XorPeerAddress, v4_addr(p->peer, 0));
  } else if (const auto* c = std::get_if<request::ChannelBind>(&r)) {
    b.attribute(wire::attr::ChannelNumber, Bytes{std::uint8_t(c->number >> 8), std::uint8_t(c->number), 0, 0})
        .xor_address_v4(wire::attr::XorPeerAddress, c->peer);
  }
  const bool s = sign(b);
  if (is_signed != nullptr) *is_signed = s;
  return std::move(b).take();
}

void Allocation::start(const Request& r, bool stale_retry) {
  Transaction tx;
  tx.message = encode(r, kDefaultLifetime, &tx.is_signed);
  std::copy(tx.message.begin() + 8, tx.message.begin() + 20, tx.id.begin());
  tx.request = r;
  tx.rto = kFirstRto;
  tx.stale_retry = stale_retry;
  transactions_.push_back(std::move(tx));
}

void Allocation::end(AllocationState final_state) {
  state_ = std::move(final_state);
  transactions_.clear();
  permissions_.clear();
  channels_.clear();
  refresh_at_.reset();
}

std::vector<Step> Allocation::poll(Instant now) {
  now_ = now;
  std::vector<Step> steps;
  if (std::holds_alternative<state::Allocated>(state_)) {
    if (refresh_at_ && now >= *refresh_at_) {
      refresh_at_.reset();
      start(request::Refresh{}, false);
    }
    // At most four permission requests within any second, new ones and refreshes alike.
    for (auto& p : permissions_) {
      const bool due = p.state == EntryState::New || (p.state == EntryState::Installed && p.refresh_at <= now);
      if (!due || now < next_permission_slot()) continue;
      if (recent_starts_.size() == kPermissionBurst) recent_starts_.pop_front();
      recent_starts_.push_back(now);
      p.state = EntryState::Pending;
      start(request::CreatePermission{p.peer}, false);
    }
    for (auto& c : channels_) {
      if (c.state == EntryState::New || (c.state == EntryState::Installed && c.refresh_at <= now)) {
        c.state = EntryState::Pending;
        start(request::ChannelBind{c.number, c.peer}, false);
      }
    }
  }

  for (std::size_t i = 0; i < transactions_.size();) {
    Transaction& tx = transactions_[i];
    if (tx.deadline && *tx.deadline > now) {
      ++i;
      continue;
    }
    if (tx.sends < kMaxSends) {
      ++tx.sends;
      if (!tx.first_sent) tx.first_sent = now;
      const Duration wait = tx.sends == kMaxSends ? kLastWait : tx.rto;
      tx.rto *= 2;
      tx.deadline = now + wait;
      steps.push_back(step::Send{tx.message});
      ++i;
      continue;
    }
    const Request r = tx.request;
    transactions_.erase(transactions_.begin() + std::ptrdiff_t(i));
    const Failure failure = Unanswered{method_of(r)};
    if (std::holds_alternative<request::Allocate>(r) || std::holds_alternative<request::Refresh>(r)) {
      end(state::Failed{failure});
      steps.push_back(step::Failed{failure});
      return steps;
    }
    if (const auto* p = std::get_if<request::CreatePermission>(&r)) {
      std::erase_if(permissions_, [&](const Permission& x) { return x.peer == p->peer; });
      steps.push_back(step::PeerLost{failure, v4_addr(p->peer, 0)});
    } else if (const auto* c = std::get_if<request::ChannelBind>(&r)) {
      std::erase_if(channels_, [&](const Channel& x) { return x.number == c->number; });
      steps.push_back(step::PeerLost{failure, c->peer.with_port(0)});
    }
  }
  return steps;
}

std::optional<Instant> Allocation::deadline() const {
  if (std::holds_alternative<state::Released>(state_) || std::holds_alternative<state::Failed>(state_)) {
    return std::nullopt;
  }
  std::optional<Instant> best;
  const auto take = [&](Instant t) {
    if (!best || t < *best) best = t;
  };
  for (const auto& tx : transactions_) take(tx.deadline.value_or(now_));
  if (refresh_at_) take(*refresh_at_);
  const bool allocated = std::holds_alternative<state::Allocated>(state_);
  for (const auto& p : permissions_) {
    if (p.state == EntryState::New && allocated) {
      take(next_permission_slot());
    } else if (p.state == EntryState::Installed) {
      take(std::max(p.refresh_at, next_permission_slot()));
    }
  }
  for (const auto& c : channels_) {
    if (c.state == EntryState::New && allocated) {
      take(now_);
    } else if (c.state == EntryState::Installed) {
      take(c.refresh_at);
    }
  }
  return best;
}

Inbound Allocation::on_datagram(ByteView d) {
  if (d.size() < 4) return inbound::NotRelay{};
  if (wire::looks_like_channel_data(d)) {
    const auto cd = wire::parse_channel_data(d);
    if (!cd) return inbound::NotRelay{};
    for (const auto& c : channels_) {
      if (c.number == cd->number) return inbound::Relayed{c.peer, cd->payload};
    }
    return inbound::Consumed{};
  }
  const auto m = stun::parse(d);
  if (!m) return inbound::NotRelay{};
  if (m->cls == stun::Class::Indication && m->method() == Method::Data) {
    const auto peer = m->xor_address_v4(wire::attr::XorPeerAddress);
    const auto data = m->find(wire::attr::Data);
    if (peer && data && std::holds_alternative<state::Allocated>(state_)) return inbound::Relayed{*peer, *data};
    return inbound::Consumed{};
  }
  if (m->cls == stun::Class::Request || m->cls == stun::Class::Indication) return inbound::NotRelay{};
  const auto method = m->method();
  if (!method) return inbound::NotRelay{};
  return on_response(*m, *method);
}

Inbound Allocation::on_response(const stun::Message& m, Method method) {
  const auto it = std::find_if(transactions_.begin(), transactions_.end(),
                               [&](const Transaction& t) { return t.id == m.transaction_id; });
  if (it == transactions_.end()) {
    // A Binding answer belongs to another STUN user of the socket.
    return method == Method::Binding ? Inbound{inbound::NotRelay{}} : Inbound{inbound::Consumed{}};
  }
  if (method_of(it->request) != method) return inbound::Consumed{};
  if (challenge_) {
    if (m.integrity_at) {
      if (!m.integrity_ok(challenge_->key.span())) return inbound::Consumed{};
    } else if (m.cls == stun::Class::Success) {
      // Once credentials are in play a success must prove it knows them; an unsigned one
      // could come from anyone on the path. The request goes on being retransmitted.
      return inbound::Consumed{};
    }
  }
  Transaction tx = std::move(*it);
  transactions_.erase(it);
  if (m.cls == stun::Class::Error) return on_error(m, std::move(tx));

  const Instant base = tx.first_sent.value_or(now_);
  if (std::holds_alternative<request::Allocate>(tx.request)) {
    const auto relayed = m.xor_address_v4(wire::attr::XorRelayedAddress);
    if (!relayed) {
      end(state::Failed{NoRelayedAddress{}});
      return inbound::Failed{NoRelayedAddress{}};
    }
    const auto mapped = m.xor_address_v4(stun::attr::XorMappedAddress);
    state_ = state::Allocated{*relayed, mapped};
    refresh_at_ = half_life(base, m.u32(wire::attr::Lifetime));
    return inbound::Allocated{*relayed, mapped};
  }
  if (std::holds_alternative<request::Refresh>(tx.request)) {
    refresh_at_ = half_life(base, m.u32(wire::attr::Lifetime));
  } else if (const auto* p = std::get_if<request::CreatePermission>(&tx.request)) {
    for (auto& x : permissions_) {
      if (x.peer == p->peer) {
        x.confirmed = true;
        x.state = EntryState::Installed;
        x.refresh_at = base + kPermissionLifetime;
      }
    }
  } else if (const auto* c = std::get_if<request::ChannelBind>(&tx.request)) {
    for (auto& x : channels_) {
      if (x.number == c->number) {
        x.bound = true;
        x.state = EntryState::Installed;
        x.refresh_at = base + kChannelLifetime;
      }
    }
  }
  return inbound::Consumed{};
}

Inbound Allocation::on_error(const stun::Message& m, Transaction tx) {
  const std::uint16_t code = m.error_code().value_or(0);
  const bool challenge = (code == 438 && tx.is_signed && !tx.stale_retry) || (code == 401 && !tx.is_signed);
  if (challenge) {
    const auto nonce = m.find(stun::attr::Nonce);
    std::optional<Bytes> realm;
    if (const auto r = m.find(stun::attr::Realm)) {
      realm = Bytes(r->begin(), r->end());
    } else if (challenge_) {
      realm = challenge_->realm;
    }
    if (nonce && realm) {
      auto key = wire::long_term_key(bytes_of(username_.view()), *realm, bytes_of(credential_.view()));
      Challenge next{*realm, Bytes(nonce->begin(), nonce->end()), common::SecretBytes(key)};
      common::wipe(key.data(), key.size());
      challenge_ = std::move(next);
      start(tx.request, code == 438);
      return inbound::Consumed{};
    }
  }
  const Failure failure = Refused{method_of(tx.request), code};
  if (std::holds_alternative<request::Allocate>(tx.request) || std::holds_alternative<request::Refresh>(tx.request)) {
    end(state::Failed{failure});
    return inbound::Failed{failure};
  }
  if (const auto* p = std::get_if<request::CreatePermission>(&tx.request)) {
    std::erase_if(permissions_, [&](const Permission& x) { return x.peer == p->peer; });
    return inbound::PeerLost{failure, v4_addr(p->peer, 0)};
  }
  const auto& c = std::get<request::ChannelBind>(tx.request);
  std::erase_if(channels_, [&](const Channel& x) { return x.number == c.number; });
  return inbound::PeerLost{failure, c.peer.with_port(0)};
}

bool Allocation::refused_peer(const Addr& ip) const {
  if (ip.v6) return true;
  if (std::holds_alternative<state::Released>(state_) || std::holds_alternative<state::Failed>(state_)) return true;
  const std::uint32_t v = u32_of(ipv4_of(ip));
  for (const auto& r : kRefusedPeers) {
    const std::uint32_t net = u32_of({r.a, r.b, r.c, r.d});
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - r.bits);
    if ((v & mask) == net) return true;
  }
  return false;
}

Instant Allocation::next_permission_slot() const {
  return recent_starts_.size() == kPermissionBurst ? recent_starts_.front() + kPermissionWindow : now_;
}

bool Allocation::permit(const Addr& peer_ip) {
  if (refused_peer(peer_ip)) return false;
  const Ipv4 ip = ipv4_of(peer_ip);
  const bool known = std::any_of(permissions_.begin(), permissions_.end(), [&](const Permission& p) { return p.peer == ip; });
  if (known) return true;
  // The addresses come from the viewer's offer and candidates: held to a bound.
  if (permissions_.size() >= kMaxPermissions) return false;
  permissions_.push_back(Permission{ip});
  return true;
}

std::optional<std::uint16_t> Allocation::bind_channel(const Addr& peer) {
  if (refused_peer(peer)) return std::nullopt;
  const Addr ep = v4_addr(ipv4_of(peer), peer.port);
  for (const auto& c : channels_) {
    if (c.peer == ep) return c.number;
  }
  if ((next_channel_ >> 12) != 4) return std::nullopt;
  Channel c;
  c.number = next_channel_++;
  c.peer = ep;
  channels_.push_back(c);
  return c.number;
}

std::optional<Bytes> Allocation::wrap(const Addr& peer, ByteView payload) {
  if (peer.v6 || payload.size() > kMaxPayload || !std::holds_alternative<state::Allocated>(state_)) return std::nullopt;
  const Addr ep = v4_addr(ipv4_of(peer), peer.port);
  for (const auto& c : channels_) {
    if (c.bound && c.peer == ep) return wire::channel_data(c.number, payload);
  }
  for (const auto& p : permissions_) {
    if (p.confirmed && p.peer == ipv4_of(ep)) {
      stun::Builder b(Method::Send, stun::Class::Indication, stun::random_transaction_id());
      b.xor_address_v4(wire::attr::XorPeerAddress, ep).attribute(wire::attr::Data, payload);
      return std::move(b).take();
    }
  }
  return std::nullopt;
}

std::optional<Bytes> Allocation::release() {
  if (std::holds_alternative<state::Allocated>(state_)) {
    Bytes msg = encode(request::Refresh{}, 0, nullptr);
    end(state::Released{});
    return msg;
  }
  if (std::holds_alternative<state::Allocating>(state_)) end(state::Released{});
  return std::nullopt;
}

}  // namespace transport::turn::alloc
