// The media clock and the waits of the media code. The capture's time-outs and sleeps
// go through a Clock so that tests run minutes of waiting in no time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds of the monotonic clock, saturating at the signed 64-bit limits.
  virtual int64_t now_ns() = 0;
  virtual void sleep_ns(int64_t ns) = 0;
  // Waits on `cv` (with `lock` held) until `ready` holds or `timeout_ns` passed;
  // returns `ready()`.
  virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    int64_t timeout_ns, const std::function<bool()>& ready) = 0;
};

// CLOCK_MONOTONIC and real waiting.
Clock& system_clock();

// Reads CLOCK_MONOTONIC in nanoseconds, saturating at INT64_MAX.
int64_t monotonic_now_ns();

// a + b without wrapping.
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace platform

namespace platform::macos::clock {
// The uptime clock the media time stamps are read from.
inline int64_t now_ticks() { return platform::monotonic_now_ns(); }
}  // namespace platform::macos::clock
