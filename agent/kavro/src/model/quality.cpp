#include "model/quality.h"

#include <algorithm>
#include <array>

#include "common/enum_text.h"

namespace session::quality {

namespace {
constexpr std::array<std::string_view, 4> kLabels = {"native", "1440p", "1080p", "720p"};
}  // namespace

std::string_view label(ResolutionClass c) { return common::enum_text(kLabels, c); }

std::optional<std::uint32_t> height_limit(ResolutionClass c) {
  switch (c) {
    case ResolutionClass::P1440: return 1440;
    case ResolutionClass::P1080: return 1080;
    case ResolutionClass::P720: return 720;
    case ResolutionClass::Native: break;
  }
  return std::nullopt;
}

std::vector<QualityRung> Ceiling::rungs(std::uint32_t picture_height) const {
  std::vector<std::uint32_t> rates{fps};
  for (std::uint32_t r : {60u, 30u, 15u}) {
    if (r < rates.back()) rates.push_back(r);
  }
  std::vector<QualityRung> out;
  for (std::uint32_t r : rates) out.push_back({r, cls});
  const auto shown = [&](ResolutionClass c) { return std::min(height_limit(c).value_or(picture_height), picture_height); };
  auto c = static_cast<std::uint8_t>(cls);
  while (c < static_cast<std::uint8_t>(ResolutionClass::P720)) {
    ++c;
    const auto next = static_cast<ResolutionClass>(c);
    if (picture_height != 0 && shown(next) >= shown(out.back().cls)) continue;
    out.push_back({rates.back(), next});
  }
  return out;
}

}  // namespace session::quality
