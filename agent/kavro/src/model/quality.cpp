#include "model/quality.h"

#include <array>

#include "common/enum_text.h"

namespace session::quality {

namespace {
constexpr std::array<std::string_view, 4> kLabels = {"native", "1440p", "1080p", "720p"};
}  // namespace

std::string_view label(ResolutionClass c) { return common::enum_text(kLabels, c); }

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
