#include "session/host/pacing.h"

#include <algorithm>

namespace session {

using namespace std::chrono_literals;

bool RateGate::admit(Instant now, Duration interval) {
  if (!next_) {
    next_ = now + interval;
    return true;
  }
  if (now + 2ms < *next_) return false;
  // The gate keeps its phase. A pass that came late leaves next in the past, so the frame
  // that follows it at once is still admitted; moving next to now instead would refuse the
  // next on-time frame as early. Slots missed wholly are skipped, never sent as a burst.
  Instant next = *next_ + interval;
  if (next <= now && interval.count() > 0) next = next + interval * ((now - next) / interval);
  next_ = next;
  return true;
}

std::optional<Duration> FeedbackWatch::fb(Instant at) {
  Duration gap = at.since(last);
  last = at;
  if (!stalled) return std::nullopt;
  stalled = false;
  return gap;
}

bool Denials::note(std::string_view viewer) {
  ++count;
  return viewers.emplace(viewer).second;
}

void Denials::forget(std::string_view viewer) {
  if (auto it = viewers.find(viewer); it != viewers.end()) viewers.erase(it);
}

bool IdrPolicy::request(Instant now) {
  if (last) {
    Duration elapsed = now.since(*last);
    if (pending && elapsed < 1s) return false;
    if (elapsed < std::min<Duration>(airtime * 4, 3s)) return false;
    if (elapsed >= 5s) {
      spacing = 250ms;
    } else if (elapsed < spacing) {
      return false;
    } else {
      spacing = std::min<Duration>(spacing * 2, 500ms);
    }
  }
  last = now;
  pending = true;
  ++count;
  return true;
}

}  // namespace session
