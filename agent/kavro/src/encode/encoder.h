#pragma once
// What every encoder of the streamer offers: the codec, the parameters it is opened
// with, the encoded frame it hands out, and the interface the capture thread drives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame.h"
#include "common/json.h"
#include "common/result.h"

namespace encode {

enum class Codec { H265, H264 };

// "H265" / "H264".
const char* to_string(Codec c);
// "h265" / "h264", as the probe report writes them.
const char* wire_name(Codec c);
// "hevc" / "h264", as the session's events name them.
const char* event_name(Codec c);
common::json::Value to_json(Codec c);

struct EncoderParams {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;
  Codec codec = Codec::H264;
};

struct EncodedFrame {
  std::vector<uint8_t> data;  // Annex-B: every NAL unit after 00 00 00 01
  uint64_t seq = 0;
  int64_t capture_ts = 0;
  int64_t output_ts = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool key = false;
  Codec codec = Codec::H264;
};

// Takes a frame; answers whether it accepted it. Called from the encoder's own thread.
using Sink = std::function<bool(EncodedFrame)>;

// Encoder failures as the caller sees them: what kind of failure, so callers can branch,
// and its text for the logs.
enum class ErrorKind : uint8_t {
  Other,          // anything not named below
  NoEncoder,      // no encoder for the codec on this machine
  NoBackend,      // no compiled backend takes these parameters
  Refused,        // the system encoder refused a call
  SizeChanged,    // a frame of another size than the session's
  NoPixelBuffer,  // a frame without pixels
  Malformed,      // the encoder's output did not parse
};
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // The frame went in (its output reaches the sink), or, without a sink, the encoded frame.
  virtual common::Result<std::optional<EncodedFrame>, Error> encode(const capture::Frame& frame, bool force_key) = 0;
  virtual void set_sink(Sink sink) = 0;
  virtual common::Status<Error> set_bitrate(uint32_t bits_per_second) = 0;
};

}  // namespace encode
