#include "transport/ifwatch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>

namespace transport::ice_policy::ifwatch {
namespace {

using namespace std::chrono_literals;

InterfaceAddress entry(const char* name, std::uint8_t last) {
  return {name, Addr{false, {198, 51, 100, last}}};
}

// Hands out scripted snapshots, then repeats the last good one; counts the calls.
struct Script {
  std::mutex m;
  std::deque<common::Result<Snapshot, int>> steps;
  Snapshot last;
  int calls = 0;

  InterfaceWatcher::Walk walk() {
    return [this]() -> common::Result<Snapshot, int> {
      std::lock_guard lock(m);
      ++calls;
      if (steps.empty()) return last;
      auto r = std::move(steps.front());
      steps.pop_front();
      if (r) last = *r;
      return r;
    };
  }
  // Waits until every scripted step was taken and one more snapshot after it.
  void drain(int total) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(m);
        if (calls > total) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the watcher did not take its snapshots";
  }
};

TEST(InterfaceWatcher, ScriptedSnapshots) {
  const Snapshot a{entry("eth0", 1), entry("lo", 2)};
  const Snapshot a_reordered{entry("lo", 2), entry("eth0", 1), entry("eth0", 1)};
  Snapshot a_plus = a;
  a_plus.push_back(entry("eth0", 3));
  struct Case {
    const char* name;
    std::vector<std::optional<Snapshot>> steps;  // nullopt: a failed snapshot
    bool changed;
  };
  const std::vector<Case> cases{
      {"same set in another order, with a duplicate", {a, a_reordered}, false},
      {"a second address", {a, a_plus}, true},
      {"first snapshot failed", {std::nullopt, a, a}, false},
      {"first failed, then a real difference", {std::nullopt, a, a_plus}, true},
      {"failure between equal snapshots", {a, std::nullopt, a}, false},
  };
  for (const auto& c : cases) {
    Script script;
    for (const auto& s : c.steps) {
      if (s) {
        script.steps.emplace_back(*s);
      } else {
        script.steps.emplace_back(common::err(EIO));
      }
    }
    auto w = InterfaceWatcher::start_with(script.walk(), 1ms);
    ASSERT_TRUE(w);
    script.drain(int(c.steps.size()));
    EXPECT_EQ((*w)->take_changed(), c.changed) << c.name;
    EXPECT_FALSE((*w)->take_changed()) << c.name;
  }
}

// The log's account of a change names exactly what went and what came.
TEST(InterfaceWatcher, DifferenceNamesWhatWentAndCame) {
  const InterfaceAddress v6{"eth0", *Addr::parse_ip("fe80::1", 0)};
  const InterfaceAddress odd{"ve\x1b[2J", Addr{false, {203, 0, 113, 9}}};
  struct Case {
    const char* name;
    Snapshot before, after;
    std::string text;
  };
  const std::vector<Case> cases{
      {"equal", {entry("eth0", 1)}, {entry("eth0", 1)}, ""},
      {"one came", {entry("eth0", 1)}, {entry("eth0", 1), v6}, "new: eth0 fe80::1"},
      {"one went, one came", {entry("eth0", 1), entry("lo", 2)}, {entry("eth0", 3), entry("lo", 2)},
       "gone: eth0 198.51.100.1; new: eth0 198.51.100.3"},
      {"a name with control bytes", {}, {odd}, "new: ve\\x1b[2J 203.0.113.9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(difference(normalize(c.before), normalize(c.after)), c.text) << c.name;
}

TEST(InterfaceWatcher, DropEndsTheThreadWithoutWaitingOutThePeriod) {
  Script script;
  // A period that a thread waiting it out would make the test sit through.
  constexpr auto kPeriod = std::chrono::seconds(60);
  auto w = InterfaceWatcher::start_with(script.walk(), kPeriod);
  ASSERT_TRUE(w);
  script.drain(0);
  const auto before = std::chrono::steady_clock::now();
  w->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kPeriod);

  // A thread that has already ended (its snapshot source failed hard) still drops cleanly.
  auto ended = InterfaceWatcher::start_with([]() -> common::Result<Snapshot, int> { throw std::runtime_error("gone"); },
                                            1ms);
  ASSERT_TRUE(ended);
  std::this_thread::sleep_for(10ms);
  ended->reset();
}

TEST(InterfaceWatcher, WalkListsTheLoopback) {
  const auto snap = walk();
  ASSERT_TRUE(snap);
  bool loopback = false;
  for (const auto& e : *snap) loopback = loopback || (!e.address.v6 && e.address.ip[0] == 127);
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace transport::ice_policy::ifwatch
