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
  Instant next = *next_ + interval;
  next_ = next > now ? next : now;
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
