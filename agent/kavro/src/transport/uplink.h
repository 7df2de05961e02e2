#pragma once
// Splits the machine's uplink among the viewers: a floor for everyone first (while it
// lasts), then demand, viewers holding control before those that only watch.

#include <cstdint>
#include <string>
#include <vector>

namespace transport::governor {

struct UplinkClaim {
  std::string viewer;
  // What the viewer could use: its governor's path cap (ceiling bitrate lowered by the path
  // profile), never a previous share, or shares could only shrink.
  std::uint32_t demand = 0;
  bool controller = false;
};

struct UplinkShare {
  std::string viewer;
  std::uint32_t share = 0;
  bool starved = false;
  friend bool operator==(const UplinkShare&, const UplinkShare&) = default;
};

class UplinkBudget {
 public:
  UplinkBudget(std::uint32_t total, std::uint32_t floor) : total_(total), floor_(floor) {}

  std::vector<UplinkShare> allocate(const std::vector<UplinkClaim>& claims) const;

  std::uint32_t total() const { return total_; }
  std::uint32_t floor() const { return floor_; }

 private:
  std::uint32_t total_;
  std::uint32_t floor_;
};

}  // namespace transport::governor
