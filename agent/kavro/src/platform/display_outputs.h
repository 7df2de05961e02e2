// Naming and placing displays: a display is the output "display-<id>", placed as a
// rectangle in pixels of the global desktop computed from its bounds in points and the
// pixel size of its current mode; and the power assertions that wake a display. The
// capture, the pointer and the display list all stand on these. Nothing here fails:
// system failures read as no display, no mode or not found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/roles.h"
#include "model/display_geometry.h"

namespace platform::macos {

struct ModeSizes {
  double width = 0, height = 0;              // points
  double pixel_width = 0, pixel_height = 0;  // pixels
};

std::vector<uint32_t> display_ids();
// Nothing when there is no mode or any of its four sizes is 0.
std::optional<ModeSizes> mode_sizes(uint32_t id);
// The display's pixel rectangle, or nothing when it has no bounds.
std::optional<capture::Rect> pixel_rect(uint32_t id);
// The same from the display's bounds as already read.
std::optional<capture::Rect> pixel_rect(uint32_t id, const platform::PointBounds& bounds);
// Whether the display is gone rather than asleep: not listed while another display is.
bool display_gone(uint32_t id);
// The first active display whose pixel rectangle equals `rect`.
std::optional<uint32_t> display_for_pixel_rect(const capture::Rect& rect);
// The outputs for the capture at start-up; wakes an asleep display first.
std::vector<capture::OutputInfo> enumerate_outputs();

// The name of the power assertions of the capture and the start-up.
inline constexpr const char* kAssertionName = "vellmar kavro session";

// Power assertions that log their failure ("kavro: could not {} (iokit {:#x})") and
// then give nothing; the caller goes on without them.
std::optional<uint32_t> declare_user_active();
std::optional<uint32_t> hold_display_awake();
void release_assertion(std::optional<uint32_t> assertion);

}  // namespace platform::macos

namespace displays::mac {

capture::OutputInfo output(uint32_t id);
// The identifier named by "display-<decimal u32>" (an optional leading '+').
std::optional<uint32_t> display_id(const capture::OutputInfo& output);
std::optional<uint32_t> display_id(const std::string& name);

}  // namespace displays::mac
