// The five data channels of a viewer's peer connection and the display descriptor that
// "hello-host" lists. They name what the features frame routes, so they sit below the
// records that carry them; the records (signal/channel.h) read and write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/display_geometry.h"

namespace kavro::signal::messages::channel {

enum class Channel : std::uint8_t { KavroInput, KavroCursor, KavroControl, KavroFeedback, KavroMeta };

std::string_view label(Channel c);
// Byte-exact match of one of the five labels; any other label has no kind.
std::optional<Channel> from_label(std::string_view label);
// The variant name ("KavroInput"), as log lines name the kind.
std::string_view to_string(Channel c);

struct DisplayInfo {
  std::uint32_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;

  // A display's pixel rectangle as the desktop has it (an inverted one has extents 0); a
  // display shown rotated by 90 or 270 degrees is listed with its extents exchanged.
  static DisplayInfo from_rect(std::uint32_t index, const capture::Rect& rect, capture::Rotation rotation, bool primary);
};

}  // namespace kavro::signal::messages::channel
