#include "session/host/session_clock.h"

#include <limits>

namespace session::host {

SessionClock SessionClock::at_start(std::int64_t bundle_now, std::int64_t streamer_epoch,
                                    common::clock::Instant began, common::clock::Instant now) {
  const __int128 whole = now.since(began).count() / 1'000'000'000;
  __int128 us = (static_cast<__int128>(bundle_now) + whole) * 1'000'000 - streamer_epoch;
  if (us < 0) us = 0;
  const __int128 max = std::numeric_limits<std::uint64_t>::max();
  SessionClock c;
  c.base_ticks = now.ns;
  c.base_us = static_cast<std::uint64_t>(us > max ? max : us);
  return c;
}

std::uint64_t SessionClock::us(std::int64_t ticks) const {
  const __int128 rate = ticks_per_second == 0 ? 1 : ticks_per_second;
  const __int128 v = static_cast<__int128>(base_us) + (static_cast<__int128>(ticks) - base_ticks) * 1'000'000 / rate;
  if (v < 0) return 0;
  const __int128 max = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v > max ? max : v);
}

}  // namespace session::host
