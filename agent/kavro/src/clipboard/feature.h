// The clipboard feature: reassembles and checks the viewers' "clip" transfers and hands
// finished ones to the pasteboard thread; sends each new pasteboard change to the
// viewers in chunks within the session's byte budget; reports large transfers and
// refusals as host events.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clipboard/formats.h"
#include "clipboard/listener.h"
#include "model/feature.h"
#include "signal/messages/room.h"

namespace clipboard {

inline constexpr uint64_t kLargeTransfer = 65'536;
inline constexpr size_t kMaxEvents = 4;

struct Transfer {
  std::vector<uint8_t> bytes;
  uint64_t seq = 0;
  uint64_t total = 0;
  uint32_t chunks = 0;
  uint32_t received = 0;
  formats::ClipFormat fmt = formats::ClipFormat::Text;
};

struct Assembly {
  std::optional<uint64_t> refused;
  std::optional<Transfer> transfer;
};

struct Sending {
  formats::Payload payload;
  uint32_t chunk = 0;
  uint64_t seq = 0;
};

struct Outgoing {
  std::deque<formats::Payload> queue;
  std::optional<Sending> sending;
  uint64_t last_seq = 0;
};

class ClipboardFeature final : public session::Feature {
 public:
  std::string name() const override { return "clipboard"; }
  common::Status<std::string> start(session::SessionHandle& handle) override;
  void stop() override;
  common::Status<std::string> on_message(session::Channel channel, bool has_control,
                                         std::span<const uint8_t> bytes) override;
  // Each viewer's transfers are its own: one viewer's chunks never end or refuse another's.
  common::Status<std::string> on_viewer_message(std::string_view viewer, session::Channel channel, bool has_control,
                                                std::span<const uint8_t> bytes) override;
  void viewer_gone(std::string_view viewer) override;
  void poll(common::clock::Instant now, session::Outbox& outbox) override;
  void on_sas_result(bool) override {}
  void status(session::FeatureStatus& status) override;
  std::vector<session::DisplayInfo> hello_displays() override { return {}; }

  void audit(std::string reason);
  const std::deque<std::pair<ipc::HostEventKind, std::string>>& events() const { return events_; }
  // A viewer's incoming state (empty when it has none).
  const Assembly& assembly(std::string_view viewer = {}) const;
  // Tests: a listener of their own making.
  void set_listener(listener::Listener l) { listener_.emplace(std::move(l)); }

 private:
  void queue_event(ipc::HostEventKind kind, std::string reason);
  common::Status<std::string> refuse(Assembly& a, uint64_t seq, kavro::signal::messages::Refusal r);
  common::Status<std::string> take_chunk(Assembly& a, const kavro::signal::messages::channel::Clip& c);

  std::map<std::string, Assembly, std::less<>> assemblies_;
  std::optional<listener::Listener> listener_;
  Outgoing outgoing_;
  std::deque<std::pair<ipc::HostEventKind, std::string>> events_;
  bool warned_ = false;
};

std::unique_ptr<session::Feature> feature();

}  // namespace clipboard
