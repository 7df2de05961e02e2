#include "session/host/input_route.h"

namespace session::host {

bool releases_something(const std::vector<input::InputEvent>& events) {
  for (const auto& e : events) {
    if (const auto* k = std::get_if<input::Key>(&e); k && !k->down) return true;
    if (const auto* b = std::get_if<input::Button>(&e); b && !b->down) return true;
    if (const auto* v = std::get_if<input::VirtualKey>(&e); v && !v->down) return true;
  }
  return false;
}

InputVerdict QueuedInput::accept(const viewers::roster::Roster& roster, std::string_view viewer,
                                 const kavro::signal::messages::channel::Input& record, Instant now) {
  auto a = shared_.accept(roster, viewer, record, now);
  InputVerdict v{std::move(a.refusal), std::move(a.presence), !a.events.empty()};
  if (a.events.empty()) return v;
  if (releases_something(a.events))
    send_waiting(std::move(a.events));
  else
    (void)to_input_.try_send(ToInput{to_input::Events{std::move(a.events)}});  // a full queue drops presses and moves
  return v;
}

void QueuedInput::release(std::string_view viewer) { send_waiting(shared_.release(viewer)); }

void QueuedInput::release_all() { send_waiting(shared_.release_all()); }

bool QueuedInput::set_display(const capture::Rect& rect) {
  return static_cast<bool>(to_input_.try_send(ToInput{to_input::Display{rect}}));
}

void QueuedInput::send_waiting(std::vector<input::InputEvent> events) {
  if (events.empty()) return;
  (void)to_input_.send(ToInput{to_input::Events{std::move(events)}});
}

}  // namespace session::host
