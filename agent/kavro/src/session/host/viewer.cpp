#include "session/host/viewer.h"

namespace session::host {
namespace {

using namespace std::chrono_literals;

transport::governor::GovernorConfig governor_for(std::uint32_t bitrate, std::uint32_t picture_height) {
  transport::governor::GovernorConfig c;
  c.congestion_threshold = 50ms;
  c.delay_window = 30s;
  c.hold_time = 2s;
  c.ceiling = quality::Ceiling{bitrate, 60, quality::ResolutionClass::Native};
  c.floor = bitrate / 8;
  c.picture_height = picture_height;
  return c;
}

}  // namespace

Viewer::Viewer(std::string viewer_id, std::uint32_t auto_rate, std::uint32_t picture_height, Instant now)
    : governor(governor_for(auto_rate, picture_height)), id(std::move(viewer_id)) {
  feedback.last = now;
  last_record = now;
}

std::uint32_t auto_bitrate(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height <= 2'500'000 ? 20'000'000 : 80'000'000;
}

}  // namespace session::host
