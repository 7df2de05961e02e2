#include "platform/media_clock.h"

#include <time.h>

#include <chrono>
#include <limits>
#include <thread>

namespace platform {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ns;
  if (__builtin_mul_overflow(int64_t{ts.tv_sec}, int64_t{1'000'000'000}, &ns)) {
    return std::numeric_limits<int64_t>::max();
  }
  return saturating_add(ns, ts.tv_nsec);
}

namespace {

class SystemClock final : public Clock {
 public:
  int64_t now_ns() override { return monotonic_now_ns(); }

  void sleep_ns(int64_t ns) override {
    if (ns <= 0) return;
    // clock_nanosleep resumes after interruptions through the remaining time.
    timespec req{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    timespec rem{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) != 0) req = rem;
  }

  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t timeout_ns,
            const std::function<bool()>& ready) override {
    return cv.wait_for(lock, std::chrono::nanoseconds(timeout_ns < 0 ? 0 : timeout_ns), ready);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace platform
