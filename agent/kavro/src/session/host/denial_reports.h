// What the session remembers of refused room frames and joins, and how it reports them.
// A viewer of the session (or one that just left it) has each of its refusals reported once
// per reason, by its id. Ids that never joined are another matter: anyone in the room can
// make up new ones without end, and long ones at that. So what is kept of them is bounded
// (the least recently seen goes first when full, and an id unseen for a while is forgotten),
// the first of each reason in a window is reported by its id (left out when too long to give
// whole, shown_id.h), and the rest of that window as one report per reason whose count goes
// to the log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "signal/admission.h"

namespace session::host {

using common::clock::Duration;
using common::clock::Instant;
using kavro::signal::admission::DenialReason;

// A set of the reasons already reported for one id.
using ReasonSet = std::uint32_t;
static_assert(kavro::signal::admission::kDenialReasons <= 32, "every reason has its bit");
inline ReasonSet bit(DenialReason r) { return ReasonSet{1} << static_cast<unsigned>(r); }

// Ids and the reasons reported for them, at most `cap` of them, each dropped once unseen for
// `keep`. An id is held by a key of bounded size: whole up to 128 bytes, beyond that its
// first 64 bytes, its length and a hash of the whole (two long ids that agree on all three
// share an entry: at worst a report is left out).
class IdLedger {
 public:
  IdLedger(std::size_t cap, Duration keep) : cap_(cap), keep_(keep) {}

  // The entry's reasons, its last sighting moved to `now`; nullptr when the id has none.
  ReasonSet* find(std::string_view id, Instant now);
  // A fresh entry with no reasons (replacing any), the least recently seen dropped when full.
  ReasonSet& put(std::string_view id, Instant now);
  void erase(std::string_view id);
  // Drops the entries unseen for `keep` by `now`.
  void age(Instant now);
  std::size_t size() const { return order_.size(); }

  static constexpr std::size_t kWholeKey = 128;

 private:
  struct Entry {
    std::string key;
    ReasonSet reasons = 0;
    Instant seen{};
  };
  static std::string key_of(std::string_view id);

  std::size_t cap_;
  Duration keep_;
  std::list<Entry> order_;  // least recently seen first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class DenialReports {
 public:
  enum class Verdict {
    Repeat,   // reported before: a debug line at most
    Report,   // report it by its id
    First,    // an id that never joined, the first of its reason in the window: by its id
    Counted   // an id that never joined, counted for the window's report
  };
  struct Tally {
    DenialReason reason;
    std::uint64_t count;
  };

  static constexpr std::size_t kStrangers = 1024;
  static constexpr std::size_t kDeparted = 256;
  static constexpr Duration kKeep = std::chrono::minutes(10);
  static constexpr Duration kWindow = std::chrono::seconds(10);

  // A denial for an id that is no viewer of the session.
  Verdict note(std::string_view id, DenialReason reason, Instant now);
  // A viewer entered the session: whatever was held of its id goes.
  void admitted(std::string_view id);
  // A viewer left: its late frames are still its own to report (once per reason).
  void left(std::string_view id, Instant now);
  // The window's counts once it has run its length by `now` (and an empty list before, or
  // when nothing was counted); the next id that never joined opens the next window.
  bool due(Instant now) const { return window_ && now.since(*window_) >= kWindow; }
  std::vector<Tally> take(Instant now);
  // Whatever was counted, window or not (the session's end).
  std::vector<Tally> take_all();
  // Forgets the ids unseen for `kKeep`.
  void age(Instant now);

  std::size_t strangers() const { return strangers_.size(); }
  std::size_t departed() const { return departed_.size(); }
  // Length of the window that `take` closes, up to `now`.
  Duration window_length(Instant now) const { return window_ ? now.since(*window_) : Duration(0); }

 private:
  IdLedger strangers_{kStrangers, kKeep};
  IdLedger departed_{kDeparted, kKeep};
  std::optional<Instant> window_;
  ReasonSet first_reported_ = 0;
  std::array<std::uint64_t, kavro::signal::admission::kDenialReasons> counts_{};
};

}  // namespace session::host
