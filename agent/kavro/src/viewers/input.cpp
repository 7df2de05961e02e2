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
  if (const auto* m = std::get_if<ch::M>(&record.body))
    out.presence = roster::Presence{roster::ViewerPos{std::string(viewer), std::clamp(m->x, 0.0, 1.0),
                                                      std::clamp(m->y, 0.0, 1.0), m->ts_us}};
  return out;
}

std::vector<::input::InputEvent> SharedInput::release(std::string_view viewer) {
  if (auto d = denials_.find(viewer); d != denials_.end()) denials_.erase(d);
  auto it = inputs_.find(viewer);
  if (it == inputs_.end()) return {};
  dropped_ += it->second.dropped();
  auto events = it->second.release_all();
  inputs_.erase(it);
  return events;
}

std::vector<::input::InputEvent> SharedInput::release_all() {
  std::vector<std::string> ids;
  for (const auto& [id, state] : inputs_) ids.push_back(id);
  std::vector<::input::InputEvent> out;
  for (const auto& id : ids) {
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
