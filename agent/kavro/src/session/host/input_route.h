// Viewers' input on its way to the input thread: the shared input state and the queue.
#pragma once

#include <variant>
#include <vector>

#include "capture/types.h"
#include "common/queue.h"
#include "input/event.h"
#include "session/host/ports.h"
#include "viewers/input.h"

namespace session::host {

namespace to_input {
struct Events {
  std::vector<input::InputEvent> events;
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

class QueuedInput final : public InputRoute {
 public:
  explicit QueuedInput(common::queue::Sender<ToInput> to_input) : to_input_(std::move(to_input)) {}

  InputVerdict accept(const viewers::roster::Roster& roster, std::string_view viewer,
                      const kavro::signal::messages::channel::Input& record, Instant now) override;
  void release(std::string_view viewer) override;
  void release_all() override;
  bool set_display(const capture::Rect& rect) override;
  std::uint64_t dropped() const override { return shared_.dropped(); }
  std::uint64_t refused() const override { return shared_.refused(); }

 private:
  // Waits for room in the queue; only a closed queue drops them.
  void send_waiting(std::vector<input::InputEvent> events);

  viewers::input::SharedInput shared_;
  common::queue::Sender<ToInput> to_input_;
};

}  // namespace session::host
