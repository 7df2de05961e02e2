// Cursor images turned into "shape" records: reduced to at most 64 pixels a side,
// written as an uncompressed PNG of our own, base64-encoded, and numbered; an image
// seen before (among the last 64) is named by its number alone.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cursor/pointer.h"
#include "signal/messages/channel.h"

namespace cursor {

struct CursorImage {
  std::vector<uint8_t> pixels;  // red, green, blue, alpha; rows packed
  uint32_t width = 0, height = 0;
  uint32_t hot_x = 0, hot_y = 0;
  uint32_t scale = 1;  // source pixels per image pixel along each axis
  bool operator==(const CursorImage&) const = default;
};

struct CachedShape {
  CursorImage image;
  std::string png;  // base64 of the PNG
  uint32_t id = 0;
  uint32_t dpi = 96;
};

struct CursorError {
  enum class Kind { ZeroDimension, TooLarge, Pitch, Buffer };
  Kind kind;
  uint64_t a = 0, b = 0;  // TooLarge: width, height; Pitch: stride, width; Buffer: held, needed
  std::string text() const;
};

using ShapeRecord = kavro::signal::messages::channel::CursorShape;

struct Unchanged {};

class CursorTracker {
 public:
  // Unchanged, a record (the id alone for a shape seen before), or the refusal.
  std::variant<Unchanged, ShapeRecord, CursorError> on_shape(const RawShape& shape, std::span<const uint8_t> bytes,
                                                              uint32_t display_dpi);
  std::optional<uint32_t> current() const { return current_; }
  // The cached entry of the current shape, to send it again on request.
  const CachedShape* current_shape() const;
  const std::deque<CachedShape>& shapes() const { return shapes_; }

  static constexpr size_t kCacheSize = 64;

  // The last position, visibility and time reported to viewers; the session core
  // keeps it here for its "pos" records.
  struct ReportedPos {
    uint32_t x = 0, y = 0;
    std::optional<bool> visible;
    int64_t at = 0;
  };
  std::optional<ReportedPos> last_pos;

 private:
  std::deque<CachedShape> shapes_;
  std::optional<uint32_t> current_;
  uint32_t next_id_ = 1;
};

std::variant<CursorImage, CursorError> decode(const RawShape& shape, std::span<const uint8_t> bytes);
CursorImage fit_for_wire(const CursorImage& image);
std::vector<uint8_t> encode_png(const CursorImage& image);
void png_chunk(std::vector<uint8_t>& out, const char type[4], std::span<const uint8_t> data);

}  // namespace cursor
