// How the session loop reaches the outside: the room connection, each viewer's peer and
// what binds it, the management service's event stream, the re-dial, the input thread and
// the clock. The program plugs in the real sides (real.h); the session tests plug in
// scripted ones and step whole sessions in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/bundle_secret.h"
#include "model/display_geometry.h"
#include "common/clock.h"
#include "common/queue.h"
#include "common/result.h"
#include "encode/encoder.h"
#include "session/ipc.h"
#include "signal/messages/input.h"
#include "signal/transport.h"
#include "transport/pacer.h"
#include "transport/addr.h"
#include "transport/rtc/peer.h"
#include "transport/turn/server.h"
#include "viewers/roster.h"

namespace session::host {

using common::clock::Duration;
using common::clock::Instant;
using Channel = kavro::signal::messages::channel::Channel;
using transport::rtc::PeerEvent;

// The room connection: polled without blocking, one message a poll.
class RoomLink : public kavro::signal::client::SignalTransport {
 public:
  virtual std::optional<kavro::signal::client::Incoming> poll() = 0;
  virtual bool ended() const = 0;
  // A descriptor that turns readable when the room has something (-1: none), and whether
  // polls find nothing until it does; without one, the room is polled every pass.
  virtual int fd() const { return -1; }
  virtual bool drained() const { return false; }
};

// One viewer's peer connection.
class Peer : public transport::VideoSink {
 public:
  // Timers, output and at most one socket read of up to `max_wait`.
  virtual common::Status<transport::rtc::Error> poll(Instant now, Duration max_wait, std::vector<PeerEvent>& events) = 0;
  virtual common::Result<std::string, transport::rtc::Error> accept_offer(std::string_view sdp) = 0;
  virtual common::Status<transport::rtc::Error> add_remote_candidate(std::string_view line) = 0;
  virtual std::optional<std::string> remote_dtls_fingerprint() const = 0;
  virtual std::string local_dtls_fingerprint() const = 0;
  virtual void write_channel(Channel channel, bool binary, std::span<const std::uint8_t> bytes) = 0;
  virtual bool connected() const = 0;
  // The last poll's read wait ended because the wake descriptor turned readable.
  virtual bool woken() const { return false; }
  // A key frame went out: later delta frames can be decoded.
  virtual bool video_started() const = 0;
  // The peer itself wants a key frame (the viewer asked, or a frame was refused).
  virtual bool wants_key_frame() const = 0;
  virtual std::uint64_t frames_sent() const = 0;
  virtual std::optional<std::uint32_t> last_rtp_timestamp() const = 0;
  virtual std::uint64_t send_rate() const = 0;       // measured, bit/s
  virtual std::uint64_t channel_queued() const = 0;  // bytes held for the data channels
  virtual transport::pacer::SendPacer& pacer() = 0;
  virtual void set_audio_feed(std::unique_ptr<transport::rtc::AudioFeed> feed) = 0;
  // The session is done with the peer; it is dropped next.
  virtual void close() = 0;
};

struct PeerConfig {
  transport::Addr local;
  std::optional<transport::Addr> stun;
  std::optional<transport::turn::TurnServer> relay;
  std::uint64_t clock_rate = 1'000'000'000;
  encode::Codec codec = encode::Codec::H264;
  std::uint32_t fps = 60;
  std::uint32_t bitrate = 0;
  // For an H.264 peer: the "profile-level-id" its answer names (empty: not known).
  std::string h264_profile_level_id;
  // Readable when the loop's queues or the room have work: the peer's read wait ends then
  // (-1: none).
  int wake_fd = -1;
  // The loop's clock: the instants the peer reads itself are on the loop's time line
  // (nullptr: the system's monotonic clock).
  const common::clock::Clock* clock = nullptr;
};

class PeerBinder {
 public:
  virtual ~PeerBinder() = default;
  virtual common::Result<std::unique_ptr<Peer>, transport::rtc::Error> bind(PeerConfig config) = 0;
  // The local address this machine would use toward `remote` (IPv4 only), if any.
  virtual std::optional<transport::Addr> local_toward(const transport::Addr& remote) = 0;
};

// The event lines to the management service.
class ServiceOut {
 public:
  virtual ~ServiceOut() = default;
  virtual common::Status<std::string> emit(const ipc::Event& event) = 0;
};

// The loop's clock: reads, and the 2 ms sleep of a pass without live peers.
class LoopClock : public common::clock::Clock {
 public:
  virtual void sleep(Duration d) = 0;
  // The sleep, cut short once `wake_fd` is readable (-1: the whole sleep); true when it was.
  virtual bool sleep_until_woken(Duration d, int wake_fd) {
    (void)wake_fd;
    sleep(d);
    return false;
  }
};

// A new room connection, or why the re-dial failed.
using RedialResult = std::variant<std::unique_ptr<RoomLink>, std::string>;

// Dials the room once, in the background, with a fresh host token.
class Redialer {
 public:
  virtual ~Redialer() = default;
  // The error text when the dial could not be started.
  virtual common::Status<std::string> start(std::string url, std::string site, std::string machine,
                                            bundle::Secret token, common::queue::Sender<RedialResult> result) = 0;
};

// What came of one input record besides its events.
struct InputVerdict {
  std::optional<std::string> refusal;                // reason of an "input_not_permitted" report
  std::optional<viewers::roster::Presence> presence;  // a "vpos" for the other viewers
  bool events = false;                                // events went toward the input thread
};

// Viewers' input: per-viewer input states, who may steer, and the input thread's queue.
class InputRoute {
 public:
  virtual ~InputRoute() = default;
  // Admitted events go to the input thread with a send that does not wait.
  virtual InputVerdict accept(const viewers::roster::Roster& roster, std::string_view viewer,
                              const kavro::signal::messages::channel::Input& record, Instant now) = 0;
  // Releases what the viewer holds; releases are never dropped, and never make the loop wait.
  virtual void release(std::string_view viewer) = 0;
  virtual void release_all() = 0;
  // Whether the viewer holds a key or a button down on the machine.
  virtual bool holds(std::string_view viewer) const = 0;
  // Pointer positions held back to keep each sender's "vpos" records to one a frame interval,
  // now due for the other viewers.
  virtual std::vector<viewers::roster::Presence> due_presence(Instant now) = 0;
  // The captured display moved: the injector's new target. False when the queue refused it.
  virtual bool set_display(const capture::Rect& rect) = 0;
  virtual std::uint64_t dropped() const = 0;  // input events dropped by viewers' budgets
  virtual std::uint64_t refused() const = 0;  // records refused for want of control
};

}  // namespace session::host
