// A viewer's quality ceiling and the ladder of rungs below it. The session chooses the
// ceiling; the bitrate governor climbs and descends the ladder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace session::quality {

// In order from the largest picture to the smallest.
enum class ResolutionClass : std::uint8_t { Native, P1440, P1080, P720 };

std::string_view label(ResolutionClass c);

// The tallest picture a class allows; none for native.
std::optional<std::uint32_t> height_limit(ResolutionClass c);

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
  // lowest frame rate, smaller classes down to 720p. Given the height of the picture sent
  // (0: not known), a class that would send it no smaller than the rung before it is passed
  // over: a step to it would change nothing but cost a key frame.
  std::vector<QualityRung> rungs(std::uint32_t picture_height = 0) const;
};

}  // namespace session::quality
