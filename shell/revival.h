// Whether a window's page is loaded again after its web process ended (killed, as the
// out-of-memory killer does, or crashed). Deaths are counted among the last loads the window
// was given (its first page, a page the program or the person asked for, a load after a
// death), never in a span of time alone: a page that dies as it loads stops being loaded again
// after a few tries however slowly a busy machine goes through them. Time only ever forgives:
// a page that stayed up long after it loaded had come back, and what ended before it no
// longer counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "common/clock.h"

namespace shell {

class Revival {
 public:
  // The loads looked at, and how many deaths among them end the loads after a death.
  static constexpr std::size_t kLoads = 8;
  static constexpr std::size_t kDeaths = 4;
  // A page up this long after its load finished came back for good.
  static constexpr std::chrono::minutes kSettled{10};

  // The window was given a page to load.
  void given();
  // The page given last finished loading.
  void finished(common::clock::Instant now);
  // The web process ended while the page given last was shown or loading: true when it is to
  // be loaded again (the load after the death is given() then), false when the window gives up.
  bool died(common::clock::Instant now);
  // The person asked for the page once more: nothing counts against it.
  void restart();
  // Deaths among the last loads.
  std::size_t deaths() const;
  // The last loads looked at (at most kLoads).
  std::size_t loads() const { return loads_.size(); }

 private:
  std::deque<bool> loads_;  // oldest first; true: ended with the web process's death
  std::optional<common::clock::Instant> up_since_;
};

}  // namespace shell
