// The system-audio role: a stream bound to a shareable display that delivers the
// machine's sound mix to a delegate on a serial thread owned by the backend, and the
// default output device. Completion handlers may answer late, from any thread, or
// never; callers wait with a time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "platform/capture_role.h"

namespace platform {

inline constexpr uint32_t kAudioFormatLinearPcm = 0x6c70636d;  // 'lpcm'
inline constexpr uint32_t kAudioFlagFloat = 0x1;
inline constexpr uint32_t kAudioFlagNonInterleaved = 0x20;

// The stream description of one delivered buffer.
struct AudioFormat {
  double sample_rate = 0;
  uint32_t format = 0;
  uint32_t flags = 0;
  uint32_t bits = 0;
  uint32_t channels = 0;
};

// One buffer of a buffer list: its bytes and how many channels they interleave.
struct AudioPlane {
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  uint32_t channels = 0;
};

struct AudioSample {
  std::optional<AudioFormat> format;  // none: the buffer carries no format description
  int32_t planes_status = 0;          // non-zero: the buffer list could not be read
  std::vector<AudioPlane> planes;
};

class AudioDelegate {
 public:
  virtual ~AudioDelegate() = default;
  virtual void on_audio(const AudioSample& sample) = 0;
  virtual void on_stop(int64_t code) = 0;
};

struct AudioSettings {
  uint32_t sample_rate = 48000;
  uint32_t channels = 2;
  bool excludes_own_audio = true;
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;  // releases the stream; no delegate call after it
  virtual void start(Completion done) = 0;
  virtual void stop(Completion done) = 0;
};

class AudioServer {
 public:
  virtual ~AudioServer() = default;
  // Whether this process may record the machine's sound.
  virtual bool preflight() = 0;
  // The displays an audio stream may be bound to.
  virtual void shareable_content(std::function<void(ContentAnswer)> done) = 0;
  // A refusal (of the stream or of its audio output) carries the error code.
  virtual common::Result<std::unique_ptr<AudioStream>, int64_t> create_audio_stream(
      uint32_t display_id, const AudioSettings& settings, std::shared_ptr<AudioDelegate> delegate) = 0;
  // The default output device (0: there is none), or nothing when the question fails.
  virtual std::optional<uint32_t> default_output_device() = 0;
};

}  // namespace platform
