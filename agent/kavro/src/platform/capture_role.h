// The screen-capture role: shareable displays, and streams that deliver frames to a
// delegate on a serial thread owned by the backend. Completion handlers may answer
// late, from any thread, or never; callers wait with a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/result.h"
#include "platform/pixel_buffer.h"

namespace platform {

// Error codes of the capture role.
inline constexpr int64_t kCaptureDeclined = -3801;      // access refused
inline constexpr int64_t kCaptureUserStopped = -3817;   // the person stopped sharing
inline constexpr int64_t kCaptureDisplayLost = -3815;   // the stream's display went away

// Frame statuses of a sample.
enum class FrameStatus : int64_t { Complete = 0, Idle = 1, Blank = 2, Suspended = 3, Started = 4, Stopped = 5 };

struct CaptureSample {
  // The sample's status, or nothing when it carries none that can be read.
  std::optional<int64_t> status;
  PixelBuffer image;  // NV12, video range, BT.709; may be empty
  // Presentation time: value / timescale seconds of the monotonic clock.
  bool pts_valid = false;
  int64_t pts_value = 0;
  int32_t pts_timescale = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void on_sample(const CaptureSample& sample) = 0;
  virtual void on_stop(int64_t code) = 0;
};

struct StreamSettings {
  uint32_t width = 0, height = 0;
  bool shows_cursor = false;
  uint32_t max_fps = 60;
  uint32_t queue_depth = 4;
};

// Answer of a start or stop: nothing, or an error code.
using Completion = std::function<void(std::optional<int64_t>)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;  // releases the stream; no delegate call after it
  virtual void start(Completion done) = 0;
  virtual void stop(Completion done) = 0;
};

struct ShareableContent {
  std::vector<uint32_t> display_ids;
};

// The content, or an error code (0 when the system gave neither).
using ContentAnswer = std::variant<ShareableContent, int64_t>;

class CaptureServer {
 public:
  virtual ~CaptureServer() = default;
  virtual bool preflight() = 0;
  virtual void shareable_content(std::function<void(ContentAnswer)> done) = 0;
  // A refusal carries the error code.
  virtual common::Result<std::unique_ptr<CaptureStream>, int64_t> create_stream(
      uint32_t display_id, const StreamSettings& settings, std::shared_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace platform
