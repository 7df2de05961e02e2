// One display as a stream of NV12 frames. Frames pass through a two-slot queue that
// drops the oldest rather than blocking the system's stream; a stream that ends on
// its own is rebuilt for up to 10 seconds; a stream the person at the machine stopped
// is reported as stopped at host and never rebuilt.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capture/frame.h"
#include "model/display_geometry.h"
#include "common/result.h"
#include "cursor/pointer.h"
#include "platform/capture_role.h"

namespace capture {

// Why a frame could not be taken. `stopped_at_host`: the person at the machine
// stopped the capture; the session ends on it.
struct CaptureError {
  bool stopped_at_host = false;
  std::string text;
};

}  // namespace capture

namespace capture::sck {

inline constexpr size_t kStatusCount = 7;
// "complete", "idle", "blank", "suspended", "started", "stopped", "unknown".
extern const std::array<const char*, kStatusCount> kStatusNames;

struct Delivered {
  platform::PixelBuffer buffer;
  int64_t ts = 0;
  uint32_t width = 0, height = 0;
};

struct Ended {
  bool by_person = false;
};

// How a stream stands; it leaves Running once and for good.
enum class StreamEnd : int { Running, Ended, EndedByPerson };

// State shared between the stream's delegate and the capture thread; one per start.
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Delivered> frames;
  size_t capacity = 2;
  std::array<std::atomic<uint64_t>, kStatusCount> statuses{};
  uint64_t evicted = 0;  // complete frames that gave way to newer ones before they were taken (under m)
  std::atomic<StreamEnd> ended{StreamEnd::Running};
  int64_t ticks_per_second = 1'000'000'000;
};

// The stream's delegate: counts statuses, stamps and queues complete frames.
class Sink final : public platform::StreamDelegate {
 public:
  explicit Sink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void on_sample(const platform::CaptureSample& sample) override;  // stream_did_output
  void on_stop(int64_t code) override;                             // stream_did_stop

 private:
  std::shared_ptr<Shared> shared_;
};

struct Live {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Sink> sink;
  std::unique_ptr<platform::CaptureStream> stream;
};

std::string sck_error(int64_t code, const std::string& step);

// How an open starts the stream: once (at start-up, where a display that cannot be captured
// ends the session), or again and again while the display is listed, as a rebuild does (a
// capture opened again for a viewer, after a pause or on another display).
enum class Attempts : uint8_t { Once, WhileListed };

class ScreenCapture {
 public:
  using Epoch = std::shared_ptr<std::atomic<uint64_t>>;
  using Callback = std::function<void(const cursor::PointerSample&)>;

  static common::Result<std::unique_ptr<ScreenCapture>, std::string> open_with(
      const OutputInfo& output, Epoch epoch, std::unique_ptr<cursor::PointerSampler> sampler, bool shows_cursor,
      Attempts attempts = Attempts::Once);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  common::Status<std::string> start();
  // A frame, nothing (none in time, or the stream was just rebuilt), or an error.
  common::Result<std::optional<Frame>, CaptureError> next_frame_with(uint32_t wait_ms, const Callback& with);
  void stop();

  const OutputInfo& output() const { return output_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Set by every successful start; the capture thread reads and clears it.
  bool take_restarted() { return std::exchange(restarted_, false); }
  bool shows_cursor() const { return shows_cursor_; }
  // The live stream's status counters (zeros without one).
  std::array<uint64_t, kStatusCount> statuses() const;

 private:
  ScreenCapture(const OutputInfo& output, Epoch epoch, std::unique_ptr<cursor::PointerSampler> sampler,
                uint32_t display_id, bool shows_cursor);
  common::Result<std::optional<Frame>, CaptureError> rebuild();
  // Starts the stream, 50 ms apart, until it starts, the display is gone or 10 s have passed.
  common::Status<std::string> start_while_listed();

  OutputInfo output_;
  Epoch epoch_;
  uint64_t epoch_seen_ = 0;
  std::unique_ptr<cursor::PointerSampler> sampler_;
  uint32_t width_ = 0, height_ = 0;
  std::optional<Live> live_;
  platform::PixelBuffer held_;
  int64_t ticks_per_second_ = 1'000'000'000;
  uint32_t display_id_;
  bool restarted_ = false;
  bool shows_cursor_;
};

}  // namespace capture::sck
