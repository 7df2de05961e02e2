// GCC 12 at -O2 reports the vector inside a moved ToInput as maybe uninitialized when the
// variant holds another alternative (a false positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/host/input_route.h"

#include <algorithm>
#include <iterator>

namespace session::host {
namespace {

bool is_release(const input::InputEvent& e) {
  if (const auto* k = std::get_if<input::Key>(&e)) return !k->down;
  if (const auto* b = std::get_if<input::Button>(&e)) return !b->down;
  if (const auto* v = std::get_if<input::VirtualKey>(&e)) return !v->down;
  return false;
}

// Two releases of the same key or button.
bool same_control(const input::InputEvent& a, const input::InputEvent& b) {
  if (a.index() != b.index()) return false;
  if (const auto* k = std::get_if<input::Key>(&a)) {
    const auto& l = std::get<input::Key>(b);
    return k->scancode == l.scancode && k->extended == l.extended;
  }
  if (const auto* x = std::get_if<input::Button>(&a)) return x->button == std::get<input::Button>(b).button;
  return std::get<input::VirtualKey>(a).virtual_key == std::get<input::VirtualKey>(b).virtual_key;
}

}  // namespace

bool releases_something(const std::vector<input::InputEvent>& events) {
  return std::any_of(events.begin(), events.end(), is_release);
}

void PendingReleases::hold(const std::string& viewer, std::uint64_t after, const std::vector<input::InputEvent>& events) {
  std::lock_guard l(mu_);
  auto& held = viewers_[viewer];
  for (const auto& e : events) {
    if (!is_release(e)) continue;
    auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return same_control(h.release, e); });
    if (it == held.end())
      held.push_back({e, after});
    else
      it->after = std::max(it->after, after);
  }
  if (held.empty()) viewers_.erase(viewer);
}

std::vector<input::InputEvent> PendingReleases::take(std::uint64_t done) {
  std::lock_guard l(mu_);
  std::vector<input::InputEvent> out;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    auto& held = it->second;
    std::erase_if(held, [&](const Held& h) {
      if (h.after > done) return false;
      out.push_back(h.release);
      return true;
    });
    it = held.empty() ? viewers_.erase(it) : std::next(it);
  }
  return out;
}

bool PendingReleases::empty() const {
  std::lock_guard l(mu_);
  return viewers_.empty();
}

std::optional<ToInput> InputFeed::next(common::clock::Duration wait) {
  if (after_releases_) {
    ToInput item = std::move(*after_releases_);
    after_releases_.reset();
    done_ = std::get<to_input::Events>(item).seq;
    return item;
  }
  if (auto due = pending_->take(done_); !due.empty()) return ToInput{to_input::Events{std::move(due), 0}};
  auto item = queue_.recv(wait);
  if (!item) {
    if (item.error() == common::queue::RecvError::Timeout) return std::nullopt;
    return ToInput{to_input::Stop{}};
  }
  if (auto* e = std::get_if<to_input::Events>(&*item); e && e->seq > 0) {
    // Everything queued before this list is injected: releases held behind those go first.
    if (auto due = pending_->take(e->seq - 1); !due.empty()) {
      after_releases_ = std::move(*item);
      return ToInput{to_input::Events{std::move(due), 0}};
    }
    done_ = e->seq;
  }
  return std::move(*item);
}

std::vector<input::InputEvent> InputFeed::rest() {
  std::vector<input::InputEvent> out;
  auto keep = [&](const to_input::Events& e) { std::copy_if(e.events.begin(), e.events.end(), std::back_inserter(out), is_release); };
  if (after_releases_) keep(std::get<to_input::Events>(*after_releases_));
  after_releases_.reset();
  while (auto item = queue_.try_recv())
    if (const auto* e = std::get_if<to_input::Events>(&*item)) keep(*e);
  auto pending = pending_->take(UINT64_MAX);
  out.insert(out.end(), pending.begin(), pending.end());
  return out;
}

std::pair<InputSender, InputFeed> input_queue(std::size_t capacity) {
  auto [tx, rx] = common::queue::bounded<ToInput>(capacity);
  auto pending = std::make_shared<PendingReleases>();
  return {InputSender{std::move(tx), pending}, InputFeed(std::move(rx), pending)};
}

InputVerdict QueuedInput::accept(const viewers::roster::Roster& roster, std::string_view viewer,
                                 const kavro::signal::messages::channel::Input& record, Instant now) {
  auto a = shared_.accept(roster, viewer, record, now);
  InputVerdict v{std::move(a.refusal), std::move(a.presence), !a.events.empty()};
  send(std::string(viewer), std::move(a.events));
  return v;
}

void QueuedInput::release(std::string_view viewer) { send(std::string(viewer), shared_.release(viewer)); }

void QueuedInput::release_all() {
  for (const auto& id : shared_.viewers()) release(id);
}

bool QueuedInput::set_display(const capture::Rect& rect) {
  return static_cast<bool>(to_input_.queue.try_send(ToInput{to_input::Display{rect}}));
}

void QueuedInput::send(const std::string& viewer, std::vector<input::InputEvent> events) {
  if (events.empty()) return;
  std::optional<std::vector<input::InputEvent>> releases;
  if (releases_something(events)) releases = events;
  if (to_input_.queue.try_send(ToInput{to_input::Events{std::move(events), queued_ + 1}})) {
    ++queued_;
    return;
  }
  if (releases) to_input_.pending->hold(viewer, queued_, *releases);
}

}  // namespace session::host
