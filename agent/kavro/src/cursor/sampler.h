// The pointer sampler of one captured display: the position on every sample, and
// geometry and cursor image re-read at most every 33 ms.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "model/display_geometry.h"
#include "cursor/pointer.h"
#include "platform/roles.h"

namespace cursor::mac::appkit {

// Draws the system cursor at `scale` pixels per point into `buffer` (resized) and
// returns its shape with straight alpha; nothing when there is no cursor image or a
// side falls outside 1 to 512 pixels.
std::optional<RawShape> read_shape(std::vector<uint8_t>& buffer, double scale);

// The same from a given cursor (the drawing and the undoing of premultiplication).
std::optional<RawShape> draw_shape(const platform::SystemCursor& cursor, std::vector<uint8_t>& buffer,
                                   double scale);

class CursorSampler final : public PointerSampler {
 public:
  static std::unique_ptr<CursorSampler> create(const capture::OutputInfo& output);
  // The system cursor had an image at creation: the viewer draws the pointer and the
  // picture leaves it out.
  bool viewer_draws() const { return viewer_draws_; }
  PointerSample sample() override;

 private:
  CursorSampler() = default;
  std::optional<uint64_t> last_hash_;
  uint64_t drawn_serial_ = 0;
  double drawn_scale_ = 0;
  int64_t next_refresh_ = INT64_MIN;
  std::vector<uint8_t> buffer_;
  std::optional<uint32_t> display_;
  capture::Rect rect_;
  platform::PointBounds bounds_;
  uint32_t last_x_ = 0, last_y_ = 0;
  bool viewer_draws_ = false;
};

}  // namespace cursor::mac::appkit
