// What the capture thread opens for a display: its stream with its pointer sampler,
// plus a power assertion that keeps the display awake while the source lives.
// Opening wakes an asleep display first, since an asleep display is not shareable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capture/screen_capture.h"
#include "common/result.h"

namespace platform::macos {

class CaptureSource {
 public:
  static common::Result<std::unique_ptr<CaptureSource>, std::string> open(
      const capture::OutputInfo& output, capture::sck::ScreenCapture::Epoch epoch,
      capture::sck::Attempts attempts = capture::sck::Attempts::Once);
  ~CaptureSource();
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;

  capture::sck::ScreenCapture& capture() { return *capture_; }
  // The display-sleep assertion, 0 when none could be made.
  uint32_t assertion() const { return assertion_; }

 private:
  CaptureSource(std::unique_ptr<capture::sck::ScreenCapture> c, uint32_t a) : capture_(std::move(c)), assertion_(a) {}
  std::unique_ptr<capture::sck::ScreenCapture> capture_;
  uint32_t assertion_;
};

}  // namespace platform::macos
