#include "transport/rtc/sctp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <usrsctp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace transport::rtc::sctp {

const char* to_string(SendResult r) {
  switch (r) {
    case SendResult::Sent: return "sent";
    case SendResult::WouldBlock: return "would_block";
    case SendResult::TooLarge: return "too_large";
    case SendResult::NotOpen: return "not_open";
    case SendResult::Failed: return "failed";
  }
  return "failed";
}

namespace {

// Payload protocol identifiers of data channels.
constexpr std::uint32_t kPpidDcep = 50, kPpidText = 51, kPpidBinary = 53, kPpidTextEmpty = 56,
                        kPpidBinaryEmpty = 57;
constexpr std::uint8_t kDcepAck = 0x02, kDcepOpen = 0x03;
constexpr std::uint16_t kStreams = 1024;
constexpr auto kTick = std::chrono::milliseconds(10);

// What the engine handed us inside one of its calls; acted on once the call returned, so
// we never re-enter the engine from its own callbacks.
struct Received {
  bool notification;
  std::uint16_t stream;
  std::uint32_t ppid;
  bool end_of_record;
  Bytes data;
};

// The SCTP stack refused a call, with what it was and why.
Error sctp_error(std::string text) { return Error{std::move(text), ErrorKind::Sctp}; }

}  // namespace

struct Association::Impl {
  Config config;
  std::uintptr_t id = 0;
  struct socket* sock = nullptr;
  bool up = false;
  bool closed = false;
  Instant last_now{};

  std::deque<Bytes> packets;
  std::deque<Event> events;
  std::deque<Received> received;
  std::map<std::uint16_t, ChannelInfo> channels;
  std::map<std::uint16_t, bool> awaiting_ack;  // opened here, ack not yet seen
  std::map<std::uint16_t, Bytes> partial;      // message being reassembled, per stream
  std::map<std::uint16_t, bool> discarding;    // over the size limit: skip to its end
  std::map<std::uint16_t, std::size_t> stream_buffered;
  std::size_t send_buffer = 0;

  ~Impl();
  void process();
  void on_notification(const Bytes& n);
  void on_message(std::uint16_t stream, std::uint32_t ppid, Bytes data);
  void on_dcep(std::uint16_t stream, const Bytes& data);
  void close(std::string reason);
  int raw_send(std::uint16_t stream, std::uint32_t ppid, bool ordered, std::uint8_t pr_type, std::uint32_t pr_value,
               std::span<const std::uint8_t> data);
  void reset_stream(std::uint16_t stream);
};

namespace {

// The engine reaches associations through an id, never a pointer: it may still run timers
// for an association after its owner is gone.
std::mutex g_mutex;
std::unordered_map<std::uintptr_t, Association::Impl*> g_registry;
std::uintptr_t g_next_id = 1;
std::optional<Instant> g_last_tick;

// Called with g_mutex held.
Association::Impl* lookup(void* addr) {
  auto it = g_registry.find(reinterpret_cast<std::uintptr_t>(addr));
  return it == g_registry.end() ? nullptr : it->second;
}

// The engine calls these from inside our calls into it; the lock only guards against a
// stray call from one of its own threads.
int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  std::lock_guard lock(g_mutex);
  if (Association::Impl* a = lookup(addr)) {
    auto* p = static_cast<const std::uint8_t*>(buffer);
    a->packets.emplace_back(p, p + length);
  }
  return 0;
}

int receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
            void* ulp) {
  {
    std::lock_guard lock(g_mutex);
    Association::Impl* a = lookup(ulp);
    if (a && data) {
      auto* p = static_cast<const std::uint8_t*>(data);
      a->received.push_back(Received{(flags & MSG_NOTIFICATION) != 0, info.rcv_sid, ntohl(info.rcv_ppid),
                                     (flags & MSG_EOR) != 0, Bytes(p, p + length)});
    }
  }
  std::free(data);
  return 1;
}

void init_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Acknowledge promptly: timers only advance when the peer's loop ticks us.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  });
}

void advance_engine(Instant now) {
  std::uint32_t elapsed = 0;
  {
    std::lock_guard lock(g_mutex);
    if (!g_last_tick || now < *g_last_tick) {
      g_last_tick = now;
      return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *g_last_tick).count();
    if (ms <= 0) return;
    elapsed = static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 60'000));
    *g_last_tick = *g_last_tick + std::chrono::milliseconds(ms);
  }
  usrsctp_handle_timers(elapsed);
}

template <class T>
bool setopt(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

sockaddr_conn conn_address(std::uintptr_t id, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

}  // namespace

Association::Impl::~Impl() {
  if (sock) {
    // Linger 0: the close aborts; what it sends lands in our queue and is dropped with it.
    usrsctp_close(sock);
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id));
  std::lock_guard lock(g_mutex);
  g_registry.erase(id);
}

void Association::Impl::close(std::string reason) {
  if (closed) return;
  closed = true;
  up = false;
  events.emplace_back(event::Closed{std::move(reason)});
}

int Association::Impl::raw_send(std::uint16_t stream, std::uint32_t ppid, bool ordered, std::uint8_t pr_type,
                                std::uint32_t pr_value, std::span<const std::uint8_t> data) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = ordered ? 0 : SCTP_UNORDERED;
  if (pr_type == 1 || pr_type == 2) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = pr_type == 1 ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = pr_value;
  }
  const ssize_t n = usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n < 0) return errno ? errno : EIO;
  return 0;
}

void Association::Impl::reset_stream(std::uint16_t stream) {
  std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
  auto* r = reinterpret_cast<sctp_reset_streams*>(buf.data());
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = 1;
  r->srs_stream_list[0] = stream;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(buf.size()));
}

void Association::Impl::on_notification(const Bytes& n) {
  if (n.size() < sizeof(sctp_notification::sctp_tlv)) return;
  sctp_notification::sctp_tlv tlv;
  std::memcpy(&tlv, n.data(), sizeof tlv);
  switch (tlv.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (n.size() < sizeof(sctp_assoc_change)) return;
      sctp_assoc_change c;
      std::memcpy(&c, n.data(), sizeof c);
      if (c.sac_state == SCTP_COMM_UP) {
        if (!up && !closed) {
          up = true;
          events.emplace_back(event::Connected{});
        }
      } else if (c.sac_state == SCTP_COMM_LOST) {
        close("the association was lost");
      } else if (c.sac_state == SCTP_SHUTDOWN_COMP) {
        close("the association was shut down");
      } else if (c.sac_state == SCTP_CANT_STR_ASSOC) {
        close("the association could not start");
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      if (n.size() < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event e;
      std::memcpy(&e, n.data(), sizeof e);
      if (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      const std::size_t count = (std::min<std::size_t>(e.strreset_length, n.size()) - sizeof e) / sizeof(std::uint16_t);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t stream;
        std::memcpy(&stream, n.data() + sizeof e + i * sizeof stream, sizeof stream);
        if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) continue;
        // The other side closed its direction: close ours too, and the channel is gone.
        partial.erase(stream);
        discarding.erase(stream);
        awaiting_ack.erase(stream);
        if (channels.erase(stream)) {
          reset_stream(stream);
          events.emplace_back(event::ChannelClosed{stream});
        }
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      stream_buffered.clear();
      break;
    default: break;
  }
}

std::optional<ChannelInfo> read_dcep_open(std::uint16_t stream, std::span<const std::uint8_t> d) {
  if (d.size() < 12 || d[0] != kDcepOpen) return std::nullopt;
  const std::size_t label_len = static_cast<std::size_t>(d[8]) << 8 | d[9];
  const std::size_t proto_len = static_cast<std::size_t>(d[10]) << 8 | d[11];
  if (12 + label_len + proto_len > d.size()) return std::nullopt;
  ChannelInfo info;
  info.stream = stream;
  info.ordered = (d[1] & 0x80) == 0;
  info.reliability_type = d[1] & 0x7F;
  if (info.reliability_type > 2) return std::nullopt;
  info.reliability_value = static_cast<std::uint32_t>(d[4]) << 24 | static_cast<std::uint32_t>(d[5]) << 16 |
                           static_cast<std::uint32_t>(d[6]) << 8 | d[7];
  info.label.assign(reinterpret_cast<const char*>(d.data()) + 12, label_len);
  info.protocol.assign(reinterpret_cast<const char*>(d.data()) + 12 + label_len, proto_len);
  return info;
}

void Association::Impl::on_dcep(std::uint16_t stream, const Bytes& d) {
  if (d.empty()) return;
  if (d[0] == kDcepAck) {
    if (awaiting_ack.erase(stream)) {
      auto it = channels.find(stream);
      if (it != channels.end()) events.emplace_back(event::ChannelOpen{it->second, false});
    }
    return;
  }
  auto opened = read_dcep_open(stream, d);
  if (!opened) return;
  // A stream carries one channel: an open on a stream in use (open, or opened here and
  // awaiting its ack) gets no ack and changes nothing.
  if (channels.count(stream) || awaiting_ack.count(stream)) return;
  ChannelInfo info = std::move(*opened);
  const std::uint8_t ack = kDcepAck;
  raw_send(stream, kPpidDcep, true, 0, 0, {&ack, 1});
  channels[stream] = info;
  events.emplace_back(event::ChannelOpen{std::move(info), true});
}

void Association::Impl::on_message(std::uint16_t stream, std::uint32_t ppid, Bytes data) {
  switch (ppid) {
    case kPpidDcep: on_dcep(stream, data); return;
    case kPpidText:
    case kPpidBinary:
    case kPpidTextEmpty:
    case kPpidBinaryEmpty: break;
    default: return;  // deprecated partial forms and unknown identifiers
  }
  if (!channels.count(stream)) return;
  const bool binary = ppid == kPpidBinary || ppid == kPpidBinaryEmpty;
  if (ppid == kPpidTextEmpty || ppid == kPpidBinaryEmpty) data.clear();
  events.emplace_back(event::Message{stream, binary, std::move(data)});
}

void Association::Impl::process() {
  for (;;) {
    Received r;
    {
      std::lock_guard lock(g_mutex);
      if (received.empty()) return;
      r = std::move(received.front());
      received.pop_front();
    }
    if (r.notification) {
      on_notification(r.data);
      continue;
    }
    // Reassemble messages the engine hands over in pieces.
    if (discarding[r.stream]) {
      if (r.end_of_record) discarding.erase(r.stream);
      continue;
    }
    Bytes& whole = partial[r.stream];
    const std::size_t limit = config.local_max_message_size;
    if (limit && whole.size() + r.data.size() > limit) {
      partial.erase(r.stream);
      if (!r.end_of_record) discarding[r.stream] = true;
      continue;
    }
    if (whole.empty() && r.end_of_record) {
      partial.erase(r.stream);
      on_message(r.stream, r.ppid, std::move(r.data));
      continue;
    }
    whole.insert(whole.end(), r.data.begin(), r.data.end());
    if (r.end_of_record) {
      Bytes message = std::move(whole);
      partial.erase(r.stream);
      on_message(r.stream, r.ppid, std::move(message));
    }
  }
}

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Association::Association(Association&&) noexcept = default;
Association& Association::operator=(Association&&) noexcept = default;
Association::~Association() = default;

common::Result<Association, Error> Association::create(Config config) {
  init_engine();
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  {
    std::lock_guard lock(g_mutex);
    impl->id = g_next_id++;
    g_registry[impl->id] = impl.get();
  }
  void* addr = reinterpret_cast<void*>(impl->id);
  usrsctp_register_address(addr);
  impl->send_buffer = config.send_buffer;
  impl->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive, nullptr, 0, addr);
  if (!impl->sock) return common::err(sctp_error(std::string("usrsctp_socket failed: ") + std::strerror(errno)));
  struct socket* s = impl->sock;
  linger lg{1, 0};
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  const int one = 1;
  const int sndbuf = static_cast<int>(config.send_buffer);
  const int rcvbuf = 1 << 20;
  bool ok = usrsctp_set_non_blocking(s, 1) == 0 && setopt(s, SOL_SOCKET, SO_LINGER, lg) &&
            setopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) && setopt(s, IPPROTO_SCTP, SCTP_NODELAY, one) &&
            setopt(s, IPPROTO_SCTP, SCTP_INITMSG, init) && setopt(s, SOL_SOCKET, SO_SNDBUF, sndbuf) &&
            setopt(s, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                             SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && setopt(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  if (!ok) return common::err(sctp_error(std::string("configure the sctp socket: ") + std::strerror(errno)));
  sockaddr_conn local = conn_address(impl->id, config.local_port);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return common::err(sctp_error(std::string("usrsctp_bind failed: ") + std::strerror(errno)));
  return Association(std::move(impl));
}

common::Status<Error> Association::connect(Instant now) {
  Impl& m = *impl_;
  m.last_now = now;
  advance_engine(now);
  sockaddr_conn remote = conn_address(m.id, m.config.remote_port);
  if (usrsctp_connect(m.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return common::err(sctp_error(std::string("usrsctp_connect failed: ") + std::strerror(errno)));
  // DTLS sets the packet size; path MTU discovery has nothing to probe here.
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = static_cast<std::uint32_t>(m.config.mtu);
  setopt(m.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
  m.process();
  return common::ok;
}

void Association::handle_packet(Instant now, std::span<const std::uint8_t> packet) {
  Impl& m = *impl_;
  m.last_now = now;
  if (m.closed || packet.empty()) return;
  usrsctp_conninput(reinterpret_cast<void*>(m.id), packet.data(), packet.size(), 0);
  m.process();
}

void Association::handle_timeout(Instant now) {
  Impl& m = *impl_;
  m.last_now = now;
  advance_engine(now);
  m.process();
}

common::Result<std::uint16_t, Error> Association::open_channel(const std::string& label,
                                                                     const std::string& protocol) {
  Impl& m = *impl_;
  if (!m.up) return common::err(Error{"the association is not up", ErrorKind::NotConnected});
  if (label.size() > 0xFFFF || protocol.size() > 0xFFFF) return common::err(Error{"label too long", ErrorKind::TooLarge});
  std::uint16_t stream = m.config.dtls_client ? 0 : 1;
  while (stream < kStreams && (m.channels.count(stream))) stream += 2;
  if (stream >= kStreams) return common::err(sctp_error("no free stream"));
  Bytes open(12 + label.size() + protocol.size(), 0);
  open[0] = kDcepOpen;
  open[1] = 0x00;  // reliable, ordered
  open[8] = static_cast<std::uint8_t>(label.size() >> 8);
  open[9] = static_cast<std::uint8_t>(label.size());
  open[10] = static_cast<std::uint8_t>(protocol.size() >> 8);
  open[11] = static_cast<std::uint8_t>(protocol.size());
  std::memcpy(open.data() + 12, label.data(), label.size());
  std::memcpy(open.data() + 12 + label.size(), protocol.data(), protocol.size());
  if (int e = m.raw_send(stream, kPpidDcep, true, 0, 0, open); e != 0)
    return common::err(sctp_error(std::string("send the channel open: ") + std::strerror(e)));
  m.channels[stream] = ChannelInfo{stream, label, protocol, true, 0, 0};
  m.awaiting_ack[stream] = true;
  m.process();
  return stream;
}

void Association::close_channel(std::uint16_t stream) {
  Impl& m = *impl_;
  if (!m.channels.count(stream) || !m.up) return;
  m.reset_stream(stream);
  m.process();
}

SendResult Association::send(std::uint16_t stream, bool binary, std::span<const std::uint8_t> data) {
  Impl& m = *impl_;
  if (!m.up) return SendResult::Failed;
  auto it = m.channels.find(stream);
  if (it == m.channels.end()) return SendResult::NotOpen;
  const auto limit = m.config.remote_max_message_size;
  if ((limit && data.size() > limit) || data.size() > m.send_buffer) return SendResult::TooLarge;
  const std::uint8_t zero = 0;
  std::uint32_t ppid = binary ? kPpidBinary : kPpidText;
  if (data.empty()) {
    ppid = binary ? kPpidBinaryEmpty : kPpidTextEmpty;
    data = {&zero, 1};
  }
  const ChannelInfo& c = it->second;
  const int e = m.raw_send(stream, ppid, c.ordered, c.reliability_type, c.reliability_value, data);
  m.process();
  if (e == 0) {
    m.stream_buffered[stream] += data.size();
    return SendResult::Sent;
  }
  if (e == EWOULDBLOCK || e == EAGAIN) {
    m.events.emplace_back(event::Backpressure{stream, buffered_amount()});
    return SendResult::WouldBlock;
  }
  if (e == EMSGSIZE) return SendResult::TooLarge;
  return SendResult::Failed;
}

std::optional<Bytes> Association::poll_packet() {
  impl_->process();
  std::lock_guard lock(g_mutex);
  if (impl_->packets.empty()) return std::nullopt;
  Bytes p = std::move(impl_->packets.front());
  impl_->packets.pop_front();
  return p;
}

std::optional<Event> Association::poll_event() {
  impl_->process();
  if (impl_->events.empty()) return std::nullopt;
  Event e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::optional<Instant> Association::next_timeout() const {
  if (impl_->closed) return std::nullopt;
  return impl_->last_now + kTick;
}

bool Association::connected() const { return impl_->up; }
std::size_t Association::buffered_amount() const {
  // The engine's count of bytes queued or in flight, not yet acknowledged.
  struct {
    sctp_assoc_t assoc = 0;
    std::uint32_t send = 0;
    std::uint32_t receive = 0;
  } use;
  socklen_t len = sizeof use;
  constexpr int kGetSendBufferUse = 0x00001101;
  if (!impl_->up || usrsctp_getsockopt(impl_->sock, IPPROTO_SCTP, kGetSendBufferUse, &use, &len) != 0) return 0;
  return use.send;
}
std::size_t Association::buffered_amount(std::uint16_t stream) const {
  auto it = impl_->stream_buffered.find(stream);
  return it == impl_->stream_buffered.end() ? 0 : std::min(it->second, buffered_amount());
}
const std::map<std::uint16_t, ChannelInfo>& Association::channels() const { return impl_->channels; }

}  // namespace transport::rtc::sctp
