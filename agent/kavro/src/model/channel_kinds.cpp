#include "model/channel_kinds.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/enum_text.h"

namespace kavro::signal::messages::channel {

namespace {

constexpr std::array<std::string_view, 5> kLabels = {"kavro-input", "kavro-cursor", "kavro-control",
                                                     "kavro-feedback", "kavro-meta"};
constexpr std::array<std::string_view, 5> kNames = {"KavroInput", "KavroCursor", "KavroControl",
                                                    "KavroFeedback", "KavroMeta"};

}  // namespace

std::string_view label(Channel c) { return common::enum_text(kLabels, c); }
std::string_view to_string(Channel c) { return common::enum_text(kNames, c); }
std::optional<Channel> from_label(std::string_view l) { return common::enum_from_text<Channel>(kLabels, l); }

DisplayInfo DisplayInfo::from_rect(std::uint32_t index, const capture::Rect& rect, capture::Rotation rotation,
                                   bool primary) {
  auto extent = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX)); };
  const std::uint32_t w = extent(rect.width()), h = extent(rect.height());
  const bool quarter = rotation == capture::Rotation::Rotate90 || rotation == capture::Rotation::Rotate270;
  return {index, quarter ? h : w, quarter ? w : h, primary};
}

}  // namespace kavro::signal::messages::channel
