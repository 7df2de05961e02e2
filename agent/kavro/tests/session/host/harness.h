// Whole sessions in memory: the session loop with a manual clock, a scripted room, scripted
// peers, and the worker queues held by the test.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/fixture.h"
#include "common/fd.h"
#include "common/json.h"
#include "session/host/live.h"

namespace session::host::testing {

using namespace std::chrono_literals;
namespace client = kavro::signal::client;

inline std::string fingerprint(char fill) {
  std::string fp = "sha-256 ";
  for (int i = 0; i < 32; ++i) {
    if (i) fp += ':';
    fp += fill;
    fp += fill;
  }
  return fp;
}

// Whether a wake descriptor is readable now.
inline bool woken(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 1;
}

class ScriptedClock final : public LoopClock {
 public:
  Instant now() const override { return clock.now(); }
  void sleep(Duration d) override { clock.advance(d); }
  // Time stands still when the descriptor is readable: the wait ended at once.
  bool sleep_until_woken(Duration d, int wake_fd) override {
    if (during_sleep) std::exchange(during_sleep, {})();
    if (woken(wake_fd)) return true;
    clock.advance(d);
    return false;
  }
  common::clock::ManualClock clock{Instant{1'000'000'000'000}};
  std::function<void()> during_sleep;  // runs once, inside the next sleep
};

class ScriptedRoom final : public RoomLink {
 public:
  // With a socket, the room behaves as the real one to the loop's wait: each message given
  // makes the socket readable (one byte), and a poll that finds the inbox empty reads the
  // socket empty and reports the room drained.
  void use_socket() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    bell_rx.reset(sv[0]);
    bell_tx.reset(sv[1]);
  }
  void ring() {
    if (bell_tx) (void)::send(bell_tx.get(), "x", 1, MSG_NOSIGNAL);
  }
  int fd() const override { return bell_rx.get(); }
  bool drained() const override { return bell_rx && drained_; }

  std::optional<client::Incoming> poll() override {
    ++polls;
    if (inbox.empty()) {
      char buf[64];
      if (bell_rx && !ended_) {
        while (::recv(bell_rx.get(), buf, sizeof buf, 0) > 0) {
        }
        drained_ = true;
      }
      return std::nullopt;
    }
    drained_ = false;
    auto in = std::move(inbox.front());
    inbox.pop_front();
    if (std::holds_alternative<client::IncomingClosed>(in)) ended_ = true;
    return in;
  }
  common::Status<std::string> send_text(std::string_view text) override {
    if (ended_) return common::err(std::string("signaling send failed: closed"));
    sent.emplace_back(text);
    return common::ok;
  }
  void close(std::uint16_t code, std::string_view reason) override {
    closes.emplace_back(code, reason);
    ended_ = true;
  }
  bool ended() const override { return ended_; }

  void text(const std::string& t) {
    inbox.emplace_back(std::in_place_type<client::IncomingText>, t);
    ring();
  }
  // Messages the host sent of one type ("answer", "host-ready", "bye").
  std::vector<common::json::Value> sent_of(std::string_view type) const {
    std::vector<common::json::Value> out;
    for (const auto& s : sent) {
      auto v = common::json::parse(s);
      if (v && v->get("type") && v->get("type")->as_string() == type) out.push_back(std::move(*v));
    }
    return out;
  }

  std::deque<client::Incoming> inbox;
  std::vector<std::string> sent;
  std::vector<std::pair<std::uint16_t, std::string>> closes;
  bool ended_ = false;
  bool drained_ = false;
  std::size_t polls = 0;
  common::Fd bell_rx, bell_tx;
};

class ScriptedPeer final : public Peer {
 public:
  explicit ScriptedPeer(PeerConfig c, char fp_fill) : config(std::move(c)), local_fp(fingerprint(fp_fill)) {}

  common::Status<transport::rtc::Error> poll(Instant, Duration max_wait, std::vector<PeerEvent>& out) override {
    waits.push_back(max_wait);
    if (during_wait) std::exchange(during_wait, {})();
    // The socket read waits its share of the pass, unless the loop's queues have work.
    was_woken = testing::woken(config.wake_fd);
    if (clock && !was_woken) clock->sleep(max_wait);
    if (fail_poll) return common::err(transport::rtc::Error{"socket gone", transport::rtc::ErrorKind::Socket});
    for (auto& e : events) out.push_back(std::move(e));
    events.clear();
    return common::ok;
  }
  common::Result<std::string, transport::rtc::Error> accept_offer(std::string_view sdp) override {
    offers.emplace_back(sdp);
    return "v=0\r\na=fingerprint:" + local_fp + "\r\n";
  }
  common::Status<transport::rtc::Error> add_remote_candidate(std::string_view line) override {
    candidates.emplace_back(line);
    return common::ok;
  }
  std::optional<std::string> remote_dtls_fingerprint() const override { return remote_fp; }
  std::string local_dtls_fingerprint() const override { return local_fp; }
  void write_channel(Channel channel, bool binary, std::span<const std::uint8_t> bytes) override {
    written.push_back({channel, binary, std::string(bytes.begin(), bytes.end())});
  }
  bool connected() const override { return is_connected; }
  bool woken() const override { return was_woken; }
  bool video_started() const override { return started; }
  bool wants_key_frame() const override { return wants_key; }
  std::uint64_t frames_sent() const override { return sent_frames.size(); }
  std::optional<std::uint32_t> last_rtp_timestamp() const override { return rtp; }
  std::uint64_t send_rate() const override { return rate; }
  std::uint64_t channel_queued() const override { return queued; }
  transport::pacer::SendPacer& pacer() override { return pacer_; }
  void set_audio_feed(std::unique_ptr<transport::rtc::AudioFeed>) override {}
  void close() override { closed = true; }
  common::Status<transport::rtc::Error> send(const transport::VideoFrame& f) override {
    if (refuse_frames) return common::ok;
    sent_frames.push_back({f.seq, f.key});
    if (f.key) started = true;
    rtp = static_cast<std::uint32_t>(f.seq * 1500);
    return common::ok;
  }

  struct Written {
    Channel channel;
    bool binary;
    std::string bytes;
  };
  // Text records written on a channel, in order.
  std::vector<std::string> texts(Channel c) const {
    std::vector<std::string> out;
    for (const auto& w : written)
      if (w.channel == c && !w.binary) out.push_back(w.bytes);
    return out;
  }
  std::size_t binaries(Channel c) const {
    std::size_t n = 0;
    for (const auto& w : written) n += w.channel == c && w.binary;
    return n;
  }
  void data(Channel c, std::string text) {
    events.push_back(transport::rtc::peer_event::ChannelData{c, false, std::vector<std::uint8_t>(text.begin(), text.end())});
  }

  PeerConfig config;
  ScriptedClock* clock = nullptr;
  std::function<void()> during_wait;  // runs once, inside the next read wait
  std::string local_fp;
  std::optional<std::string> remote_fp;
  std::vector<PeerEvent> events;
  std::vector<Duration> waits;
  std::vector<std::string> offers, candidates;
  std::vector<Written> written;
  std::vector<std::pair<std::uint64_t, bool>> sent_frames;
  std::optional<std::uint32_t> rtp;
  std::uint64_t rate = 0, queued = 0;
  bool is_connected = false, started = false, wants_key = false, closed = false, fail_poll = false,
       refuse_frames = false, was_woken = false;
  transport::pacer::SendPacer pacer_{8'000'000, 60, Instant{}};
};

// What the session holds: the scripted peer outlives it, so a test can look at a peer the
// session already dropped.
class PeerProxy final : public Peer {
 public:
  explicit PeerProxy(std::shared_ptr<ScriptedPeer> p) : p_(std::move(p)) {}
  common::Status<transport::rtc::Error> poll(Instant now, Duration w, std::vector<PeerEvent>& e) override { return p_->poll(now, w, e); }
  common::Result<std::string, transport::rtc::Error> accept_offer(std::string_view sdp) override { return p_->accept_offer(sdp); }
  common::Status<transport::rtc::Error> add_remote_candidate(std::string_view l) override { return p_->add_remote_candidate(l); }
  std::optional<std::string> remote_dtls_fingerprint() const override { return p_->remote_dtls_fingerprint(); }
  std::string local_dtls_fingerprint() const override { return p_->local_dtls_fingerprint(); }
  void write_channel(Channel c, bool b, std::span<const std::uint8_t> bytes) override { p_->write_channel(c, b, bytes); }
  bool connected() const override { return p_->connected(); }
  bool woken() const override { return p_->woken(); }
  bool video_started() const override { return p_->video_started(); }
  bool wants_key_frame() const override { return p_->wants_key_frame(); }
  std::uint64_t frames_sent() const override { return p_->frames_sent(); }
  std::optional<std::uint32_t> last_rtp_timestamp() const override { return p_->last_rtp_timestamp(); }
  std::uint64_t send_rate() const override { return p_->send_rate(); }
  std::uint64_t channel_queued() const override { return p_->channel_queued(); }
  transport::pacer::SendPacer& pacer() override { return p_->pacer(); }
  void set_audio_feed(std::unique_ptr<transport::rtc::AudioFeed> f) override { p_->set_audio_feed(std::move(f)); }
  void close() override { p_->close(); }
  common::Status<transport::rtc::Error> send(const transport::VideoFrame& f) override { return p_->send(f); }

 private:
  std::shared_ptr<ScriptedPeer> p_;
};

class ScriptedBinder final : public PeerBinder {
 public:
  common::Result<std::unique_ptr<Peer>, transport::rtc::Error> bind(PeerConfig config) override {
    if (fail) return common::err(transport::rtc::Error{"no socket", transport::rtc::ErrorKind::Socket});
    auto p = std::make_shared<ScriptedPeer>(std::move(config), static_cast<char>('A' + bound.size()));
    p->clock = clock;
    owned.push_back(p);
    bound.push_back(p.get());
    return std::unique_ptr<Peer>(std::make_unique<PeerProxy>(p));
  }
  std::vector<std::shared_ptr<ScriptedPeer>> owned;
  std::optional<transport::Addr> local_toward(const transport::Addr& remote) override {
    asked.push_back(remote);
    return toward;
  }
  std::vector<ScriptedPeer*> bound;
  std::vector<transport::Addr> asked;
  std::optional<transport::Addr> toward;
  ScriptedClock* clock = nullptr;
  bool fail = false;
};

class RecordedService final : public ServiceOut {
 public:
  common::Status<std::string> emit(const ipc::Event& e) override {
    lines.push_back(ipc::serialize(e));
    return common::ok;
  }
  std::vector<common::json::Value> of(std::string_view type) const {
    std::vector<common::json::Value> out;
    for (const auto& l : lines) {
      auto v = common::json::parse(l);
      if (v && v->get("type")->as_string() == type) out.push_back(std::move(*v));
    }
    return out;
  }
  std::vector<std::string> lines;
};

class ScriptedRedialer final : public Redialer {
 public:
  common::Status<std::string> start(std::string, std::string, std::string, bundle::Secret token,
                                    common::queue::Sender<RedialResult> result) override {
    tokens.push_back(std::string(token.view()));
    pending.push_back(std::move(result));
    return common::ok;
  }
  std::vector<std::string> tokens;
  std::vector<common::queue::Sender<RedialResult>> pending;
};

class RecordedInput final : public InputRoute {
 public:
  InputVerdict accept(const viewers::roster::Roster& roster, std::string_view viewer,
                      const kavro::signal::messages::channel::Input&, Instant) override {
    InputVerdict v;
    if (!roster.control_granted(viewer))
      v.refusal = "input";
    else
      v.events = true, accepted.emplace_back(viewer);
    return v;
  }
  void release(std::string_view viewer) override { released.emplace_back(viewer); }
  void release_all() override { released.emplace_back("*"); }
  bool holds(std::string_view) const override { return false; }
  std::vector<viewers::roster::Presence> due_presence(Instant) override { return {}; }
  bool set_display(const capture::Rect& r) override {
    displays.push_back(r);
    return true;
  }
  std::uint64_t dropped() const override { return 0; }
  std::uint64_t refused() const override { return 0; }
  std::vector<std::string> accepted, released;
  std::vector<capture::Rect> displays;
};

// A feature whose traffic the test scripts and reads: what it is told, what it queues.
class ScriptedFeature final : public Feature {
 public:
  struct Message {
    Channel channel;
    bool has_control;
    std::string text;
  };
  std::string name() const override { return "scripted"; }
  common::Status<std::string> start(SessionHandle&) override { return common::ok; }
  void stop() override {}
  common::Status<std::string> on_message(Channel channel, bool has_control, std::span<const std::uint8_t> bytes) override {
    messages.push_back({channel, has_control, std::string(bytes.begin(), bytes.end())});
    return common::ok;
  }
  void poll(Instant, Outbox& outbox) override {
    ++polls;
    for (auto& [c, text] : std::exchange(to_send, {})) (void)outbox.send(c, std::move(text));
    for (auto& r : std::exchange(to_request, {})) (void)outbox.request(std::move(r));
  }
  void on_sas_result(bool ok) override { sas_results.push_back(ok); }
  void status(FeatureStatus& s) override { s.displays = displays_state; }
  std::vector<DisplayInfo> hello_displays() override { return displays; }

  std::vector<Message> messages;
  std::vector<std::pair<Channel, std::string>> to_send;
  std::vector<FeatureRequest> to_request;
  std::vector<bool> sas_results;
  std::vector<DisplayInfo> displays;
  std::optional<ipc::DisplayState> displays_state;
  int polls = 0;
};

// One session over the scripted ports, built from the fixture bundle. With `peers` the viewers
// get real peers from it instead of scripted ones, bound on loopback; `features` make the
// session's features frame (none by default).
struct Session {
  // What start-up found the H.264 encoder to send (Main, level 4.0).
  static constexpr const char* kH264Stream = "4d4028";

  // `route` replaces the recorded input (a real input route, say).
  explicit Session(std::uint32_t budget = 2, fixture::Value bundle_json = fixture::bundle_value(fixture::Signer()),
                   PeerBinder* peers = nullptr, std::vector<std::unique_ptr<Feature>> features = {},
                   InputRoute* route = nullptr, bool room_socket = false) {
    auto b = bundle::Bundle::parse(common::json::write(bundle_json), bundle::kAgentVersion, bundle::kProtocolVersion);
    if (!b) throw std::runtime_error("fixture bundle refused");
    bundle = std::move(*b);
    auto [cap_tx, cap_rx] = common::queue::bounded<ToCapture>(kToCaptureCapacity);
    auto [res_tx, res_rx] = common::queue::bounded<ToResolver>(kToResolverCapacity);
    auto [work_tx, work_rx] = common::queue::bounded<FromWorker>(kFromWorkerCapacity);
    auto [svc_tx, svc_rx] = common::queue::bounded<FromService>(8);
    auto [fres_tx, fres_rx] = common::queue::bounded<FromResolver>(kFromResolverCapacity);
    auto [stun_tx, stun_rx] = common::queue::one_slot<transport::Addr>();
    auto [relay_tx, relay_rx] = common::queue::one_slot<transport::turn::TurnServer>();
    to_capture = std::move(cap_rx);
    to_resolver = std::move(res_rx);
    from_worker = std::move(work_tx);
    from_service = std::move(svc_tx);
    from_resolver = std::move(fres_tx);
    stun = std::move(stun_tx);
    relay = std::move(relay_tx);

    LiveSetup s = LiveSetup::from_bundle(bundle);
    s.start = clock.now();
    s.clock = SessionClock::at_start(bundle.now, bundle.streamer_epoch, s.start, s.start);
    s.encoder_budget = budget;
    s.codec_caps = {{encode::Codec::H265, 4096, 2304}, {encode::Codec::H264, 4096, 2304}};
    s.source_width = 1920;
    s.source_height = 1080;
    s.default_bind = *transport::Addr::parse_ip(peers ? "127.0.0.1" : "192.0.2.10", 0);
    s.h264_profile_level_id = kH264Stream;
    s.frame_drops = drops;
    s.interfaces_changed = [this] { return std::exchange(interfaces_changed, false); };
    s.default_bind_now = [this, fixed = s.default_bind] {
      return machine ? machine() : machine_address ? *machine_address : fixed;
    };

    binder.clock = &clock;
    auto room_ptr = std::make_unique<ScriptedRoom>();
    if (room_socket) room_ptr->use_socket();
    room = room_ptr.get();
    LivePorts p;
    p.room = std::move(room_ptr);
    p.clock = &clock;
    p.binder = peers ? peers : &binder;
    p.service = &service;
    p.redialer = &redialer;
    p.input = route ? route : &input;
    p.to_capture = std::move(cap_tx);
    p.to_resolver = std::move(res_tx);
    p.from_worker = std::move(work_rx);
    p.from_service = std::move(svc_rx);
    p.from_resolver = std::move(fres_rx);
    p.stun = std::move(stun_rx);
    p.relay = std::move(relay_rx);
    auto c = client::SignalClient::from_bundle(bundle, clock.clock);
    if (!c) throw std::runtime_error("room client refused the bundle");
    live = std::make_unique<Live>(std::move(s), std::move(p), std::move(*c), std::move(features));
    live->announce();
  }

  // Runs passes until `ok` holds or `limit` passes went by; the end if the session ended.
  std::optional<End> run(int passes = 1) {
    for (int i = 0; i < passes; ++i)
      if (auto e = live->step()) return ended = e;
    return std::nullopt;
  }
  std::optional<End> run_for(Duration d) {
    const Instant until = clock.now() + d;
    while (clock.now() < until)
      if (auto e = live->step()) return ended = e;
    return std::nullopt;
  }

  void join(const std::string& id, bool ctl = true) {
    room->text(R"({"type":"viewer-join","viewer":")" + id + R"(","sid":"sess-1","ctl":)" + (ctl ? "true" : "false") + "}");
  }
  static std::string offer_sdp(const std::string& codecs = "H264", const std::string& candidates = "") {
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 " + codecs +
           "/90000\r\na=fingerprint:" + fingerprint('F') + "\r\n" + candidates;
  }
  void offer(const std::string& id, const std::string& sdp = offer_sdp()) {
    std::string body = R"({"type":"offer","from":")" + id + R"(","fromRole":"viewer","sdp":)";
    common::json::write_string(body, sdp);
    room->text(body + "}");
  }
  void bye(const std::string& id) { room->text(R"({"type":"bye","from":")" + id + R"(","fromRole":"viewer"})"); }

  // Join, offer and connect a viewer; its peer.
  ScriptedPeer& connect(const std::string& id, const std::string& codecs = "H264") {
    join(id);
    run();
    offer(id, offer_sdp(codecs));
    run();
    ScriptedPeer& p = *binder.bound.back();
    p.is_connected = true;
    p.remote_fp = fingerprint('F');
    p.events.push_back(transport::rtc::peer_event::Connected{});
    p.events.push_back(transport::rtc::peer_event::ChannelOpen{Channel::KavroControl});
    run();
    return p;
  }

  std::vector<ToCapture> capture_commands() {
    std::vector<ToCapture> out;
    while (auto c = to_capture.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  void frame(encode::Codec codec, std::uint64_t seq, bool key, std::size_t size = 1000) {
    auto f = std::make_unique<encode::EncodedFrame>();
    f->data.assign(size, 0);
    f->seq = seq;
    f->key = key;
    f->codec = codec;
    f->width = 1920;
    f->height = 1080;
    f->capture_ts = clock.now().ns;
    f->output_ts = clock.now().ns;
    (void)from_worker.try_send(FromWorker{from_worker::Frame{std::move(f)}});
  }

  bundle::Bundle bundle;
  ScriptedClock clock;
  ScriptedBinder binder;
  RecordedService service;
  ScriptedRedialer redialer;
  RecordedInput input;
  ScriptedRoom* room = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool interfaces_changed = false;
  std::optional<transport::Addr> machine_address;  // the default bind address now (nothing: the start-up one)
  std::function<transport::Addr()> machine;        // asks for it instead (default_bind_address, say)
  common::queue::Receiver<ToCapture> to_capture;
  common::queue::Receiver<ToResolver> to_resolver;
  common::queue::Sender<FromWorker> from_worker;
  common::queue::Sender<FromService> from_service;
  common::queue::Sender<FromResolver> from_resolver;
  common::queue::Sender<transport::Addr> stun;
  common::queue::Sender<transport::turn::TurnServer> relay;
  std::unique_ptr<Live> live;
  std::optional<End> ended;
};

}  // namespace session::host::testing
