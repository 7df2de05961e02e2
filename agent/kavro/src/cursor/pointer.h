// Pointer samples: where the pointer is on the captured display and, when it changed,
// the system cursor's image. The capture asks for one on every frame wait.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cursor {

// A cursor image as read; its pixel bytes travel beside it.
struct RawShape {
  uint32_t width = 0, height = 0;  // 1 to 512
  uint32_t stride = 0;             // bytes per row
  uint32_t hot_x = 0, hot_y = 0;
  uint8_t format = 1;  // 1: blue, green, red, alpha; straight alpha
  bool operator==(const RawShape&) const = default;
};

struct ShapeImage {
  RawShape shape;
  std::vector<uint8_t> bytes;
};

struct PointerSample {
  std::optional<ShapeImage> shape;  // only when a new image was read
  uint32_t x = 0, y = 0;            // pixels from the captured display's top left
  // true: on the display and drawn by the viewer; false: off the display or left in the
  // picture; nothing: no position could be read.
  std::optional<bool> visible;
  int64_t at = 0;  // monotonic nanoseconds
};

class PointerSampler {
 public:
  virtual ~PointerSampler() = default;
  virtual PointerSample sample() = 0;
};

}  // namespace cursor

namespace cursor::mac {

// SipHash-1-3 (keys 0) over the geometry, the byte count and the bytes.
uint64_t shape_hash(const RawShape& shape, std::span<const uint8_t> bytes);

}  // namespace cursor::mac
