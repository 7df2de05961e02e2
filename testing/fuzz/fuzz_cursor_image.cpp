// The cursor image path: a shape description and its pixel bytes from the system, decoded,
// fitted for the wire, written as PNG and cached by the tracker. The first 13 bytes give
// width, height, stride, hot spot and format; the rest are the pixels.
#include "cursor/tracker.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 13) return 0;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(data[at] | data[at + 1] << 8); };
  cursor::RawShape shape;
  shape.width = u16(0) % 600;
  shape.height = u16(2) % 600;
  shape.stride = u16(4) % 4000;
  shape.hot_x = u16(6);
  shape.hot_y = u16(8);
  shape.format = data[10];
  std::uint32_t dpi = u16(11);
  std::span<const std::uint8_t> bytes(data + 13, size - 13);
  auto decoded = cursor::decode(shape, bytes);
  if (const auto* image = std::get_if<cursor::CursorImage>(&decoded)) {
    auto fitted = cursor::fit_for_wire(*image);
    fuzz::check(fitted.width <= 64 && fitted.height <= 64, "a cursor image for the wire is larger than 64");
    fuzz::check(fitted.pixels.size() == std::size_t{fitted.width} * fitted.height * 4, "pixel count mismatch");
    (void)cursor::encode_png(fitted);
  }
  cursor::CursorTracker tracker;
  (void)tracker.on_shape(shape, bytes, dpi);
  (void)tracker.on_shape(shape, bytes, dpi);  // the same image again: named by its number
  return 0;
}
