#include "viewers/roster.h"

#include <algorithm>

#include "common/json.h"

namespace viewers::roster {

using common::json::Value;

std::string Presence::serialize() const {
  if (const auto* r = std::get_if<RosterRecord>(&body)) {
    Value list = Value::array();
    for (const auto& v : r->viewers) list.push(Value::object().set("id", v.id).set("name", v.name).set("ctl", v.ctl));
    return common::json::write(Value::object().set("t", "roster").set("viewers", std::move(list)).set("tsUs", r->ts_us));
  }
  const auto& p = std::get<ViewerPos>(body);
  return common::json::write(
      Value::object().set("t", "vpos").set("viewer", p.viewer).set("x", p.x).set("y", p.y).set("tsUs", p.ts_us));
}

bool Roster::join(std::string_view viewer) {
  if (viewers_.count(viewer)) return false;
  viewers_.emplace(std::string(viewer), ViewerRecord{std::string(viewer), std::string(viewer), false});
  return true;
}

bool Roster::verify(std::string_view viewer, const bundle::Claims& claims) {
  if (!claims.viewer || *claims.viewer != viewer) return false;
  auto it = viewers_.find(viewer);
  if (it == viewers_.end()) return false;
  it->second.control = ctl_ && claims.ctl.value_or(false);
  if (claims.uid) it->second.name = *claims.uid;
  return it->second.control;
}

bool Roster::control_granted(std::string_view viewer) const {
  auto it = viewers_.find(viewer);
  return it != viewers_.end() && it->second.control;
}

std::uint32_t Roster::controllers() const {
  return static_cast<std::uint32_t>(
      std::count_if(viewers_.begin(), viewers_.end(), [](const auto& v) { return v.second.control; }));
}

Presence Roster::presence(std::int64_t ts_us) const {
  RosterRecord r;
  r.ts_us = ts_us;
  for (const auto& [id, v] : viewers_) r.viewers.push_back(PresenceViewer{v.id, v.name, v.control});
  return Presence{std::move(r)};
}

void Roster::remove(std::string_view viewer) {
  if (auto it = viewers_.find(viewer); it != viewers_.end()) viewers_.erase(it);
}

}  // namespace viewers::roster
