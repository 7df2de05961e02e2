#include "transport/uplink.h"

namespace transport::governor {
namespace {

// Controllers in claim order, then the others in claim order.
std::vector<std::size_t> by_role(const std::vector<UplinkClaim>& claims) {
  std::vector<std::size_t> order;
  order.reserve(claims.size());
  for (bool controllers : {true, false}) {
    for (std::size_t i = 0; i < claims.size(); ++i) {
      if (claims[i].controller == controllers) order.push_back(i);
    }
  }
  return order;
}

}  // namespace

std::vector<UplinkShare> UplinkBudget::allocate(const std::vector<UplinkClaim>& claims) const {
  std::vector<std::uint64_t> share(claims.size(), 0);
  std::vector<bool> starved(claims.size(), false);
  std::uint64_t remaining = total_;
  const auto order = by_role(claims);

  bool out = false;
  for (std::size_t i : order) {
    if (out || remaining < floor_) {
      out = true;
      starved[i] = true;
      continue;
    }
    share[i] = floor_;
    remaining -= floor_;
  }

  // One demand pass per role; each member's extra is what it asks beyond its share.
  std::vector<std::uint64_t> extra(claims.size(), 0);
  for (bool controllers : {true, false}) {
    std::uint64_t total_extra = 0;
    for (std::size_t i : order) {
      extra[i] = 0;
      if (claims[i].controller != controllers || starved[i]) continue;
      extra[i] = claims[i].demand > share[i] ? claims[i].demand - share[i] : 0;
      total_extra += extra[i];
    }
    if (total_extra == 0 || remaining == 0) continue;
    const std::uint64_t pool = remaining;
    for (std::size_t i : order) {
      if (claims[i].controller != controllers || starved[i]) continue;
      const std::uint64_t give = total_extra <= pool ? extra[i] : extra[i] * pool / total_extra;
      share[i] += give;
      remaining -= give;
    }
  }

  std::vector<UplinkShare> out_shares;
  out_shares.reserve(claims.size());
  for (std::size_t i = 0; i < claims.size(); ++i) {
    out_shares.push_back(UplinkShare{claims[i].viewer, std::uint32_t(share[i]), starved[i]});
  }
  return out_shares;
}

}  // namespace transport::governor
