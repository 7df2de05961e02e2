#pragma once
// The session properties as one record: how a backend reads what the caller set, and
// which rate change is waiting for the worker.

#include <mutex>
#include <optional>

#include "encode/compression/session.h"

namespace encode::compression {

struct Tuning {
  bool real_time = false;
  bool allow_reordering = true;
  int64_t max_key_interval = 0;  // 0: the backend's default
  int64_t fps = 30;
  std::optional<int64_t> max_delay;
  bool speed = false;
  std::string profile;
  int64_t bitrate = 0;                  // bits per second, 0: the backend's default
  std::optional<int64_t> limit_bytes;   // DataRateLimits: at most this many bytes
  std::optional<double> limit_seconds;  // ... in any window of this many seconds

  // Applies one property; kPropertyNotSupported for an unknown key, kInvalidParameter
  // for a value of the wrong kind or out of range.
  Status set(const std::string& key, const Value& value);
  // VBV limits in kbit/s and kbit derived from DataRateLimits (0, 0 without).
  int vbv_max_kbps() const;
  int vbv_buffer_kbit() const;
  int bitrate_kbps() const;
};

// Properties of a running session: the worker picks a rate change up before its next frame.
class TuningSlot {
 public:
  Status set(const std::string& key, const Value& value);
  Tuning current() const;
  // The tuning when a rate change is waiting (and marks it taken).
  std::optional<Tuning> take_change();
  // From now on only rate changes are taken, and they wait for the worker.
  void mark_prepared();

 private:
  mutable std::mutex mu_;
  Tuning tuning_;
  bool prepared_ = false;
  bool changed_ = false;
};

// For an encoder that takes a new rate only by reopening, which costs a key frame: a
// change waits until it matters. It must differ from the running rate by at least 15 %
// (what the stream may miss its target by anyway); a rise then waits until 3 s have
// passed since the encoder was (re)opened, so a governor that climbs in small steps
// reopens it at most once in that time; a drop applies at the next frame, because the
// path that asked for it cannot carry the old rate and refused frames cost key frames too.
class ReopenPolicy {
 public:
  static constexpr double kMinChange = 0.15;
  static constexpr int64_t kRiseSpacingNs = 3'000'000'000;

  // The encoder (re)opened at `bitrate`; its first frame starts the spacing.
  void opened(int64_t bitrate);
  // Called with every frame's time before `due`.
  void frame(int64_t now_ns);
  // Whether to reopen for `wanted` now.
  bool due(int64_t wanted) const;

 private:
  int64_t running_ = 0;
  std::optional<int64_t> opened_at_;
  int64_t now_ = 0;
};

}  // namespace encode::compression
