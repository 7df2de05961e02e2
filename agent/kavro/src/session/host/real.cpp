#include "session/host/real.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "audio/live.h"
#include "session/crash.h"
#include "signal/dial.h"
#include "transport/rtc/peer.h"

namespace session::host {
namespace {

class RtcPeerAdapter final : public Peer {
 public:
  explicit RtcPeerAdapter(std::unique_ptr<transport::rtc::RtcPeer> p) : p_(std::move(p)) {}
  common::Status<transport::rtc::Error> poll(Instant now, Duration w, std::vector<PeerEvent>& e) override {
    return p_->poll(now, w, e);
  }
  common::Result<std::string, transport::rtc::Error> accept_offer(std::string_view sdp) override { return p_->accept_offer(sdp); }
  common::Status<transport::rtc::Error> add_remote_candidate(std::string_view l) override { return p_->add_remote_candidate(l); }
  std::optional<std::string> remote_dtls_fingerprint() const override { return p_->remote_dtls_fingerprint(); }
  std::string local_dtls_fingerprint() const override { return p_->local_dtls_fingerprint(); }
  void write_channel(Channel c, bool b, std::span<const std::uint8_t> bytes) override { p_->write_channel(c, b, bytes); }
  bool connected() const override {
    return p_->connection_state() == transport::rtc::ConnectionState::Connected;
  }
  bool woken() const override { return p_->woken(); }
  bool video_started() const override { return p_->key_frame_sent(); }
  bool wants_key_frame() const override { return p_->key_frame_wanted(); }
  std::uint64_t frames_sent() const override { return p_->frames_sent(); }
  std::optional<std::uint32_t> last_rtp_timestamp() const override { return p_->last_rtp_timestamp(); }
  std::uint64_t send_rate() const override { return p_->pacer().measured_rate(); }
  std::uint64_t channel_queued() const override { return p_->out_queue().total; }
  transport::pacer::SendPacer& pacer() override { return p_->pacer(); }
  void set_audio_feed(std::unique_ptr<transport::rtc::AudioFeed> f) override { p_->set_audio_feed(std::move(f)); }
  void close() override {}
  common::Status<transport::rtc::Error> send(const transport::VideoFrame& f) override { return p_->send(f); }

 private:
  std::unique_ptr<transport::rtc::RtcPeer> p_;
};

class AudioTrackFeed final : public transport::rtc::AudioFeed {
 public:
  explicit AudioTrackFeed(audio::live::AudioTrack t) : track_(std::move(t)) {}
  std::optional<transport::rtc::AudioPacket> try_take() override {
    auto p = track_.try_recv();
    if (!p) return std::nullopt;
    return transport::rtc::AudioPacket{std::move(p->data), p->ts};
  }

 private:
  audio::live::AudioTrack track_;
};

}  // namespace

common::Result<std::unique_ptr<Peer>, transport::rtc::Error> SystemBinder::bind(PeerConfig c) {
  transport::rtc::RtcPeer::Config config;
  config.local = c.local;
  config.stun_server = c.stun;
  config.turn_server = std::move(c.relay);
  config.timestamp_clock = c.clock_rate;
  config.fps = c.fps;
  config.bitrate = c.bitrate;
  config.h264 = c.codec == encode::Codec::H264;
  config.stack.h264_profile_level_id = std::move(c.h264_profile_level_id);
  config.wake_fd = c.wake_fd;
  if (c.clock) config.clock = c.clock;
  auto p = transport::rtc::RtcPeer::bind(std::move(config));
  if (!p) return common::err(std::move(p).error());
  return std::unique_ptr<Peer>(std::make_unique<RtcPeerAdapter>(std::move(*p)));
}

std::optional<transport::Addr> SystemBinder::local_toward(const transport::Addr& remote) {
  return bind_addr_toward(remote);
}

std::optional<transport::Addr> bind_addr_toward(const transport::Addr& remote) {
  if (remote.v6) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_storage to{};
  const socklen_t to_len = remote.with_port(9).to_sockaddr(to);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  std::optional<transport::Addr> out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
    out = transport::Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
  ::close(fd);
  if (!out || out->is_unspecified()) return std::nullopt;
  return out->with_port(0);
}

common::Status<std::string> StdoutService::emit(const ipc::Event& event) { return ipc::emit(STDOUT_FILENO, event); }

void SystemClock::sleep(Duration d) { sleep_until_woken(d, -1); }

bool SystemClock::sleep_until_woken(Duration d, int wake_fd) {
  const Instant until = now() + d;
  for (;;) {
    const Duration left = until.since(now());
    if (left <= Duration(0)) return false;
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    pollfd p{wake_fd, POLLIN, 0};
    // Without a descriptor this is a plain sleep. Interrupted: the wait goes on for the time left.
    const int ready = ::ppoll(&p, wake_fd >= 0 ? 1 : 0, &ts, nullptr);
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

common::Status<std::string> ThreadRedialer::start(std::string url, std::string site, std::string machine,
                                                  bundle::Secret token, common::queue::Sender<RedialResult> result) {
  try {
    std::thread t([url = std::move(url), site = std::move(site), machine = std::move(machine),
                   token = std::move(token), tx = std::move(result)]() mutable {
      pthread_setname_np(pthread_self(), "kavro-redial");
      crash::run_guarded([&] {
        auto handshake = kavro::signal::dial::Handshake::with_token(url, site, machine, token.view());
        if (!handshake) {
          (void)tx.try_send(RedialResult{std::string(kavro::signal::dial::to_string(handshake.error()))});
          return;
        }
        auto socket = kavro::signal::socket::RoomSocket::dial(*handshake);
        if (!socket) {
          (void)tx.try_send(RedialResult{socket.error().text()});
          return;
        }
        (void)tx.try_send(RedialResult{std::unique_ptr<RoomLink>(std::make_unique<RoomSocketLink>(std::move(*socket)))});
      });
    });
    t.detach();
  } catch (const std::system_error& e) {
    return common::err(std::string(e.what()));
  }
  return common::ok;
}

std::unique_ptr<transport::rtc::AudioFeed> audio_feed() {
  return std::make_unique<AudioTrackFeed>(audio::live::subscribe());
}

}  // namespace session::host
