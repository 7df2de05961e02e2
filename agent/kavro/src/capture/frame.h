// One video frame as the capture, the scaler and the encoder hand it on.
#pragma once

#include <cstdint>

#include "platform/pixel_buffer.h"

namespace capture {

struct Frame {
  // Borrowed: valid until the producer's next frame (a copy of the handle keeps it).
  platform::PixelBuffer buffer;
  int64_t ts = 0;  // capture time, nanoseconds of the monotonic clock
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace capture
