// Test media for rtc-host: a moving pattern encoded with x264 or x265, and an Opus tone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct OpusEncoder;

namespace rtc_host {

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  // The next frame of the pattern as one Annex-B access unit; `key` forces an IDR.
  virtual std::vector<std::uint8_t> next(bool force_key, bool& is_key) = 0;
  static std::unique_ptr<VideoSource> create(bool h264, int width, int height, int fps);
};

class ToneSource {
 public:
  ToneSource();
  ~ToneSource();
  // 10 ms of a 440 Hz stereo tone as one Opus packet.
  std::vector<std::uint8_t> next();

 private:
  ::OpusEncoder* enc_ = nullptr;
  std::uint64_t sample_ = 0;
};

}  // namespace rtc_host
