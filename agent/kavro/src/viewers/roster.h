// Who is in the session and who holds control, and the presence records that tell the
// viewers about each other. Owned by the session loop; no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/token.h"

namespace viewers::roster {

struct ViewerRecord {
  std::string id;
  std::string name;  // the viewer id until a verified token gives a "uid"
  bool control = false;
};

struct PresenceViewer {
  std::string id;
  std::string name;
  bool ctl = false;
};

struct RosterRecord {
  std::vector<PresenceViewer> viewers;
  std::int64_t ts_us = 0;
};
struct ViewerPos {
  std::string viewer;
  double x = 0;
  double y = 0;
  std::int64_t ts_us = 0;
};

// "roster" and "vpos", JSON text records tagged by "t".
struct Presence {
  std::variant<RosterRecord, ViewerPos> body;
  std::string serialize() const;
};

class Roster {
 public:
  explicit Roster(bool session_ctl) : ctl_(session_ctl) {}

  // False, changing nothing, when the viewer is present already.
  bool join(std::string_view viewer);
  // After the token verified: control = session ctl AND the token's "ctl" (a later token can
  // take it away); a "uid" names the viewer. The viewer's control flag afterwards.
  bool verify(std::string_view viewer, const bundle::Claims& claims);
  bool control_granted(std::string_view viewer) const;
  std::uint32_t controllers() const;
  Presence presence(std::int64_t ts_us) const;
  void remove(std::string_view viewer);
  std::size_t size() const { return viewers_.size(); }

 private:
  std::map<std::string, ViewerRecord, std::less<>> viewers_;
  bool ctl_;
};

}  // namespace viewers::roster
