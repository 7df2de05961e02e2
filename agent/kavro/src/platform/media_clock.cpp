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

namespace {

class SystemClock final : public Clock {
 public:
  common::clock::Instant now() const override { return common::clock::monotonic_now(); }

  void sleep(common::clock::Duration d) override {
    const int64_t ns = d.count();
    if (ns <= 0) return;
    // clock_nanosleep resumes after interruptions through the remaining time.
    timespec req{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    timespec rem{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) != 0) req = rem;
  }

  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, common::clock::Duration timeout,
            const std::function<bool()>& ready) override {
    return cv.wait_for(lock, timeout.count() < 0 ? common::clock::Duration(0) : timeout, ready);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace platform
