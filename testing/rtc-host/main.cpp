// rtc-host: hosts one transport::rtc::RtcPeer behind a small loop shaped like the session
// loop, for interop tests against real viewers.
//
// stdin (JSON lines):  {"type":"offer","sdp":…}
//                      {"type":"candidate","candidate":…,"sdpMid":…,"sdpMLineIndex":…}
//                      {"type":"bye"}
// stdout (JSON lines): {"type":"answer","sdp":…}, {"type":"candidate",…} per local candidate,
//                      {"type":"event","event":<snake_case>,…}, {"type":"sent",…} after each video
//                      frame sent (the counts so far, as in stats), and {"type":"stats",…} at exit.
// Text records on "kavro-control" and "kavro-feedback" are sent back on the same channel;
// records on "kavro-input" become event lines. Right after the first offer, before any
// channel is open, the host queues one text record on "kavro-control" (kHello) and one
// binary record of the bytes 0..255 on "kavro-meta", which reach the viewer once the
// viewer opens those channels.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>

#include "common/base64.h"
#include "common/clock.h"
#include "common/json.h"
#include "media.h"
#include "transport/rtc/peer.h"
#include "transport/rtc/sdp.h"

namespace rtc = transport::rtc;
namespace json = common::json;
using kavro::signal::messages::channel::Channel;
using kavro::signal::messages::channel::label;

namespace {

constexpr std::string_view kHello = R"({"t":"hello-host","from":"rtc-host"})";

struct Options {
  std::string bind = "127.0.0.1";
  bool h264 = true;
  int width = 0, height = 0, fps = 30;
  bool audio = false;
  double seconds = 0;
};

void usage() {
  std::fprintf(stderr,
               "usage: rtc-host [--bind ADDR] [--codec h264|h265] [--video WxH@FPS] [--audio] [--seconds N]\n");
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--bind") {
      o.bind = value();
    } else if (a == "--codec") {
      std::string c = value();
      if (c != "h264" && c != "h265") usage();
      o.h264 = c == "h264";
    } else if (a == "--video") {
      if (std::sscanf(value().c_str(), "%dx%d@%d", &o.width, &o.height, &o.fps) != 3 || o.width < 16 ||
          o.height < 16 || o.fps < 1 || o.fps > 240)
        usage();
    } else if (a == "--audio") {
      o.audio = true;
    } else if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else {
      usage();
    }
  }
  return o;
}

void emit(const json::Value& v) {
  std::string line = json::write(v);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json::Value event(std::string_view name) {
  return json::Value::object().set("type", "event").set("event", std::string(name));
}

class QueueFeed final : public rtc::AudioFeed {
 public:
  explicit QueueFeed(std::deque<rtc::AudioPacket>* q) : q_(q) {}
  std::optional<rtc::AudioPacket> try_take() override {
    if (q_->empty()) return std::nullopt;
    auto p = std::move(q_->front());
    q_->pop_front();
    return p;
  }

 private:
  std::deque<rtc::AudioPacket>* q_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options opt = parse_args(argc, argv);
  auto bind_ip = transport::Addr::parse_ip(opt.bind, 0);
  if (!bind_ip) usage();
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);

  const common::clock::Clock& clock = common::clock::system();
  const auto start = clock.now();
  std::unique_ptr<rtc::RtcPeer> peer;
  std::string first_mid = "0";
  std::unique_ptr<rtc_host::VideoSource> video;
  std::unique_ptr<rtc_host::ToneSource> tone;
  std::deque<rtc::AudioPacket> audio_queue;
  std::uint64_t audio_ts = 0;
  std::optional<common::clock::Instant> next_frame, next_audio;
  bool want_key = true;
  std::uint64_t frame_seq = 0, keyframes_sent = 0;
  std::string in_buf;
  bool running = true;

  auto handle_line = [&](const std::string& line) {
    auto v = json::parse(line);
    if (!v.ok() || !v->is_object() || !v->get("type") || !v->get("type")->is_string()) {
      emit(json::Value::object().set("type", "error").set("message", "unreadable line"));
      return;
    }
    const std::string& type = v->get("type")->as_string();
    if (type == "bye") {
      running = false;
    } else if (type == "offer") {
      const json::Value* sdp = v->get("sdp");
      if (!sdp || !sdp->is_string()) return;
      if (auto parsed = rtc::sdp::parse_offer(sdp->as_string()); parsed.ok() && !parsed->bundle.empty())
        first_mid = parsed->bundle.front();
      if (!peer) {
        auto p = rtc::RtcPeer::bind({.local = *bind_ip, .bitrate = 8'000'000, .h264 = opt.h264});
        if (!p.ok()) {
          emit(json::Value::object().set("type", "error").set("message", p.error().message));
          return;
        }
        peer = std::move(p.value());
        peer->set_audio_feed(std::make_unique<QueueFeed>(&audio_queue));
        peer->write_channel(Channel::KavroControl, false,
                            std::span(reinterpret_cast<const std::uint8_t*>(kHello.data()), kHello.size()));
        std::vector<std::uint8_t> meta(256);
        for (std::size_t i = 0; i < meta.size(); ++i) meta[i] = std::uint8_t(i);
        peer->write_channel(Channel::KavroMeta, true, meta);
      }
      auto answer = peer->accept_offer(sdp->as_string());
      if (!answer.ok()) {
        emit(json::Value::object().set("type", "error").set("message", answer.error().message));
        return;
      }
      emit(json::Value::object().set("type", "answer").set("sdp", *answer));
    } else if (type == "candidate" && peer) {
      const json::Value* c = v->get("candidate");
      if (!c || !c->is_string() || c->as_string().empty()) return;
      if (auto s = peer->add_remote_candidate(c->as_string()); !s.ok())
        emit(json::Value::object().set("type", "error").set("message", s.error().message));
    }
  };

  auto report = [&](rtc::PeerEvent& e) {
    auto name = rtc::event_name(e);
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, rtc::peer_event::LocalCandidate>) {
            emit(json::Value::object()
                     .set("type", "candidate")
                     .set("candidate", ev.line)
                     .set("sdpMid", first_mid)
                     .set("sdpMLineIndex", 0));
          } else if constexpr (std::is_same_v<T, rtc::peer_event::IceState>) {
            const char* words[] = {"up", "path_changed", "down"};
            emit(event(name).set("state", words[static_cast<std::size_t>(ev.state)]).set("relay", ev.relay));
          } else if constexpr (std::is_same_v<T, rtc::peer_event::ChannelOpen> ||
                               std::is_same_v<T, rtc::peer_event::ChannelClosed>) {
            emit(event(name).set("channel", std::string(label(ev.channel))));
          } else if constexpr (std::is_same_v<T, rtc::peer_event::ChannelData>) {
            if (!ev.binary && (ev.channel == Channel::KavroControl || ev.channel == Channel::KavroFeedback)) {
              peer->write_channel(ev.channel, false, ev.data);
              return;
            }
            std::string data = ev.binary ? common::base64::encode_std(ev.data)
                                         : std::string(ev.data.begin(), ev.data.end());
            emit(event(name).set("channel", std::string(label(ev.channel))).set("binary", ev.binary).set("data", data));
          } else if constexpr (std::is_same_v<T, rtc::peer_event::UnknownChannel>) {
            emit(event(name).set("label", ev.label));
          } else if constexpr (std::is_same_v<T, rtc::peer_event::FrameRefused>) {
            emit(event(name).set("frameId", ev.frame_id).set("bytes", ev.bytes));
          } else if constexpr (std::is_same_v<T, rtc::peer_event::ChannelBackpressure>) {
            emit(event(name).set("channel", std::string(label(ev.channel))).set("queued", ev.queued));
          } else if constexpr (std::is_same_v<T, rtc::peer_event::ChannelOverflow>) {
            emit(event(name).set("channel", std::string(label(ev.channel))).set("dropped", ev.dropped));
          } else if constexpr (std::is_same_v<T, rtc::peer_event::DatagramDropped>) {
            emit(event(name).set("count", ev.count).set("reason", ev.reason));
          } else {
            if constexpr (std::is_same_v<T, rtc::peer_event::KeyframeRequested>) want_key = true;
            emit(event(name));
          }
        },
        e);
  };

  auto sent_so_far = [&](const char* type) {
    return json::Value::object()
        .set("type", type)
        .set("framesSent", peer->frames_sent())
        .set("keyframesSent", keyframes_sent)
        .set("audioPacketsSent", peer->counters().audio_packets_sent);
  };

  std::vector<rtc::PeerEvent> events;
  while (running) {
    const auto now = clock.now();
    if (opt.seconds > 0 && now - start >= std::chrono::duration_cast<common::clock::Duration>(
                                               std::chrono::duration<double>(opt.seconds)))
      break;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(0, chunk, sizeof chunk)) > 0) in_buf.append(chunk, std::size_t(n));
    if (n == 0) running = false;  // stdin closed
    for (std::size_t nl; (nl = in_buf.find('\n')) != std::string::npos;) {
      std::string line = in_buf.substr(0, nl);
      in_buf.erase(0, nl + 1);
      if (!line.empty()) handle_line(line);
    }
    if (!peer) {
      ::usleep(2000);
      continue;
    }
    events.clear();
    if (auto s = peer->poll(now, std::chrono::milliseconds(2), events); !s.ok()) {
      emit(json::Value::object().set("type", "error").set("message", s.error().message));
      break;
    }
    for (auto& e : events) report(e);
    if (peer->connection_state() == transport::rtc::ConnectionState::Closed) break;
    if (peer->connection_state() != transport::rtc::ConnectionState::Connected) continue;

    const auto t = clock.now();
    if (opt.width > 0) {
      if (!video) video = rtc_host::VideoSource::create(opt.h264, opt.width, opt.height, opt.fps);
      if (!next_frame) next_frame = t;
      if (t >= *next_frame) {
        *next_frame = *next_frame + std::chrono::nanoseconds(1'000'000'000 / opt.fps);
        bool force = want_key || peer->key_frame_wanted() || !peer->key_frame_sent();
        bool is_key = false;
        auto au = video->next(force, is_key);
        if (!au.empty() && (is_key || (peer->key_frame_sent() && !peer->key_frame_wanted()))) {
          transport::VideoFrame f{au, frame_seq++, t.ns, is_key};
          auto before = peer->frames_sent();
          if (auto s = peer->send(f); !s.ok())
            emit(json::Value::object().set("type", "error").set("message", s.error().message));
          if (peer->frames_sent() > before) {
            if (is_key) {
              ++keyframes_sent;
              want_key = false;
            }
            emit(sent_so_far("sent"));
          }
        }
      }
    }
    if (opt.audio) {
      if (!tone) tone = std::make_unique<rtc_host::ToneSource>();
      if (!next_audio) next_audio = t;
      while (t >= *next_audio) {
        *next_audio = *next_audio + std::chrono::milliseconds(10);
        rtc::AudioPacket p{tone->next(), audio_ts};
        audio_ts += 480;
        if (audio_queue.size() < 50) audio_queue.push_back(std::move(p));
      }
    }
  }
  json::Value stats = json::Value::object().set("type", "stats");
  if (peer) {
    stats = sent_so_far("stats");
    stats.set("keyframeRequests", peer->counters().keyframe_requests)
        .set("recordsWritten", peer->out_queue().written)
        .set("recordsTooLarge", peer->out_queue().dropped_too_large);
  }
  emit(stats);
  return 0;
}
