// The media clock and the waits of the media code. The capture's time-outs and sleeps
// go through a Clock so that tests run minutes of waiting in no time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/clock.h"

namespace platform {

// Readings are the program's one monotonic time type; a media time stamp takes its
// nanoseconds (`.ns`) where a frame or sample is stamped.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual common::clock::Instant now() const = 0;
  virtual void sleep(common::clock::Duration d) = 0;
  // Waits on `cv` (with `lock` held) until `ready` holds or `timeout` passed; returns `ready()`.
  virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    common::clock::Duration timeout, const std::function<bool()>& ready) = 0;
};

// CLOCK_MONOTONIC and real waiting.
Clock& system_clock();

// a + b without wrapping.
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace platform

namespace platform::macos::clock {
// The uptime clock the media time stamps are read from.
inline int64_t now_ticks() { return common::clock::monotonic_now().ns; }
}  // namespace platform::macos::clock
