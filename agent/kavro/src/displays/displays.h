// The displays feature: keeps the session's list of displays current (a rescan every
// 2 s on "kavro-displays"), offers it in "hello-host", reports a headless machine, and
// turns a controlling viewer's "display" record into a request to capture that display,
// asking again when the chosen display moves or changes size.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/queue.h"
#include "displays/enumerate.h"
#include "model/feature.h"

namespace displays {

using EntryList = std::vector<enumerate::DisplayEntry>;

struct Rescan {
  std::optional<common::queue::Sender<int>> stop;  // closing it ends the thread
  std::optional<common::queue::Receiver<EntryList>> lists;
  std::thread thread;
};

// The body of "kavro-displays": a list every `interval` until the stop queue closes.
void rescan_loop(common::queue::Sender<EntryList> lists, common::queue::Receiver<int> stop,
                 std::chrono::nanoseconds interval);

// The size a display is encoded at under the encoders' 4096-pixel axis limit (even
// sides); nothing when a side is 0 or the fit comes out empty.
std::optional<std::pair<uint32_t, uint32_t>> fit_4096(uint32_t width, uint32_t height);

class Displays final : public session::Feature {
 public:
  explicit Displays(std::chrono::nanoseconds rescan_interval = std::chrono::seconds(2))
      : interval_(rescan_interval) {}
  ~Displays() override { stop(); }

  std::string name() const override { return "displays"; }
  common::Status<std::string> start(session::SessionHandle& handle) override;
  void stop() override;
  common::Status<std::string> on_message(session::Channel channel, bool has_control,
                                         std::span<const uint8_t> bytes) override;
  void poll(common::clock::Instant now, session::Outbox& outbox) override;
  void on_sas_result(bool) override {}
  void status(session::FeatureStatus& status) override;
  std::vector<session::DisplayInfo> hello_displays() override;

  // Adopts a list (logging a changed layout); exposed for the session's start-up
  // and for tests.
  void adopt(EntryList list);
  const EntryList& entries() const { return entries_; }
  std::optional<uint32_t> pending() const { return pending_; }

 private:
  void take_newest();

  std::chrono::nanoseconds interval_;
  std::optional<Rescan> rescan_;
  EntryList entries_;
  std::optional<std::string> current_;
  std::optional<std::pair<uint32_t, capture::OutputInfo>> last_request_;
  std::optional<uint32_t> pending_;
  enum class ListState : uint8_t { Present, Headless, NotYetListed };
  ListState state_ = ListState::NotYetListed;
};

}  // namespace displays
