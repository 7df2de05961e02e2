#include "capture/pixel_transfer.h"

#include <libyuv/scale.h>

namespace gpu::vt_transfer {

std::string ScaleError::text() const {
  switch (kind) {
    case Kind::NoPixelBuffer: return "frame carries no pixel buffer";
    case Kind::SizeChanged:
      return "frame is (" + std::to_string(got_width) + ", " + std::to_string(got_height) +
             "), the scaler was opened for (" + std::to_string(want_width) + ", " + std::to_string(want_height) + ")";
    case Kind::Api: return std::string(call) + " failed: status " + std::to_string(status);
  }
  return {};
}

common::Result<PixelTransfer, ScaleError> PixelTransfer::open(const capture::Frame& first, uint32_t width,
                                                              uint32_t height) {
  if (!first.buffer) return common::err(ScaleError{ScaleError::Kind::NoPixelBuffer});
  if (first.buffer.format() != platform::PixelFormat::NV12 || width == 0 || height == 0) {
    ScaleError e{ScaleError::Kind::Api};
    e.call = "NV12Scale";
    e.status = -1;
    return common::err(e);
  }
  return PixelTransfer(platform::PixelBufferPool(platform::PixelFormat::NV12, width, height), first.width,
                       first.height, width, height);
}

common::Result<capture::Frame, ScaleError> PixelTransfer::scale(const capture::Frame& frame) {
  if (frame.width != source_width_ || frame.height != source_height_) {
    ScaleError e{ScaleError::Kind::SizeChanged};
    e.got_width = frame.width;
    e.got_height = frame.height;
    e.want_width = source_width_;
    e.want_height = source_height_;
    return common::err(e);
  }
  if (!frame.buffer) return common::err(ScaleError{ScaleError::Kind::NoPixelBuffer});
  const auto& in = frame.buffer;
  if (in.format() != platform::PixelFormat::NV12 || in.width() < frame.width || in.height() < frame.height) {
    ScaleError e{ScaleError::Kind::Api};
    e.call = "NV12Scale";
    e.status = -1;
    return common::err(e);
  }
  platform::PixelBuffer out = pool_.get();
  const int status = libyuv::NV12Scale(
      in.data(0), static_cast<int>(in.stride(0)), in.data(1), static_cast<int>(in.stride(1)),
      static_cast<int>(frame.width), static_cast<int>(frame.height), out.data(0), static_cast<int>(out.stride(0)),
      out.data(1), static_cast<int>(out.stride(1)), static_cast<int>(width_), static_cast<int>(height_),
      libyuv::kFilterBilinear);
  if (status != 0) {
    ScaleError e{ScaleError::Kind::Api};
    e.call = "NV12Scale";
    e.status = status;
    return common::err(e);
  }
  last_ = out;
  return capture::Frame{std::move(out), frame.ts, width_, height_};
}

}  // namespace gpu::vt_transfer
