// One viewer's peer connection: one UDP socket of its own, the WebRTC stack, the optional
// STUN probe and relay allocation, the send pacer, the out-queue of channel records and
// the audio feed. No thread: the session loop drives it with poll().
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/fd.h"
#include "common/result.h"
#include "transport/rtc/error.h"
#include "signal/messages/channel.h"
#include "transport/pacer.h"
#include "transport/addr.h"
#include "transport/rtc/send_batch.h"
#include "transport/rtc/stack.h"
#include "transport/stun/binding.h"
#include "transport/turn/alloc.h"
#include "transport/turn/server.h"

namespace transport {

// One encoded video frame as the session hands it to a peer (an Annex-B access unit).
struct VideoFrame {
  std::span<const std::uint8_t> data;
  std::uint64_t seq = 0;
  std::int64_t capture_ts = 0;
  bool key = false;
  // The frame cut into packet payloads once for every viewer of its tier (the sender
  // resets it for each frame); none: each peer cuts the frame for itself.
  rtc::rtp::FrameCut* cut = nullptr;
};

// What the session hands encoded frames to.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual common::Status<rtc::Error> send(const VideoFrame& frame) = 0;
};

}  // namespace transport

namespace transport::rtc {

using ChannelKind = kavro::signal::messages::channel::Channel;

// One Opus packet with its media time in 48 kHz ticks.
struct AudioPacket {
  std::vector<std::uint8_t> data;
  std::uint64_t ts = 0;
};

// The receiving end of this viewer's audio packet queue; never waits.
class AudioFeed {
 public:
  virtual ~AudioFeed() = default;
  virtual std::optional<AudioPacket> try_take() = 0;
};

// The connection as the session sees it: it comes up once and closes once.
enum class ConnectionState : std::uint8_t { New = 0, Connected = 1, Closed = 2 };
// What an IceState event reports; the numbers are the event's state values.
enum class IceLink : std::uint8_t { Up = 0, PathChanged = 1, Down = 2 };

namespace peer_event {
struct Connected {};
struct Closed {};
struct OnThisMachine {};
struct LocalCandidate {
  std::string line;
};
struct IceState {
  IceLink state;
  bool relay;  // meaningless for Down
};
struct KeyframeRequested {};
struct ChannelOpen {
  ChannelKind channel;
};
struct ChannelClosed {
  ChannelKind channel;
};
struct ChannelData {
  ChannelKind channel;
  bool binary;
  std::vector<std::uint8_t> data;
};
struct UnknownChannel {
  std::string label;
};
struct FrameRefused {
  std::uint64_t frame_id;
  std::uint64_t bytes;
};
struct ChannelBackpressure {
  ChannelKind channel;
  std::uint64_t queued;
};
struct ChannelOverflow {
  ChannelKind channel;
  std::uint64_t dropped;
};
struct DatagramDropped {
  std::uint64_t count;
  std::string reason;
};
// The ICE checks failed before the connection ever came up (no pair within the agent's
// bound after the offer): the viewer cannot be reached, whatever its offer claimed.
struct NeverConnected {};
}  // namespace peer_event

using PeerEvent =
    std::variant<peer_event::Connected, peer_event::Closed, peer_event::OnThisMachine, peer_event::LocalCandidate,
                 peer_event::IceState, peer_event::KeyframeRequested, peer_event::ChannelOpen,
                 peer_event::ChannelClosed, peer_event::ChannelData, peer_event::UnknownChannel,
                 peer_event::FrameRefused, peer_event::ChannelBackpressure, peer_event::ChannelOverflow,
                 peer_event::DatagramDropped, peer_event::NeverConnected>;

// RTP time on a 90 kHz clock of a frame captured at `capture_ts`, the first admitted frame
// having been captured at `base`, both in ticks of `clock` per second (at least 1): 0 for
// frames captured before the base, truncated, wrapping at 32 bits.
std::uint32_t rtp_time_90k(std::int64_t capture_ts, std::int64_t base, std::uint64_t clock);
// Event names in snake_case, for logs and the test host.
std::string_view event_name(const PeerEvent& e);

struct Outbound {
  std::vector<std::uint8_t> bytes;
  bool binary = false;
  ChannelKind channel;
};

struct OutQueue {
  static constexpr std::uint64_t kLimit = 65536;
  std::deque<Outbound> records;
  std::uint64_t total = 0;
  std::uint64_t written = 0;
  std::uint64_t backpressure_stops = 0;
  std::uint64_t dropped_overflow = 0;
  std::uint64_t dropped_closed = 0;
  std::uint64_t dropped_too_large = 0;  // refused for good by the stack (size)
};

struct PeerCounters {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t sends_refused = 0;
  std::uint64_t datagrams_dropped = 0;
  std::uint64_t datagrams_too_long = 0;  // longer than the receive buffer (also in datagrams_dropped)
  std::uint64_t unknown_channels = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t audio_packets_sent = 0;
  std::uint64_t reads_woken = 0;  // read waits the wake descriptor ended
};

// How the read wait of poll sleeps. The kernel's nanosecond wait (epoll_pwait2) came with
// Linux 5.11; on an older kernel that call fails at once, and so it does under a system-call
// filter that refuses it (some container runtimes answer EPERM). Then the wait falls back to
// epoll_wait, whose milliseconds are rounded up: a wait is never cut short of its time-out.
enum class ReadWait : std::uint8_t { Nanoseconds, Milliseconds };

// What this process may use, asked afresh: any failure of the nanosecond call means the
// fallback.
ReadWait probe_read_wait();
// The one choice for the process: probed the first time a peer is bound, then kept.
ReadWait read_wait();
// Test switch: peers bound from now on wait the given way (nullopt: the kernel's choice).
void force_read_wait_for_tests(std::optional<ReadWait> way);

class RtcPeer final : public VideoSink {
 public:
  // Everything a peer is made from.
  struct Config {
    Addr local{};  // the address its socket binds (port 0: any)
    std::optional<Addr> stun_server{};
    std::optional<turn::TurnServer> turn_server{};  // wiped once the relay client holds it
    std::uint64_t timestamp_clock = 1'000'000'000;  // ticks per second of the frames' time stamps
    std::uint32_t fps = 60;
    std::uint32_t bitrate = 0;  // bit/s
    bool h264 = true;
    StackConfig stack{};
    const common::clock::Clock* clock = &common::clock::system();
    // A descriptor whose turning readable ends the read wait of poll (the owner's queues
    // have work); the peer never reads it. -1: none.
    int wake_fd = -1;
  };

  static common::Result<std::unique_ptr<RtcPeer>, Error> bind(Config config);
  ~RtcPeer() override;
  RtcPeer(const RtcPeer&) = delete;
  RtcPeer& operator=(const RtcPeer&) = delete;

  common::Status<Error> poll(common::clock::Instant now, common::clock::Duration max_wait,
                                   std::vector<PeerEvent>& events);

  common::Result<std::string, Error> accept_offer(std::string_view offer);
  common::Status<Error> add_remote_candidate(std::string_view line);
  std::optional<std::string> remote_dtls_fingerprint() const;
  const std::string& local_dtls_fingerprint() const { return stack_->local_fingerprint(); }

  void write_channel(ChannelKind kind, bool binary, std::span<const std::uint8_t> bytes);
  common::Status<Error> send(const VideoFrame& frame) override;
  void set_audio_feed(std::unique_ptr<AudioFeed> feed) { audio_feed_ = std::move(feed); }

  // Fields the session reads.
  ConnectionState connection_state() const { return state_; }
  std::uint64_t frames_sent() const { return frames_sent_; }
  bool key_frame_sent() const { return key_frame_sent_; }
  bool key_frame_wanted() const { return key_frame_wanted_; }
  std::optional<std::uint32_t> last_rtp_timestamp() const { return last_rtp_; }
  pacer::SendPacer& pacer() { return pacer_; }
  const PeerCounters& counters() const { return counters_; }
  // The last poll's read wait ended on the wake descriptor.
  bool woken() const { return woken_; }
  const OutQueue& out_queue() const { return out_; }
  const Addr& local_addr() const { return local_; }
  std::uint64_t accepted_offers() const { return accepted_offers_; }
  const std::optional<Addr>& relayed_addr() const { return relayed_; }
  const std::vector<Addr>& viewer_relay_addresses() const { return viewer_relays_; }
  bool has_stun_probe() const { return probe_.has_value(); }
  bool has_relay_allocation() const { return relay_.has_value(); }

 private:
  RtcPeer() = default;

  common::Status<Error> drain(common::clock::Instant now, std::vector<PeerEvent>& events);
  void on_stack_event(StackEvent&& e, std::vector<PeerEvent>& events);
  // A datagram the stack wants sent joins the batch; flush_batch sends the batch and does
  // what follows each send (wire accounting, the selected path).
  struct Queued {
    Addr to, source, destination;
    std::size_t wire = 0;
    bool media = false;  // DTLS, RTP or RTCP rather than STUN
  };
  void datagram_path(common::clock::Instant now, Transmit&& t, std::vector<PeerEvent>& events);
  void flush_batch(common::clock::Instant now, std::vector<PeerEvent>& events);
  void after_send(common::clock::Instant now, const Queued& q, std::vector<PeerEvent>& events);
  void count_refused(const Addr& to, int error);
  bool send_datagram(const Addr& to, std::span<const std::uint8_t> bytes);
  void drop_datagram(std::string_view reason, std::vector<PeerEvent>& events);
  void flush_out_queue(std::vector<PeerEvent>& events);
  void feed_audio(common::clock::Instant now, std::vector<PeerEvent>& events, common::Status<Error>& status);
  bool is_relay_path(const Addr& src, const Addr& dst) const;
  bool is_server(const Addr& from) const;
  common::Status<Error> on_server_datagram(std::size_t len, const Addr& from, std::vector<PeerEvent>& events);
  common::Status<Error> add_local_candidate(const ice::Candidate& c);
  void remember_viewer_relay(const ice::Candidate& c);
  void on_relay_lost(const turn::alloc::Failure& failure);
  std::optional<std::uint8_t> resolve_pt(const std::string& mid, bool video) const;

  int fd_ = -1;
  int wake_fd_ = -1;
  common::Fd wait_set_;  // the socket and the wake descriptor, for the read wait
  Addr local_;
  std::unique_ptr<Stack> stack_;
  const common::clock::Clock* clock_ = nullptr;
  std::vector<std::uint8_t> recv_buf_;
  SendBatch batch_;
  std::vector<Queued> queued_;
  ConnectionState state_ = ConnectionState::New;
  std::optional<std::pair<Addr, Addr>> selected_;
  std::optional<Addr> relayed_;
  std::vector<Addr> viewer_relays_;
  std::optional<::transport::stun::Binding> probe_;
  std::optional<turn::alloc::Allocation> relay_;
  pacer::SendPacer pacer_{1, 1, common::clock::Instant{}};
  std::deque<PeerEvent> pending_;
  std::uint64_t timestamp_clock_ = 1;
  std::uint64_t accepted_offers_ = 0;
  PeerCounters counters_;
  bool h264_ = true;
  ReadWait read_wait_ = ReadWait::Nanoseconds;
  bool relay_candidate_gathered_ = false;
  bool last_down_ = false;
  bool woken_ = false;

  // Channels.
  std::vector<std::pair<std::uint16_t, ChannelKind>> open_channels_;
  std::vector<ChannelKind> closed_kinds_;
  OutQueue out_;
  // Media.
  std::optional<std::string> video_mid_, audio_mid_;
  std::optional<std::uint8_t> video_pt_, audio_pt_;
  std::optional<std::int64_t> first_capture_ts_;
  std::optional<std::uint32_t> last_rtp_;
  bool key_frame_sent_ = false;
  bool key_frame_wanted_ = false;
  std::uint64_t frames_sent_ = 0;
  std::unique_ptr<AudioFeed> audio_feed_;
};

}  // namespace transport::rtc
