#pragma once
// Notices changes of the machine's interfaces and addresses: a thread takes a snapshot every
// 2 s and raises a shared flag when the set differs from the previous one. The session
// swaps the flag to false on every pass.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "transport/admit.h"

namespace transport::ice_policy::ifwatch {

struct InterfaceAddress {
  std::string name;  // UTF-8, invalid bytes replaced
  Addr address;
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};
using Snapshot = std::vector<InterfaceAddress>;

// One snapshot through getifaddrs (IPv4 and IPv6 entries only), or the errno.
common::Result<Snapshot, int> walk();

// Sorted by name bytes, then IPv4 before IPv6, then address bytes, without duplicates:
// two snapshots list the same set exactly when their normal forms are equal.
Snapshot normalize(Snapshot s);

// What went and what came between two normal forms, for the log: "gone: lo 127.0.0.2;
// new: veth0 fe80::1" (names with control bytes escaped); empty when they are equal.
std::string difference(const Snapshot& before, const Snapshot& after);

class InterfaceWatcher {
 public:
  using Walk = std::function<common::Result<Snapshot, int>()>;

  // Starts the thread "kavro-ifwatch"; the error is the errno of a failed thread start.
  static common::Result<std::unique_ptr<InterfaceWatcher>, int> start();
  // For tests: another snapshot source and period.
  static common::Result<std::unique_ptr<InterfaceWatcher>, int> start_with(Walk walk, common::clock::Duration period);

  // Stops the thread without waiting out the period and joins it.
  ~InterfaceWatcher();
  InterfaceWatcher(const InterfaceWatcher&) = delete;
  InterfaceWatcher& operator=(const InterfaceWatcher&) = delete;

  // The session's read: the flag's old value, leaving it false.
  bool take_changed() { return state_->changed.exchange(false); }
  std::atomic<bool>& changed() { return state_->changed; }

 private:
  struct State {
    std::atomic<bool> changed{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };
  InterfaceWatcher() : state_(std::make_shared<State>()) {}
  static void watch(const std::shared_ptr<State>& state, const Walk& walk, common::clock::Duration period);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace transport::ice_policy::ifwatch
