#include "shell/revival.h"

#include <algorithm>

namespace shell {

void Revival::given() {
  loads_.push_back(false);
  while (loads_.size() > kLoads) loads_.pop_front();
  up_since_.reset();
}

void Revival::finished(common::clock::Instant now) {
  if (!up_since_) up_since_ = now;
}

bool Revival::died(common::clock::Instant now) {
  if (up_since_ && now.since(*up_since_) >= kSettled) loads_.clear();
  up_since_.reset();
  // A death with no load given since the last one (none at all, or the web process ended
  // again before the next load) is a load of its own that ended so.
  if (loads_.empty() || loads_.back()) given();
  loads_.back() = true;
  return deaths() < kDeaths;
}

void Revival::restart() {
  loads_.clear();
  up_since_.reset();
}

std::size_t Revival::deaths() const { return static_cast<std::size_t>(std::count(loads_.begin(), loads_.end(), true)); }

}  // namespace shell
