// The whole state of one running session and its loop. One pass of the loop is the only
// code that waits or reads the clock; every handler takes `now` and acts on what it owns.
// The outside is reached through the ports of ports.h and the worker queues of queues.h,
// so a whole session can be stepped in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/bundle.h"
#include "common/fd.h"
#include "model/feature.h"
#include "session/host/denial_reports.h"
#include "session/host/ports.h"
#include "session/host/queues.h"
#include "session/host/session_clock.h"
#include "session/host/shown_id.h"
#include "session/stdin_thread.h"
#include "session/host/tiers.h"
#include "session/host/viewer.h"
#include "model/outcome.h"
#include "signal/client.h"
#include "signal/messages/control.h"
#include "transport/uplink.h"
#include "viewers/lease.h"
#include "viewers/roster.h"

namespace session::host {

// How the session ended: the outcome (exit code) and the "exiting" reason.
struct End {
  Outcome outcome = Outcome::Ended;
  ipc::ExitReason reason = ipc::ExitReason::Kill;
  friend bool operator==(const End&, const End&) = default;
};

// Everything the loop is built from.
struct LiveSetup {
  // The fields below that come from the bundle, filled in; start-up adds the rest.
  static LiveSetup from_bundle(const bundle::Bundle& b) {
    LiveSetup s;
    s.sid = b.sid;
    s.streamer_epoch = b.streamer_epoch;
    s.indicator = b.indicator;
    s.ctl = b.ctl;
    s.signal_url = b.signal_url;
    s.site = b.site;
    s.machine = b.machine;
    s.bundle_now = b.now;
    s.lease_seconds = b.enablement.lease_seconds;
    s.session_cap_seconds = b.enablement.session_cap_seconds;
    return s;
  }

  // From the bundle.
  std::string sid;
  std::int64_t streamer_epoch = 0;
  bundle::Indicator indicator = bundle::Indicator::None;
  bool ctl = false;
  std::string signal_url, site, machine;
  std::int64_t bundle_now = 0;
  std::uint64_t lease_seconds = 0;
  std::uint64_t session_cap_seconds = 0;
  // From start-up.
  Instant start{};
  SessionClock clock;
  std::uint32_t encoder_budget = 1;
  std::vector<encode::CodecCaps> codec_caps;
  std::uint32_t source_width = 0, source_height = 0;
  transport::Addr default_bind;
  // The machine's default bind address as it is now, asked for each new peer (nothing: the
  // one above). Networks change under a running session; an address found once goes stale.
  std::function<transport::Addr()> default_bind_now;
  // The H.264 stream's "profile-level-id" (h264_profile_level_id); empty: not known.
  std::string h264_profile_level_id;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Reads and clears the interface watcher's flag (nothing: no watcher).
  std::function<bool()> interfaces_changed;
  // A fresh audio subscription for a new peer (nothing: no audio).
  std::function<std::unique_ptr<transport::rtc::AudioFeed>()> audio;
};

struct LivePorts {
  std::unique_ptr<RoomLink> room;
  LoopClock* clock = nullptr;
  PeerBinder* binder = nullptr;
  ServiceOut* service = nullptr;
  Redialer* redialer = nullptr;
  InputRoute* input = nullptr;
  common::queue::Sender<ToCapture> to_capture;
  common::queue::Sender<ToResolver> to_resolver;
  common::queue::Receiver<FromWorker> from_worker;
  common::queue::Receiver<FromService> from_service;
  common::queue::Receiver<FromResolver> from_resolver;
  common::queue::Receiver<transport::Addr> stun;
  common::queue::Receiver<transport::turn::TurnServer> relay;
};

class Live {
 public:
  Live(LiveSetup setup, LivePorts ports, kavro::signal::client::SignalClient client,
       std::vector<std::unique_ptr<Feature>> features);
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // Runs passes until the session ends.
  End serve();
  // One pass; the end when the session ended in it.
  std::optional<End> step();

  // Read-outs for the session's tests and its status.
  const std::vector<std::unique_ptr<Viewer>>& viewers() const { return viewers_; }
  const tiers::TierPlan& plan() const { return plan_; }
  const std::vector<TierEncode>& tier_list() const { return tier_list_; }
  const viewers::roster::Roster& roster() const { return roster_; }
  const kavro::signal::client::SignalClient& client() const { return client_; }
  const DenialReports& denial_reports() const { return reports_; }
  bool capture_running() const { return capture_running_; }
  std::optional<Instant> idle_since() const { return idle_since_; }
  std::vector<std::unique_ptr<Feature>>& features() { return features_; }

  // The session-wide host-ready without an addressee, sent once the loop is built.
  void announce();

 private:
  using Effects = kavro::signal::client::Effects;

  Instant now() const { return ports_.clock->now(); }
  Viewer* find(std::string_view id);
  std::size_t live_peers() const;

  // Room and admission (live_room.cpp).
  std::optional<End> take_service_lines();
  void take_redial();
  std::optional<End> pump_room();
  std::optional<End> check_room_lost();
  std::optional<End> apply(Effects effects);
  void admit(const std::string& id);
  void on_offer(const std::string& id, const std::string& sdp);
  bool bind_peer(Viewer& v, const std::string& sdp);
  void on_viewer_gone(const std::string& id, ipc::LeftReason reason);
  void on_denial(const kavro::signal::admission::Denial& denial);
  // The counts of refusals of ids that never joined: one event per reason (the service's
  // record has no member for a count) and one line with the count.
  void report_counted(const std::vector<DenialReports::Tally>& tallies, Duration over);
  std::optional<End> end_viewer(const std::string& id, ipc::LeftReason reason);
  End teardown(End end, ipc::LeftReason leave);
  void send(const kavro::signal::messages::Message& m);
  void emit(const ipc::Event& e);
  void host_event(ipc::HostEventKind kind, std::optional<std::string> viewer, std::optional<std::string> reason);

  // Peers (live_peers.cpp).
  std::optional<End> poll_peers();
  std::optional<End> on_peer_event(const std::string& id, PeerEvent& event);
  std::optional<End> on_ice_state(Viewer& v, transport::rtc::IceLink state, bool relay);
  void tend_input();
  void release_held(const Viewer& v, std::string_view why);
  std::optional<End> on_ice_action(const std::string& id, const transport::ice_policy::IceAction& action);
  void take_candidates();
  std::optional<End> run_candidate_policy();

  // Data channels (live_channels.cpp).
  void on_channel_open(Viewer& v, Channel channel);
  std::optional<End> on_channel_data(const std::string& id, Channel channel, bool binary,
                                     std::vector<std::uint8_t>& bytes);
  void on_input(Viewer& v, std::string_view text);
  void relay_presence(const viewers::roster::Presence& presence);
  std::optional<End> on_control(const std::string& id, std::string_view text);
  void on_feedback(Viewer& v, std::string_view text);
  void write_control(Viewer& v, const kavro::signal::messages::channel::Control& record);
  void write_text(Viewer& v, Channel channel, const std::string& text);
  void publish_roster();
  void route_sas_result(const std::string& feature, bool ok);

  // Media routing, tiers and rates (live_media.cpp).
  std::optional<End> take_worker_items();
  void on_frame(std::unique_ptr<encode::EncodedFrame> frame);
  void request_idr(encode::Codec tier);
  void retier();
  void apply_bitrate(Viewer& v, std::uint32_t bitrate);
  void apply_ladder(Viewer& v);
  void fit_rates();
  std::vector<transport::governor::UplinkClaim> allocate_uplink() const;
  std::optional<End> pump_features();
  void statistics();

  LiveSetup setup_;
  LivePorts ports_;
  kavro::signal::client::SignalClient client_;
  std::vector<std::unique_ptr<Feature>> features_;
  Outbox outbox_;

  // Room.
  std::optional<common::queue::Receiver<RedialResult>> redial_;
  std::optional<Instant> signal_lost_;
  std::optional<Instant> token_asked_;

  // Viewers.
  std::vector<std::unique_ptr<Viewer>> viewers_;
  viewers::roster::Roster roster_;
  viewers::lease::LeaseLedger leases_;
  Denials denials_;
  // Refusals of ids that are no viewer of the session (a viewer's own are in its record).
  DenialReports reports_;
  std::optional<std::string> sas_asker_;
  std::optional<std::string> last_control_sender_;
  std::optional<std::pair<std::string, std::string>> pending_sas_;  // feature, viewer

  // Encoding.
  tiers::TierPlan plan_;
  tiers::TierKeyframes keyframes_;
  std::vector<TierEncode> tier_list_;
  std::optional<std::vector<TierEncode>> offered_;
  std::vector<encode::CodecCaps> codec_caps_;
  std::uint32_t source_width_, source_height_;
  std::uint32_t display_index_ = 0;
  std::uint32_t budget_;
  bool capture_running_ = true;
  std::optional<std::string> encoder_;
  std::optional<std::pair<encode::Codec, Instant>> deferred_key_;
  // The frame being routed, cut into packet payloads once for all the viewers of its tier.
  transport::rtc::rtp::FrameCut frame_cut_;

  // Readable once a queue the pass drains has an item (or lost its sender): the pass's wait
  // ends early, so a frame handed over leaves at once rather than after the peers' reads.
  std::shared_ptr<common::queue::Waker> waker_;
  // The waker and the room's socket in one descriptor for the pass's wait to watch: a pass
  // reads the room only when that wait ended on it, or the last read left something behind.
  common::Fd wake_set_;
  int room_fd_ = -1;      // the room's descriptor while it is in the wake set
  bool room_due_ = true;  // the room may have something to read
  Instant room_read_at_{};
  static constexpr Duration kRoomReadAtLeastEvery = std::chrono::milliseconds(100);
  int wake_fd() const;
  void watch_room();
  void unwatch_room();

  // Transport.
  std::optional<std::optional<transport::Addr>> stun_;  // outer: asked yet
  std::optional<std::optional<transport::turn::TurnServer>> relay_;
  transport::governor::UplinkBudget uplink_{100'000'000, 500'000};

  // Timers and the statistics window.
  Duration cap_;
  std::optional<Instant> idle_since_;
  Instant last_fit_, last_stats_, last_stats_log_, window_start_;
  std::uint64_t keyframes_forced_ = 0, keyframes_requested_ = 0, pacer_refusals_ = 0;
  Duration longest_pass_{0}, longest_write_{0};
  std::optional<std::uint64_t> governor_logged_;
  std::uint64_t refusals_logged_ = 0;
};

}  // namespace session::host
