#include "transport/quality.h"

namespace session::quality {

std::string_view label(ResolutionClass c) {
  switch (c) {
    case ResolutionClass::Native: return "native";
    case ResolutionClass::P1440: return "1440p";
    case ResolutionClass::P1080: return "1080p";
    case ResolutionClass::P720: return "720p";
  }
  return "native";
}

std::vector<QualityRung> Ceiling::rungs() const {
  std::vector<std::uint32_t> rates{fps};
  for (std::uint32_t r : {60u, 30u, 15u}) {
    if (r < rates.back()) rates.push_back(r);
  }
  std::vector<QualityRung> out;
  for (std::uint32_t r : rates) out.push_back({r, cls});
  auto c = static_cast<std::uint8_t>(cls);
  while (c < static_cast<std::uint8_t>(ResolutionClass::P720)) {
    ++c;
    out.push_back({rates.back(), static_cast<ResolutionClass>(c)});
  }
  return out;
}

}  // namespace session::quality
