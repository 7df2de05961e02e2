// The session clock: the microseconds every time stamp sent to viewers is given in. Fixed
// at start-up from the bundle's "now" and "streamerEpoch", advanced by the monotonic clock.
#pragma once

#include <cstdint>

#include "common/clock.h"

namespace session::host {

struct SessionClock {
  std::uint64_t ticks_per_second = 1'000'000'000;  // never 0
  std::int64_t base_ticks = 0;                     // monotonic reading at start-up (ns)
  std::uint64_t base_us = 0;

  // (bundle now + whole seconds since `began`) × 10⁶ − streamer epoch, at least 0.
  static SessionClock at_start(std::int64_t bundle_now, std::int64_t streamer_epoch, common::clock::Instant began,
                               common::clock::Instant now);

  // base_us + (t − base_ticks) × 10⁶ / rate: 0 below, saturating above.
  std::uint64_t us(std::int64_t ticks) const;
  std::uint64_t us(common::clock::Instant t) const { return us(t.ns); }
};

}  // namespace session::host
