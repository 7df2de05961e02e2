#include "viewers/input.h"

#include <algorithm>

namespace viewers::input {

namespace ch = kavro::signal::messages::channel;

Accepted SharedInput::accept(const roster::Roster& roster, std::string_view viewer, const ch::Input& record,
                             common::clock::Instant now) {
  Accepted out;
  if (!roster.control_granted(viewer)) {
    ++refused_;
    auto it = denials_.find(viewer);
    if (it == denials_.end()) {
      denials_.emplace(std::string(viewer), DenialState{0, now});
      out.refusal = "input";
      return out;
    }
    DenialState& d = it->second;
    ++d.count;
    if (d.count >= 30 && now.since(d.since) >= std::chrono::seconds(30)) {
      d.count = 0;
      d.since = now;
      out.refusal = "input_sustained";
    }
    return out;
  }
  auto it = inputs_.find(viewer);
  if (it == inputs_.end()) it = inputs_.emplace(std::string(viewer), ::input::ViewerInput(now)).first;
  out.events = it->second.accept(record, now);
  // Only a move the budget let through is relayed, and one a frame interval at most; the
  // latest of those held back goes out with due_presence.
  const auto* m = std::get_if<ch::M>(&record.body);
  if (!m || out.events.empty()) return out;
  roster::Presence p{roster::ViewerPos{std::string(viewer), std::clamp(m->x, 0.0, 1.0), std::clamp(m->y, 0.0, 1.0), m->ts_us}};
  auto r = relays_.find(viewer);
  if (r == relays_.end()) {
    relays_.emplace(std::string(viewer), Relay{now, std::nullopt});
    out.presence = std::move(p);
  } else if (now.since(r->second.last) >= kPresenceInterval) {
    r->second = Relay{now, std::nullopt};
    out.presence = std::move(p);
  } else {
    r->second.held = std::move(p);
  }
  return out;
}

std::vector<roster::Presence> SharedInput::due_presence(common::clock::Instant now) {
  std::vector<roster::Presence> out;
  for (auto& [id, r] : relays_)
    if (r.held && now.since(r.last) >= kPresenceInterval) {
      out.push_back(std::move(*r.held));
      r = Relay{now, std::nullopt};
    }
  return out;
}

bool SharedInput::holds(std::string_view viewer) const {
  auto it = inputs_.find(viewer);
  return it != inputs_.end() && it->second.holds();
}

std::vector<std::string> SharedInput::viewers() const {
  std::vector<std::string> ids;
  for (const auto& [id, state] : inputs_) ids.push_back(id);
  return ids;
}

std::vector<::input::InputEvent> SharedInput::release(std::string_view viewer) {
  if (auto d = denials_.find(viewer); d != denials_.end()) denials_.erase(d);
  if (auto r = relays_.find(viewer); r != relays_.end()) relays_.erase(r);
  auto it = inputs_.find(viewer);
  if (it == inputs_.end()) return {};
  dropped_ += it->second.dropped();
  auto events = it->second.release_all();
  inputs_.erase(it);
  return events;
}

std::vector<::input::InputEvent> SharedInput::release_all() {
  std::vector<::input::InputEvent> out;
  for (const auto& id : viewers()) {
    auto e = release(id);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

std::uint64_t SharedInput::dropped() const {
  std::uint64_t n = dropped_;
  for (const auto& [id, state] : inputs_) n += state.dropped();
  return n;
}

}  // namespace viewers::input
