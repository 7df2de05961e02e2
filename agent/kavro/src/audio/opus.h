// Opus encoding of 10 ms stereo frames, and the timeline that cuts drained samples into
// frames, fills gaps with silence to keep pace with the clock and stamps each frame
// with its media time in 48 kHz ticks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

struct OpusEncoder;

namespace audio::opus {

inline constexpr size_t kFrameSamples = 960;  // 480 left-right pairs: 10 ms at 48 kHz
inline constexpr uint64_t kFrameTicks = 480;
inline constexpr size_t kMaxPacket = 1275;

struct Packet {
  std::vector<uint8_t> data;
  uint64_t ts = 0;  // media time in 48 kHz ticks
};

// An Opus error code.
struct Error {
  int code = 0;
  std::string text() const;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes interleaved stereo samples into `out` (emptied first).
  virtual common::Status<Error> encode(const int16_t* samples, size_t count, std::vector<uint8_t>& out) = 0;
};

class Opus final : public Encoder {
 public:
  explicit Opus(OpusEncoder* state) : state_(state) {}
  ~Opus() override;
  Opus(const Opus&) = delete;
  Opus& operator=(const Opus&) = delete;
  common::Status<Error> encode(const int16_t* samples, size_t count, std::vector<uint8_t>& out) override;

 private:
  OpusEncoder* state_;
  uint8_t scratch_[kMaxPacket];
  static constexpr int kChannels = 2;
};

// 48 kHz stereo, audio application, 128 kbit/s, in-band FEC on, DTX off, 5 % loss.
common::Result<std::unique_ptr<Encoder>, Error> encoder();

struct Timeline {
  std::vector<int16_t> pending;
  uint64_t base = 0;
  uint64_t next = 0;
  uint64_t packets = 0;
  uint64_t silence = 0;
  int64_t started_ns = 0;

  // Appends silent frames while the clock is ahead of the frames cut and pending.
  void keep_pace(int64_t now_ns);
  // Cuts the next frame into `frame` and returns its media time, if a whole one is pending.
  bool cut(int16_t* frame, uint64_t& ts);
};

}  // namespace audio::opus
