#include "session/model/channel_kinds.h"

#include <array>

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

DisplayInfo DisplayInfo::from_rect(std::uint32_t index, std::uint32_t rect_width, std::uint32_t rect_height,
                                   int rotation_degrees, bool primary) {
  int r = ((rotation_degrees % 360) + 360) % 360;
  bool quarter = r == 90 || r == 270;
  return {index, quarter ? rect_height : rect_width, quarter ? rect_width : rect_height, primary};
}

}  // namespace kavro::signal::messages::channel
