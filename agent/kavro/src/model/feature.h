// The session's features frame: the interface every feature implements, the outbox a
// feature queues channel records and session requests into, and the status members a
// feature fills. The session loop owns the frame and runs it on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/display_geometry.h"
#include "common/clock.h"
#include "common/result.h"
#include "model/channel_kinds.h"
#include "model/ipc_words.h"

namespace session {

using Channel = kavro::signal::messages::channel::Channel;
using DisplayInfo = kavro::signal::messages::channel::DisplayInfo;

// Made by session start-up and handed to every feature's `start`; it outlives the session
// loop.
struct SessionHandle {
  std::string sid;
  std::uint32_t width = 0, height = 0;  // the captured source
  bool ctl = false;                     // the bundle's "ctl"
  std::string indicator = "none";       // the bundle's "indicator": "banner", "tray" or "none"
};

// What a feature asks of the session loop.
struct FeatureRequest {
  // Ctrl+alt+del for the viewer that last sent a "sas" control record; the answer comes
  // back through the asking feature's `on_sas_result`.
  struct Sas {
    bool operator==(const Sas&) const = default;
  };
  // The display the displays feature wants captured: its index in the list offered to
  // viewers and its output.
  struct SelectDisplay {
    std::uint32_t index = 0;
    capture::OutputInfo output;
    bool operator==(const SelectDisplay&) const = default;
  };
  // A "host_event" of this kind with the detail as its "reason".
  struct HostEvent {
    ipc::HostEventKind kind = ipc::HostEventKind::JwtRejected;
    std::string detail;
    bool operator==(const HostEvent&) const = default;
  };
  std::variant<Sas, SelectDisplay, HostEvent> v;
  bool operator==(const FeatureRequest&) const = default;
};

// One serialized channel record for every connected viewer.
struct Outbound {
  std::string payload;
  Channel channel = Channel::KavroControl;
  bool operator==(const Outbound&) const = default;
};

// Where features queue what they send. The byte budget fills at 1 MiB/s up to 32 KiB and
// keeps features from crowding the picture out of the peers' channel queues; only budget,
// refilled and refused outlive one pass of the features.
class Outbox {
 public:
  static constexpr std::uint64_t kBudgetCap = 32768;
  static constexpr std::size_t kMaxRequests = 8;

  explicit Outbox(common::clock::Instant now) : refilled(now) {}

  // False, and counted as refused, when the payload is longer than the budget left.
  bool send(Channel channel, std::string payload);
  // False, and counted as refused, when 8 requests are already queued.
  bool request(FeatureRequest request);
  // Adds the budget earned since the last refill. Below 954 ns nothing is added (it would
  // round to zero bytes) and the refill time stays, so short passes add up.
  void refill(common::clock::Instant now);
  // Lowers the budget to what the slowest live peer can still take.
  void limit(std::uint64_t room);

  std::vector<Outbound> outbound;
  std::vector<FeatureRequest> requests;
  common::clock::Instant refilled;
  std::uint64_t budget = kBudgetCap;
  std::uint64_t refused = 0;
};

// Status members a feature sets; each stays absent until one does.
struct FeatureStatus {
  std::optional<ipc::AudioState> audio;
  std::optional<ipc::DisplayState> displays;
  std::optional<bool> clipboard_reads;
  std::optional<ipc::Desktop> desktop;
};

class Feature {
 public:
  virtual ~Feature() = default;
  // Fixed text that labels logs and routes answers.
  virtual std::string name() const = 0;
  // Once, before the session loop, in registry order.
  virtual common::Status<std::string> start(SessionHandle& handle) = 0;
  // Once, after the session loop ended, in reverse registry order.
  virtual void stop() = 0;
  virtual common::Status<std::string> on_message(Channel channel, bool has_control, std::span<const std::uint8_t> bytes) = 0;
  // What the session loop calls: the message with its sender, for a feature that keeps
  // state per viewer. Without that, the sender does not matter.
  virtual common::Status<std::string> on_viewer_message(std::string_view viewer, Channel channel, bool has_control,
                                                        std::span<const std::uint8_t> bytes) {
    (void)viewer;
    return on_message(channel, has_control, bytes);
  }
  // The viewer left the session: whatever the feature kept for it goes.
  virtual void viewer_gone(std::string_view viewer) { (void)viewer; }
  // Once per loop pass while at least one viewer's peer is connected.
  virtual void poll(common::clock::Instant now, Outbox& outbox) = 0;
  virtual void on_sas_result(bool ok) = 0;
  virtual void status(FeatureStatus& status) = 0;
  virtual std::vector<DisplayInfo> hello_displays() = 0;
};

}  // namespace session
