#include "transport/rtc/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/overload.h"
#include "transport/admit.h"

namespace transport::rtc {
namespace {

constexpr std::string_view kLog = "vellmar_kavro::transport::rtc";
constexpr std::size_t kMaxViewerRelays = 32;
constexpr auto kMinWait = std::chrono::microseconds(200);
constexpr std::uint32_t kSocketTag = 0, kWakeTag = 1;

std::string os_error(int e) { return std::strerror(e); }

// The probe and the allocation only run where they can work from this socket.
bool server_usable(const Addr& local, const Addr& server) {
  return local.v6 == server.v6 && !(local.is_loopback() && !server.is_loopback());
}

// Sender-report time: the wall clock read once, carried on by the peer's own clock so that
// reports follow the instants the stack is given.
NtpClock ntp_clock_from(common::clock::Instant anchor) {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  constexpr std::uint64_t kNtpFromUnix = 2208988800ull;
  const unsigned __int128 anchor_ntp =
      (static_cast<unsigned __int128>(std::uint64_t(wall.tv_sec) + kNtpFromUnix) << 32) +
      (static_cast<unsigned __int128>(wall.tv_nsec) << 32) / 1'000'000'000u;
  return [anchor, anchor_ntp](common::clock::Instant at) {
    const std::int64_t ns = (at - anchor).count();
    const unsigned __int128 delta = (static_cast<unsigned __int128>(ns < 0 ? -ns : ns) << 32) / 1'000'000'000u;
    return static_cast<std::uint64_t>(ns < 0 ? anchor_ntp - delta : anchor_ntp + delta);
  };
}

using common::Overload;

// -1: no test switch; otherwise the ReadWait value forced.
std::atomic<int> g_forced_read_wait{-1};

// The wait's milliseconds for epoll_wait: rounded up, and within its int.
int wait_ms(common::clock::Duration wait) {
  const std::int64_t ns = std::max<std::int64_t>(wait.count(), 0);
  return static_cast<int>(std::min<std::int64_t>((ns + 999'999) / 1'000'000, std::numeric_limits<int>::max()));
}

}  // namespace

namespace {

// The probe's answer, with the error that made it the fallback (0: none).
std::pair<ReadWait, int> probe_with_error() {
  common::Fd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set) return {ReadWait::Milliseconds, errno};
  epoll_event ready[1];
  const timespec zero{0, 0};
  // An empty set with no wait answers 0 at once where the call works. Anything else (no such
  // call on an old kernel, a filter that refuses it with any error) means every wait would
  // fail the same way, and no peer would ever be read.
  if (const int rc = ::epoll_pwait2(set.get(), ready, 1, &zero, nullptr); rc != 0)
    return {ReadWait::Milliseconds, rc < 0 ? errno : EINVAL};
  return {ReadWait::Nanoseconds, 0};
}

}  // namespace

ReadWait probe_read_wait() { return probe_with_error().first; }

ReadWait read_wait() {
  if (const int forced = g_forced_read_wait.load(std::memory_order_relaxed); forced >= 0)
    return static_cast<ReadWait>(forced);
  static const ReadWait chosen = [] {
    const auto [w, error] = probe_with_error();
    if (w == ReadWait::Milliseconds)
      common::log::info(kLog, "kavro: epoll_pwait2 is not usable here ({}); peer reads wait in whole milliseconds",
                        std::strerror(error));
    return w;
  }();
  return chosen;
}

void force_read_wait_for_tests(std::optional<ReadWait> way) {
  g_forced_read_wait.store(way ? static_cast<int>(*way) : -1, std::memory_order_relaxed);
}

std::uint32_t rtp_time_90k(std::int64_t capture_ts, std::int64_t base, std::uint64_t clock) {
  if (capture_ts <= base) return 0;
  // The difference of two signed 64-bit values fits 64 unsigned bits.
  const std::uint64_t delta = std::uint64_t(capture_ts) - std::uint64_t(base);
  return static_cast<std::uint32_t>(static_cast<unsigned __int128>(delta) * 90000u / std::max<std::uint64_t>(clock, 1));
}

std::string_view event_name(const PeerEvent& e) {
  static constexpr std::string_view kNames[] = {
      "connected",     "closed",         "on_this_machine", "local_candidate",      "ice_state",
      "keyframe_requested", "channel_open", "channel_closed", "channel_data",        "unknown_channel",
      "frame_refused", "channel_backpressure", "channel_overflow", "datagram_dropped", "never_connected",
  };
  return kNames[e.index()];
}

common::Result<std::unique_ptr<RtcPeer>, Error> RtcPeer::bind(Config config) {
  const Addr& local = config.local;
  const std::optional<Addr>& stun_server = config.stun_server;
  std::optional<turn::TurnServer>& turn_server = config.turn_server;
  std::unique_ptr<RtcPeer> p(new RtcPeer());
  p->clock_ = config.clock;
  p->wake_fd_ = config.wake_fd;
  p->read_wait_ = read_wait();
  const common::clock::Instant now = p->clock_->now();
  p->fd_ = ::socket(local.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = local.to_sockaddr(ss);
  if (p->fd_ < 0 || ::bind(p->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return common::err(Error{"bind " + local.to_string() + " for udp: " + os_error(errno), ErrorKind::Socket});
  int flags = ::fcntl(p->fd_, F_GETFL);
  if (flags < 0 || ::fcntl(p->fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return common::err(Error{"the poll loop reads with a timeout, not non-blocking: " + os_error(errno), ErrorKind::Socket});
  // The read wait watches the socket and the wake descriptor from a set made once: a poll
  // of both would register and unregister each on every wait. Without it, the wait polls.
  p->wait_set_.reset(::epoll_create1(EPOLL_CLOEXEC));
  for (auto [fd, tag] : {std::pair{p->fd_, kSocketTag}, std::pair{p->wake_fd_, kWakeTag}}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = tag;
    if (fd >= 0 && p->wait_set_ && ::epoll_ctl(p->wait_set_.get(), EPOLL_CTL_ADD, fd, &e) != 0) p->wait_set_.reset();
  }
  len = sizeof ss;
  if (::getsockname(p->fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return common::err(Error{"local_addr: " + os_error(errno), ErrorKind::Socket});
  p->local_ = *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  // Video bursts: room for a key frame in the kernel's queue (best effort).
  int buf = 4 << 20;
  ::setsockopt(p->fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(p->fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);

  config.stack.h264 = config.h264;
  if (!config.stack.ntp_clock) config.stack.ntp_clock = ntp_clock_from(now);
  auto stack = Stack::create(config.stack, now);
  if (!stack.ok()) return common::err(stack.error());
  p->stack_ = std::move(stack.value());

  if (stun_server && server_usable(p->local_, *stun_server))
    if (!stun_server->v6) p->probe_.emplace(*stun_server, now);
  if (turn_server && server_usable(p->local_, turn_server->addr)) p->relay_.emplace(*turn_server, now);
  turn_server.reset();  // the credential's bytes are wiped with it

  p->recv_buf_.resize(2048);
  p->pacer_ = pacer::SendPacer(config.bitrate, config.fps, now);
  p->timestamp_clock_ = std::max<std::uint64_t>(config.timestamp_clock, 1);
  p->h264_ = config.h264;
  return p;
}

RtcPeer::~RtcPeer() {
  if (relay_) {
    if (auto msg = relay_->release()) send_datagram(relay_->server(), *msg);
  }
  if (fd_ >= 0) ::close(fd_);
}

common::Status<Error> RtcPeer::poll(common::clock::Instant now, common::clock::Duration max_wait,
                                          std::vector<PeerEvent>& events) {
  woken_ = false;
  for (auto& e : pending_) events.push_back(std::move(e));
  pending_.clear();
  flush_out_queue(events);
  if (probe_) {
    auto r = probe_->poll(now);
    if (auto* send = std::get_if<::transport::stun::SendRequest>(&r)) {
      send_datagram(probe_->server(), send->bytes);
    } else if (std::holds_alternative<::transport::stun::GaveUp>(r)) {
      common::log::info(kLog, "kavro: the stun server never answered; no server-reflexive candidate");
    }
  }
  if (relay_) {
    for (auto& step : relay_->poll(now)) {
      if (!relay_) break;
      std::visit(Overload{
                     [&](turn::alloc::step::Send& s) { send_datagram(relay_->server(), s.bytes); },
                     [&](turn::alloc::step::Failed& f) { on_relay_lost(f.failure); },
                     [&](turn::alloc::step::PeerLost& l) {
                       common::log::info(kLog, "kavro: the relay dropped its permission for {} ({})",
                                         l.peer.ip_text(), turn::alloc::to_string(l.failure));
                     },
                 },
                 step);
    }
  }
  stack_->set_frame_interval(pacer_.frame_interval());
  stack_->handle_timeout(now);
  if (auto s = drain(now, events); !s.ok()) return s;
  common::Status<Error> audio = common::ok;
  feed_audio(now, events, audio);
  if (!audio.ok()) return audio;
  if (state_ == ConnectionState::Closed) return common::ok;

  std::optional<common::clock::Instant> deadline = stack_->next_timeout();
  auto take = [&](std::optional<common::clock::Instant> t) {
    if (t && (!deadline || *t < *deadline)) deadline = t;
  };
  if (probe_) take(probe_->next_send());
  if (relay_) take(relay_->deadline());
  common::clock::Duration wait = deadline ? deadline->since(now) : max_wait;
  wait = std::min(wait, max_wait);
  if (wait < kMinWait) wait = kMinWait;
  timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
  bool readable = false;
  if (wait_set_) {
    epoll_event ready[2];
    const int n = read_wait_ == ReadWait::Nanoseconds ? ::epoll_pwait2(wait_set_.get(), ready, 2, &ts, nullptr)
                                                      : ::epoll_wait(wait_set_.get(), ready, 2, wait_ms(wait));
    for (int i = 0; i < n; ++i) (ready[i].data.u32 == kSocketTag ? readable : woken_) = true;
  } else {
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::ppoll(pfd, wake_fd_ >= 0 ? 2 : 1, &ts, nullptr) > 0) {
      readable = pfd[0].revents != 0;
      woken_ = (pfd[1].revents & POLLIN) != 0;
    }
  }
  if (woken_) ++counters_.reads_woken;
  sockaddr_storage from_ss;
  socklen_t from_len = sizeof from_ss;
  ssize_t n = -1;
  if (readable)
    n = ::recvfrom(fd_, recv_buf_.data(), recv_buf_.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from_ss), &from_len);
  if (n > static_cast<ssize_t>(recv_buf_.size())) {
    // Cut to the buffer's size, it would be read as something it is not.
    ++counters_.datagrams_too_long;
    drop_datagram("a datagram longer than the receive buffer", events);
    n = -1;
  }
  const common::clock::Instant after = clock_->now();
  std::optional<Addr> from;
  if (n >= 0) from = Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&from_ss), from_len);
  if (!from) {
    stack_->handle_timeout(after);
    return drain(after, events);
  }
  if (is_server(*from)) {
    if (auto s = on_server_datagram(std::size_t(n), *from, events); !s.ok()) return s;
  } else if (auto why = stack_->handle_datagram(after, *from, local_,
                                                std::span<const std::uint8_t>(recv_buf_.data(), std::size_t(n)))) {
    drop_datagram(*why, events);
  }
  return drain(after, events);
}

common::Status<Error> RtcPeer::drain(common::clock::Instant now, std::vector<PeerEvent>& events) {
  for (;;) {
    bool any = false;
    while (auto t = stack_->poll_transmit()) {
      any = true;
      datagram_path(now, std::move(*t), events);
    }
    // Sent before the events are read, as each datagram was when it went on its own.
    flush_batch(now, events);
    while (auto e = stack_->poll_event()) {
      any = true;
      on_stack_event(std::move(*e), events);
    }
    if (!any) return common::ok;
  }
}

bool RtcPeer::is_relay_path(const Addr& src, const Addr& dst) const {
  return (relayed_ && src == *relayed_) || std::find(viewer_relays_.begin(), viewer_relays_.end(), dst) != viewer_relays_.end();
}

void RtcPeer::datagram_path(common::clock::Instant now, Transmit&& t, std::vector<PeerEvent>& events) {
  // Answers to NACKs spend the viewer's own uplink budget, a share of it at most.
  if (t.resend && !pacer_.admit_resend(now, t.bytes.size())) return;
  const bool media = !t.bytes.empty() && t.bytes[0] > 3;
  if (relayed_ && t.source == *relayed_) {
    if (!relay_) return drop_datagram("the relay allocation is gone", events);
    auto wrapped = relay_->wrap(t.destination, t.bytes);
    if (!wrapped) {
      if (!relay_->permit(t.destination.with_port(0)))
        drop_datagram("the relay cannot reach that address", events);
      return;
    }
    queued_.push_back({relay_->server(), t.source, t.destination, wrapped->size(), media});
    batch_.add(relay_->server(), std::move(*wrapped));
  } else {
    queued_.push_back({t.destination, t.source, t.destination, t.bytes.size(), media});
    batch_.add(t.destination, std::move(t.bytes));
  }
}

void RtcPeer::flush_batch(common::clock::Instant now, std::vector<PeerEvent>& events) {
  if (batch_.empty()) return;
  batch_.flush(fd_, [&](std::size_t i, int error) {
    if (error != 0) return count_refused(queued_[i].to, error);
    ++counters_.datagrams_sent;
    after_send(now, queued_[i], events);
  });
  queued_.clear();
}

void RtcPeer::after_send(common::clock::Instant now, const Queued& q, std::vector<PeerEvent>& events) {
  pacer_.on_wire(now, q.wire);
  if (!q.media || state_ != ConnectionState::Connected) return;
  if (selected_ && selected_->first == q.source && selected_->second == q.destination) return;
  selected_ = std::make_pair(q.source, q.destination);
  if (relay_ && relayed_ && q.source == *relayed_) relay_->bind_channel(q.destination);
  bool relay = is_relay_path(q.source, q.destination);
  events.push_back(peer_event::IceState{IceLink::PathChanged, relay});
  if (relay || q.destination.is_unspecified()) return;
  // A viewer whose address this machine can bind is on this machine.
  int probe = ::socket(q.destination.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  sockaddr_storage ss;
  socklen_t len = q.destination.with_port(0).to_sockaddr(ss);
  bool mine = ::bind(probe, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(probe);
  if (mine) events.push_back(peer_event::OnThisMachine{});
}

bool RtcPeer::send_datagram(const Addr& to, std::span<const std::uint8_t> bytes) {
  sockaddr_storage ss;
  socklen_t len = to.to_sockaddr(ss);
  if (::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) >=
      0) {
    ++counters_.datagrams_sent;
    return true;
  }
  count_refused(to, errno);
  return false;
}

void RtcPeer::count_refused(const Addr& to, int error) {
  std::uint64_t n = ++counters_.sends_refused;
  if (n < 4 || n % 100 == 0)
    common::log::debug(kLog, "kavro: send_to {} refused ({}); {} refused so far", to.to_string(), os_error(error), n);
}

void RtcPeer::drop_datagram(std::string_view reason, std::vector<PeerEvent>& events) {
  std::uint64_t n = ++counters_.datagrams_dropped;
  if (n == 1 || n % 100 == 0) events.push_back(peer_event::DatagramDropped{n, std::string(reason)});
}

void RtcPeer::on_stack_event(StackEvent&& e, std::vector<PeerEvent>& events) {
  std::visit(
      Overload{
          [&](stack_event::Connected&) {
            state_ = ConnectionState::Connected;
            events.push_back(peer_event::Connected{});
          },
          [&](stack_event::Closed& c) {
            if (state_ == ConnectionState::Closed) return;
            state_ = ConnectionState::Closed;
            common::log::info(kLog, "kavro: the peer connection closed ({})", c.reason);
            events.push_back(peer_event::Closed{});
          },
          [&](stack_event::IceConnectivity& c) {
            if (c.state == ice::State::Connected) {
              last_down_ = false;
              events.push_back(peer_event::IceState{IceLink::Up, selected_ && is_relay_path(selected_->first, selected_->second)});
            } else if (c.state == ice::State::Failed && state_ == ConnectionState::New) {
              // Never up: no link to hold or restart, the viewer was never reached.
              events.push_back(peer_event::NeverConnected{});
            } else if ((c.state == ice::State::Disconnected || c.state == ice::State::Failed) && !last_down_) {
              last_down_ = true;
              events.push_back(peer_event::IceState{IceLink::Down, false});
            }
          },
          [&](stack_event::MediaAdded& m) {
            if (m.video) {
              video_mid_ = m.mid;
              video_pt_ = resolve_pt(m.mid, true);
              if (!video_pt_)
                common::log::error(kLog, "no payload type on mid {} matched the negotiated codec {}", m.mid,
                                   h264_ ? "H264" : "H265");
            } else {
              audio_mid_ = m.mid;
              audio_pt_ = resolve_pt(m.mid, false);
              if (!audio_pt_) common::log::error(kLog, "no opus payload type on the audio mid {}", m.mid);
            }
          },
          [&](stack_event::ChannelOpen& o) {
            auto kind = kavro::signal::messages::channel::from_label(o.label);
            if (!kind) {
              ++counters_.unknown_channels;
              events.push_back(peer_event::UnknownChannel{o.label});
              return;
            }
            // One entry per stream: a stream that is already in the list keeps it.
            if (std::any_of(open_channels_.begin(), open_channels_.end(),
                            [&](const auto& oc) { return oc.first == o.id; }))
              return;
            open_channels_.emplace_back(o.id, *kind);
            std::erase(closed_kinds_, *kind);
            events.push_back(peer_event::ChannelOpen{*kind});
          },
          [&](stack_event::ChannelData& d) {
            for (const auto& [id, kind] : open_channels_)
              if (id == d.id) {
                events.push_back(peer_event::ChannelData{kind, d.binary, std::move(d.data)});
                return;
              }
          },
          [&](stack_event::ChannelClosed& c) {
            auto it = std::find_if(open_channels_.begin(), open_channels_.end(),
                                   [&](const auto& oc) { return oc.first == c.id; });
            if (it == open_channels_.end()) return;
            ChannelKind kind = it->second;
            open_channels_.erase(it);
            if (std::find(closed_kinds_.begin(), closed_kinds_.end(), kind) == closed_kinds_.end())
              closed_kinds_.push_back(kind);
            events.push_back(peer_event::ChannelClosed{kind});
          },
          [&](stack_event::ReceptionReport& r) { pacer_.on_reception(r.highest, r.lost); },
          [&](stack_event::KeyframeRequest&) {
            key_frame_wanted_ = true;
            ++counters_.keyframe_requests;
            events.push_back(peer_event::KeyframeRequested{});
          },
      },
      e);
}

std::optional<std::uint8_t> RtcPeer::resolve_pt(const std::string& mid, bool video) const {
  const auto& n = stack_->negotiated();
  if (video) return n.video_mid == mid ? n.video_pt : std::nullopt;
  return n.audio_mid == mid ? n.audio_pt : std::nullopt;
}

common::Result<std::string, Error> RtcPeer::accept_offer(std::string_view offer) {
  auto parsed = sdp::parse_offer(offer);
  if (!parsed.ok()) return common::err(parsed.error().within("parse offer"));
  if (relay_) {
    std::string_view rest = offer;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      if (line.size() < 12 || !line.starts_with("a=candidate:")) continue;
      auto c = ice_policy::parse_candidate(line.substr(2));
      if (!c) continue;
      if (auto ip = Addr::parse_ip(c->address, 0)) (void)relay_->permit(*ip);
    }
  }
  if (accepted_offers_ == 0) {
    auto host = ice::Candidate::local(ice::CandidateType::Host, local_, local_);
    if (auto s = add_local_candidate(host); !s.ok()) return common::err(s.error());
  }
  auto answer = stack_->accept_offer(clock_->now(), *parsed);
  if (!answer.ok()) return common::err(answer.error().within("accept_offer"));
  ++accepted_offers_;
  // A viewer that gathers before it offers sends its relay candidates inside the offer; a path
  // toward them runs through a relay as much as one toward a trickled relay candidate.
  if (const sdp::Media* lead = sdp::lead_section(*parsed))
    for (const auto& line : lead->candidates)
      if (auto c = ice::Candidate::parse(line); c.ok()) remember_viewer_relay(*c);
  return sdp::fill_empty_formats(*answer, offer);
}

common::Status<Error> RtcPeer::add_local_candidate(const ice::Candidate& c) {
  std::string proto = c.protocol;
  std::transform(proto.begin(), proto.end(), proto.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (proto != "udp") return common::err(Error{"kavro gathers udp candidates only", ErrorKind::Candidate});
  std::string text = c.to_sdp();
  if (!stack_->add_local_candidate(c)) return common::err(Error{"the stack rejected the local candidate " + text, ErrorKind::Candidate});
  pending_.push_back(peer_event::LocalCandidate{std::move(text)});
  return common::ok;
}

common::Status<Error> RtcPeer::add_remote_candidate(std::string_view line) {
  auto c = ice::Candidate::parse(line);
  if (!c.ok()) return common::err(c.error().within("parse remote candidate"));
  remember_viewer_relay(*c);
  if (relay_) (void)relay_->permit(c->addr.with_port(0));
  stack_->add_remote_candidate(*c);
  return common::ok;
}

void RtcPeer::remember_viewer_relay(const ice::Candidate& c) {
  if (c.type == ice::CandidateType::Relay && viewer_relays_.size() < kMaxViewerRelays &&
      std::find(viewer_relays_.begin(), viewer_relays_.end(), c.addr) == viewer_relays_.end())
    viewer_relays_.push_back(c.addr);
}

std::optional<std::string> RtcPeer::remote_dtls_fingerprint() const { return stack_->remote_fingerprint(); }

bool RtcPeer::is_server(const Addr& from) const {
  return (probe_ && from == probe_->server()) || (relay_ && from == relay_->server());
}

common::Status<Error> RtcPeer::on_server_datagram(std::size_t len, const Addr& from,
                                                        std::vector<PeerEvent>& events) {
  std::span<const std::uint8_t> bytes(recv_buf_.data(), len);
  if (probe_ && from == probe_->server()) {
    auto answer = probe_->on_datagram(bytes);
    if (auto* m = std::get_if<::transport::stun::Mapped>(&answer)) {
      Addr mapped = m->addr;
      if (mapped == local_) {
        common::log::info(kLog,
                          "kavro: no nat between this peer and the stun server; the host candidate is the public one");
      } else if (auto s = add_local_candidate(ice::Candidate::local(ice::CandidateType::Srflx, mapped,
                                                                   local_, local_));
                 s.ok()) {
        common::log::info(kLog, "kavro: server-reflexive candidate gathered");
      } else {
        common::log::warn(kLog, "kavro: no server-reflexive candidate: {}", s.error());
      }
      return common::ok;
    }
    if (std::holds_alternative<::transport::stun::NoMapping>(answer)) {
      common::log::info(kLog, "kavro: the stun server's answer held no ipv4 mapping; no server-reflexive candidate");
      return common::ok;
    }
    if (std::holds_alternative<::transport::stun::Repeated>(answer)) return common::ok;
  }
  if (!relay_ || !(from == relay_->server())) {
    drop_datagram("not an answer to this peer's stun binding", events);
    return common::ok;
  }
  auto in = relay_->on_datagram(bytes);
  std::visit(Overload{
                 [&](turn::alloc::inbound::Allocated& a) {
                   Addr relayed = a.relayed;
                   // Traffic of this candidate leaves from the relayed address: the datagram
                   // path wraps whatever carries it as its source.
                   auto c = ice::Candidate::local(ice::CandidateType::Relay, relayed, relayed, local_);
                   if (auto s = add_local_candidate(c); s.ok()) {
                     relayed_ = relayed;
                     relay_candidate_gathered_ = true;
                     common::log::info(kLog, "kavro: relay candidate gathered");
                   } else {
                     common::log::warn(kLog, "kavro: no relay candidate: {}", s.error());
                   }
                 },
                 [&](turn::alloc::inbound::Relayed& r) {
                   if (!relayed_) return;
                   if (auto why = stack_->handle_datagram(clock_->now(), r.peer, *relayed_, r.payload))
                     drop_datagram(*why, events);
                 },
                 [&](turn::alloc::inbound::Consumed&) {},
                 [&](turn::alloc::inbound::Failed& f) { on_relay_lost(f.failure); },
                 [&](turn::alloc::inbound::PeerLost& l) {
                   common::log::info(kLog, "kavro: the relay dropped its permission for {} ({})",
                                     l.peer.ip_text(), turn::alloc::to_string(l.failure));
                 },
                 [&](turn::alloc::inbound::NotRelay&) { drop_datagram("not the relay's", events); },
             },
             in);
  return common::ok;
}

void RtcPeer::on_relay_lost(const turn::alloc::Failure& failure) {
  relay_.reset();
  if (relayed_)
    stack_->invalidate_local_candidate(ice::Candidate::local(ice::CandidateType::Relay, *relayed_, *relayed_, local_));
  if (!relay_candidate_gathered_) {
    if (auto* u = std::get_if<turn::alloc::Unanswered>(&failure)) {
      common::log::warn(kLog,
                        "kavro: the relay never answered the {}; no relay candidate. this network may not allow udp "
                        "out to the relay",
                        ::transport::stun::method_name(u->method));
      return;
    }
    if (auto* r = std::get_if<turn::alloc::Refused>(&failure)) {
      common::log::warn(kLog, "kavro: the relay refused the {} with {}; no relay candidate",
                        ::transport::stun::method_name(r->method), r->code);
      return;
    }
  }
  common::log::warn(kLog, "kavro: the relay allocation is lost ({})", turn::alloc::to_string(failure));
}

void RtcPeer::write_channel(ChannelKind kind, bool binary, std::span<const std::uint8_t> bytes) {
  while (out_.total + bytes.size() > OutQueue::kLimit && !out_.records.empty()) {
    Outbound old = std::move(out_.records.front());
    out_.records.pop_front();
    out_.total -= old.bytes.size();
    ++out_.dropped_overflow;
    pending_.push_back(peer_event::ChannelOverflow{old.channel, out_.dropped_overflow});
  }
  out_.total += bytes.size();
  out_.records.push_back(Outbound{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), binary, kind});
}

void RtcPeer::flush_out_queue(std::vector<PeerEvent>& events) {
  // Most turns have nothing queued; an empty deque still costs an allocation.
  if (out_.records.empty()) return;
  std::deque<Outbound> held;
  while (!out_.records.empty()) {
    Outbound r = std::move(out_.records.front());
    out_.records.pop_front();
    auto open = std::find_if(open_channels_.begin(), open_channels_.end(),
                             [&](const auto& oc) { return oc.second == r.channel; });
    if (open == open_channels_.end()) {
      if (std::find(closed_kinds_.begin(), closed_kinds_.end(), r.channel) != closed_kinds_.end()) {
        out_.total -= r.bytes.size();
        ++out_.dropped_closed;
      } else {
        held.push_back(std::move(r));
      }
      continue;
    }
    if (!stack_->channels_usable() || !stack_->channel_open(open->first)) {
      held.push_back(std::move(r));
      continue;
    }
    auto backpressure = [&] {
      ++out_.backpressure_stops;
      events.push_back(peer_event::ChannelBackpressure{r.channel, out_.total});
      out_.records.push_front(std::move(r));
    };
    if (stack_->send_buffer_room() < r.bytes.size()) {
      backpressure();
      break;
    }
    auto result = stack_->send_channel(open->first, r.binary, r.bytes);
    if (result == sctp::SendResult::Sent) {
      out_.total -= r.bytes.size();
      ++out_.written;
    } else if (result == sctp::SendResult::WouldBlock) {
      backpressure();
      break;
    } else if (result == sctp::SendResult::TooLarge) {
      // Held, it would block this channel and every record behind it for good.
      out_.total -= r.bytes.size();
      std::uint64_t n = ++out_.dropped_too_large;
      if (n < 4 || n % 100 == 0)
        common::log::warn(kLog, "kavro: dropped a {} record of {} bytes that the viewer cannot take; {} so far",
                          kavro::signal::messages::channel::to_string(r.channel), r.bytes.size(), n);
    } else {
      held.push_back(std::move(r));
    }
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) out_.records.push_front(std::move(*it));
}

common::Status<Error> RtcPeer::send(const VideoFrame& frame) {
  if (state_ != ConnectionState::Connected || !video_mid_ || !video_pt_) return common::ok;
  const common::clock::Instant now = clock_->now();
  if (!pacer_.admit(now, frame.data.size(), frame.key)) {
    key_frame_wanted_ = true;
    pending_.push_back(peer_event::FrameRefused{frame.seq, frame.data.size()});
    return common::ok;
  }
  if (!first_capture_ts_) first_capture_ts_ = frame.capture_ts;
  const std::uint32_t rtp = rtp_time_90k(frame.capture_ts, *first_capture_ts_, timestamp_clock_);
  auto written = stack_->write_video(now, frame.data, rtp, frame.cut);
  if (!written.ok()) {
    key_frame_wanted_ = true;
    if (!stack_->media_ready()) return common::err(Error{"no writer for mid " + *video_mid_, ErrorKind::NotConnected});
    return common::err(written.error().within("write frame " + std::to_string(frame.seq)));
  }
  last_rtp_ = rtp;
  ++frames_sent_;
  if (frame.key) {
    key_frame_sent_ = true;
    key_frame_wanted_ = false;
  }
  // The packets leave now rather than at the next turn.
  std::vector<PeerEvent> events;
  (void)drain(now, events);
  if (auto next = stack_->video_next_sequence()) pacer_.on_video_sent(now, *next);
  for (auto& e : events) pending_.push_back(std::move(e));
  return common::ok;
}

void RtcPeer::feed_audio(common::clock::Instant now, std::vector<PeerEvent>& events,
                         common::Status<Error>& status) {
  if (state_ != ConnectionState::Connected || !audio_mid_ || !audio_pt_ || !audio_feed_) return;
  while (auto pkt = audio_feed_->try_take()) {
    if (!stack_->media_ready()) return;
    auto w = stack_->write_audio(now, pkt->data, static_cast<std::uint32_t>(pkt->ts));
    if (!w.ok()) {
      common::log::warn(kLog, "kavro: audio frame at {} not written: {}", pkt->ts, w.error());
      return;
    }
    ++counters_.audio_packets_sent;
    stack_->handle_timeout(now);
    if (status = drain(now, events); !status.ok()) return;
  }
}

}  // namespace transport::rtc
