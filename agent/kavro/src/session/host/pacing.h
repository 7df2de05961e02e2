// Small pacing and bookkeeping types of the session: the capture thread's per-tier frame
// gate, a viewer's picture-feedback watch, the denials already reported, and the spacing
// of key-frame requests.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace session {

using common::clock::Duration;
using common::clock::Instant;

// Admits one frame per interval, with 2 ms of slack, on a fixed phase; a gate that fell
// behind catches up once instead of bursting.
class RateGate {
 public:
  bool admit(Instant now, Duration interval);
 private:
  std::optional<Instant> next_;
};

struct FeedbackWatch {
  Instant last{};
  bool stalled = false;
  // Notes picture feedback at `at`; the silence it ends when the watch had flagged one.
  std::optional<Duration> fb(Instant at);
};

struct Denials {
  std::set<std::string, std::less<>> viewers;
  std::uint64_t count = 0;
  // Counts the denial; true the first time for this viewer.
  bool note(std::string_view viewer);
  void forget(std::string_view viewer);
};

struct IdrPolicy {
  Duration spacing = std::chrono::milliseconds(250);
  std::optional<Instant> last;
  std::uint64_t count = 0;
  bool pending = false;
  // How long the last key frame takes on the slowest link it went down: on a narrow link key
  // frames come no closer than a few of those, so they never crowd the pictures out.
  Duration airtime{};
  bool request(Instant now);
};

}  // namespace session
