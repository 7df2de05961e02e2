#include "viewers/lease.h"

#include <algorithm>
#include <limits>

namespace viewers::lease {
namespace {

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                    : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

LeaseLedger::LeaseLedger(std::uint64_t lease_seconds, std::int64_t base, common::clock::Instant start)
    : lease_(lease_seconds == 0 ? 1
                                : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                      lease_seconds, std::numeric_limits<std::int64_t>::max()))),
      base_(base),
      start_(start) {}

std::int64_t LeaseLedger::session_seconds(common::clock::Instant now) const {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(now.since(start_)).count();
  return add_sat(base_, whole);
}

std::int64_t LeaseLedger::renew(std::string_view viewer, common::clock::Instant now) {
  std::int64_t expiry = add_sat(session_seconds(now), lease_);
  expiries_.insert_or_assign(std::string(viewer), expiry);
  return expiry;
}

void LeaseLedger::admit(std::string_view viewer, common::clock::Instant now) {
  (void)renew(viewer, now);
}

std::vector<std::string> LeaseLedger::lapsed(common::clock::Instant now) const {
  const std::int64_t t = session_seconds(now);
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& [id, expiry] : expiries_)
    if (add_sat(expiry, kGraceSeconds) <= t) out.emplace_back(expiry, id);
  std::sort(out.begin(), out.end());
  std::vector<std::string> ids;
  for (auto& e : out) ids.push_back(std::move(e.second));
  return ids;
}

void LeaseLedger::remove(std::string_view viewer) {
  if (auto it = expiries_.find(viewer); it != expiries_.end()) expiries_.erase(it);
}

}  // namespace viewers::lease
