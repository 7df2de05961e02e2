// Viewers' input on its way to the input thread: the shared input state and the queue, and
// the releases that did not fit in the queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/display_geometry.h"
#include "common/queue.h"
#include "input/event.h"
#include "session/host/ports.h"
#include "viewers/input.h"

namespace session::host {

namespace to_input {
struct Events {
  std::vector<input::InputEvent> events;
  // Numbered by the loop, 1 up, when queued; 0 for releases that waited outside the queue.
  std::uint64_t seq = 0;
};
struct Display {
  capture::Rect rect;
};
struct Stop {};
}  // namespace to_input
using ToInput = std::variant<to_input::Events, to_input::Display, to_input::Stop>;

// Whether a list releases a key or a button: such a list must not be dropped, or the key
// stays held on the machine.
bool releases_something(const std::vector<input::InputEvent>& events);

// Releases the loop could not queue because the queue was full, one set per viewer. Each
// goes to the machine as soon as every list queued before it was injected, so it neither
// overtakes the press it ends nor waits behind later input.
class PendingReleases {
 public:
  // Keeps the releases among `events`, to follow queued list `after`. A key released again
  // before it went out is kept once, behind the later list.
  void hold(const std::string& viewer, std::uint64_t after, const std::vector<input::InputEvent>& events);
  // The releases whose lists up to `done` were injected, by viewer, and forgets them.
  std::vector<input::InputEvent> take(std::uint64_t done);
  bool empty() const;

 private:
  struct Held {
    input::InputEvent release;
    std::uint64_t after = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Held>> viewers_;
};

// The loop's end of the input thread's queue.
struct InputSender {
  common::queue::Sender<ToInput> queue;
  std::shared_ptr<PendingReleases> pending;
};

// The input thread's end: the queued items in order, with the pending releases in between
// as soon as they are due.
class InputFeed {
 public:
  InputFeed(common::queue::Receiver<ToInput> queue, std::shared_ptr<PendingReleases> pending)
      : queue_(std::move(queue)), pending_(std::move(pending)) {}

  // The next item to handle; nothing when `wait` passed with nothing to do. A closed queue
  // reads as Stop.
  std::optional<ToInput> next(common::clock::Duration wait);
  // The thread's last act: the releases of what is still queued, then every pending one.
  std::vector<input::InputEvent> rest();

 private:
  common::queue::Receiver<ToInput> queue_;
  std::shared_ptr<PendingReleases> pending_;
  std::optional<ToInput> after_releases_;
  std::uint64_t done_ = 0;
};

std::pair<InputSender, InputFeed> input_queue(std::size_t capacity);

class QueuedInput final : public InputRoute {
 public:
  explicit QueuedInput(InputSender to_input) : to_input_(std::move(to_input)) {}

  InputVerdict accept(const viewers::roster::Roster& roster, std::string_view viewer,
                      const kavro::signal::messages::channel::Input& record, Instant now) override;
  void release(std::string_view viewer) override;
  void release_all() override;
  bool holds(std::string_view viewer) const override { return shared_.holds(viewer); }
  std::vector<viewers::roster::Presence> due_presence(Instant now) override { return shared_.due_presence(now); }
  bool set_display(const capture::Rect& rect) override;
  std::uint64_t dropped() const override { return shared_.dropped(); }
  std::uint64_t refused() const override { return shared_.refused(); }

 private:
  // Presses and moves are dropped by a full queue; releases wait beside it, never the loop.
  void send(const std::string& viewer, std::vector<input::InputEvent> events);

  viewers::input::SharedInput shared_;
  InputSender to_input_;
  std::uint64_t queued_ = 0;
};

}  // namespace session::host
