// Control leases: when each controlling viewer's lease runs out, in session seconds (the
// bundle's "now" advanced by the monotonic clock), and which leases lapsed past the grace.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace viewers::lease {

class LeaseLedger {
 public:
  static constexpr std::int64_t kGraceSeconds = 30;

  // A lease of `lease_seconds` (0 counts as 1) from `base` session seconds at `start`.
  LeaseLedger(std::uint64_t lease_seconds, std::int64_t base, common::clock::Instant start);

  // The new expiry: session seconds at `now` plus the lease length.
  std::int64_t renew(std::string_view viewer, common::clock::Instant now);
  // A viewer just admitted gets a first lease of its own, so one that never connects or
  // never proves its token lapses like one that stopped renewing.
  void admit(std::string_view viewer, common::clock::Instant now);
  // Viewers whose expiry plus the grace is at or before session seconds at `now`, by expiry
  // and then id. Removes nothing.
  std::vector<std::string> lapsed(common::clock::Instant now) const;
  void remove(std::string_view viewer);
  std::int64_t session_seconds(common::clock::Instant now) const;

 private:
  std::int64_t lease_;
  std::int64_t base_;
  common::clock::Instant start_;
  std::map<std::string, std::int64_t, std::less<>> expiries_;
};

}  // namespace viewers::lease
