// Monotonic time (CLOCK_MONOTONIC) and an injectable clock, so timers can be tested
// without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace common::clock {

using Duration = std::chrono::nanoseconds;

// A reading of CLOCK_MONOTONIC in nanoseconds.
struct Instant {
  std::int64_t ns = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend Instant operator+(Instant a, Duration d) { return Instant{a.ns + d.count()}; }
  friend Instant operator-(Instant a, Duration d) { return Instant{a.ns - d.count()}; }
  friend Duration operator-(Instant a, Instant b) { return Duration(a.ns - b.ns); }
  Instant& operator+=(Duration d) { ns += d.count(); return *this; }
  // Time from `earlier` to this instant, 0 when `earlier` is later.
  Duration since(Instant earlier) const { return ns > earlier.ns ? Duration(ns - earlier.ns) : Duration(0); }
};

// CLOCK_MONOTONIC now.
Instant monotonic_now();
// Wall clock in whole milliseconds since the Unix epoch (0 when the clock reads earlier);
// for log lines and documents only.
std::uint64_t wall_millis();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class MonotonicClock final : public Clock {
 public:
  Instant now() const override { return monotonic_now(); }
};

// The process's shared monotonic clock.
const Clock& system();

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{1'000'000'000}) : ns_(start.ns) {}
  Instant now() const override { return Instant{ns_.load(std::memory_order_acquire)}; }
  void advance(Duration d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }
  void set(Instant t) { ns_.store(t.ns, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace common::clock
