// A viewer's quality ceiling and the ladder of rungs below it. The session chooses the
// ceiling; the bitrate governor climbs and descends the ladder.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace session::quality {

// In order from the largest picture to the smallest.
enum class ResolutionClass : std::uint8_t { Native, P1440, P1080, P720 };

std::string_view label(ResolutionClass c);

struct QualityRung {
  std::uint32_t fps = 0;
  ResolutionClass cls = ResolutionClass::Native;
  friend bool operator==(const QualityRung&, const QualityRung&) = default;
};

struct Ceiling {
  std::uint32_t bitrate = 0;  // bit/s
  std::uint32_t fps = 0;
  ResolutionClass cls = ResolutionClass::Native;
  friend bool operator==(const Ceiling&, const Ceiling&) = default;

  // Best first: the ceiling's own rung, then lower frame rates (60, 30, 15), then, at the
  // lowest frame rate, smaller classes down to 720p.
  std::vector<QualityRung> rungs() const;
};

}  // namespace session::quality
