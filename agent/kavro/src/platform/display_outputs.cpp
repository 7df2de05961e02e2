#include "platform/display_outputs.h"

#include <algorithm>

#include <cmath>

#include "common/log.h"
#include "platform/numeric.h"
#include "platform/roles.h"

namespace platform::macos {

constexpr std::string_view kLog = "vellmar_kavro::media";
namespace {

constexpr common::clock::Duration kWakePoll = std::chrono::milliseconds(50);
constexpr common::clock::Duration kWakeLimit = std::chrono::seconds(5);

std::optional<uint32_t> assertion_or_log(common::Result<uint32_t, uint32_t> r, const char* action) {
  if (r) return *r;
  common::log::warn(kLog, "kavro: could not {} ({})", action, backend().power().describe(r.error()));
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> declare_user_active() {
  return assertion_or_log(backend().power().declare_user_activity(kAssertionName),
                          "declare the user active");
}

std::optional<uint32_t> hold_display_awake() {
  return assertion_or_log(backend().power().hold_display_awake(kAssertionName),
                          "hold the display awake");
}

void release_assertion(std::optional<uint32_t> assertion) {
  if (assertion) backend().power().release(*assertion);
}

std::vector<uint32_t> display_ids() {
  auto ids = backend().displays().active_ids();
  return ids ? std::move(*ids) : std::vector<uint32_t>{};
}

std::optional<ModeSizes> mode_sizes(uint32_t id) {
  auto mode = backend().displays().mode(id);
  if (!mode) return std::nullopt;
  if (mode->width == 0 || mode->height == 0 || mode->pixel_width == 0 || mode->pixel_height == 0) {
    return std::nullopt;
  }
  return ModeSizes{mode->width, mode->height, mode->pixel_width, mode->pixel_height};
}

std::optional<capture::Rect> pixel_rect(uint32_t id) {
  auto b = backend().displays().bounds(id);
  if (!b) return std::nullopt;
  return pixel_rect(id, *b);
}

std::optional<capture::Rect> pixel_rect(uint32_t id, const PointBounds& bounds) {
  double scale = 1;
  double pw = bounds.width, ph = bounds.height;
  if (auto m = mode_sizes(id)) {
    scale = m->pixel_width / m->width;
    pw = m->pixel_width;
    ph = m->pixel_height;
  }
  capture::Rect r;
  r.left = round_to<int32_t>(bounds.x * scale);
  r.top = round_to<int32_t>(bounds.y * scale);
  // Sums in 64 bits, clamped back: a display at the edge of the coordinate range
  // must not wrap around.
  r.right = clamp_to<int32_t>(static_cast<double>(int64_t{r.left} + round_to<int32_t>(pw)));
  r.bottom = clamp_to<int32_t>(static_cast<double>(int64_t{r.top} + round_to<int32_t>(ph)));
  return r;
}

bool display_gone(uint32_t id) {
  const auto ids = display_ids();
  return !ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end();
}

std::optional<uint32_t> display_for_pixel_rect(const capture::Rect& rect) {
  for (uint32_t id : display_ids()) {
    if (pixel_rect(id) == rect) return id;
  }
  return std::nullopt;
}

std::vector<capture::OutputInfo> enumerate_outputs() {
  if (display_ids().empty()) {
    bool second_found = !display_ids().empty();
    auto activity = declare_user_active();
    auto hold = hold_display_awake();
    if (!second_found) {
      Clock& clock = backend().clock();
      const common::clock::Instant began = clock.now();
      while (display_ids().empty() && clock.now() - began < kWakeLimit) {
        clock.sleep(kWakePoll);
      }
      if (!display_ids().empty()) {
        common::log::info(kLog, "kavro: the display was asleep and woke in {} ms",
                          std::to_string((clock.now() - began) / std::chrono::milliseconds(1)));
      } else {
        common::log::warn(kLog, "kavro: the display was asleep and did not wake within 5s");
      }
    }
    release_assertion(activity);
    release_assertion(hold);
  }
  std::vector<capture::OutputInfo> out;
  for (uint32_t id : display_ids()) out.push_back(displays::mac::output(id));
  return out;
}

}  // namespace platform::macos

namespace displays::mac {

capture::OutputInfo output(uint32_t id) {
  capture::OutputInfo info;
  info.name = "display-" + std::to_string(id);
  if (auto r = platform::macos::pixel_rect(id)) info.rect = *r;
  return info;
}

std::optional<uint32_t> display_id(const std::string& name) {
  static constexpr std::string_view kPrefix = "display-";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) {
    return std::nullopt;
  }
  size_t i = kPrefix.size();
  if (name[i] == '+') ++i;
  if (i == name.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < name.size(); ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> display_id(const capture::OutputInfo& output) { return display_id(output.name); }

}  // namespace displays::mac
