// Scales captured NV12 frames to an encoder tier's size (libyuv, bilinear), into
// pooled NV12 buffers. A scaler is bound to the size of the first frame it saw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/frame.h"
#include "common/result.h"
#include "platform/pixel_buffer.h"

namespace gpu::vt_transfer {

struct ScaleError {
  enum class Kind { NoPixelBuffer, SizeChanged, Api };
  Kind kind = Kind::NoPixelBuffer;
  uint32_t got_width = 0, got_height = 0, want_width = 0, want_height = 0;  // SizeChanged
  const char* call = "";                                                     // Api
  int32_t status = 0;                                                        // Api
  std::string text() const;
};

class PixelTransfer {
 public:
  static common::Result<PixelTransfer, ScaleError> open(const capture::Frame& first, uint32_t width, uint32_t height);
  // The scaled copy (valid until the next scale), with the source's time stamp.
  common::Result<capture::Frame, ScaleError> scale(const capture::Frame& frame);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  PixelTransfer(platform::PixelBufferPool pool, uint32_t sw, uint32_t sh, uint32_t w, uint32_t h)
      : pool_(std::move(pool)), source_width_(sw), source_height_(sh), width_(w), height_(h) {}
  platform::PixelBufferPool pool_;
  platform::PixelBuffer last_;
  uint32_t source_width_, source_height_, width_, height_;
};

}  // namespace gpu::vt_transfer
