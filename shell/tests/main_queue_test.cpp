// The event loop's queue under posts from another thread that never let it run dry: the
// loop's own sources (input at the default priority, the web engine's messages, layout and
// drawing below them) each take their turns between short runs of it, the queue keeps its
// order, and run_queued runs what was queued when it was called and no more.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/main_thread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void spin(std::chrono::microseconds d) {
  for (auto until = Clock::now() + d; Clock::now() < until;) {
  }
}

// Runs the loop until `done` or until `limit` passed; false when it did not come.
template <class Done>
bool iterate_until(Done done, Clock::duration limit) {
  for (auto until = Clock::now() + limit; !done();) {
    if (Clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// A source of the loop's own that fires every 10 ms: how often it fired, and the most closures
// of the queue that ran between two of its turns.
struct Ticker {
  const std::atomic<long>* ran = nullptr;
  long ran_at_last = 0;
  long ticks = 0;
  long most_between = 0;
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  static gboolean tick(gpointer p) {
    auto* t = static_cast<Ticker*>(p);
    const long ran = t->ran->load();
    t->most_between = std::max(t->most_between, ran - t->ran_at_last);
    t->ran_at_last = ran;
    ++t->ticks;
    auto now = Clock::now();
    t->longest = std::max(t->longest, now - t->last);
    t->last = now;
    return G_SOURCE_CONTINUE;
  }
};

TEST(ShellMainQueue, AQueueThatNeverRunsDryLeavesTheLoopToItsOwnSources) {
  shell::detail::open_main_queue();
  // Closures of 100 µs each, about 64 of them always waiting until all were posted: a loop
  // that serves the queue until it is empty runs them all in one go.
  constexpr long kClosures = 3000;
  std::atomic<long> posted{0}, ran{0};
  long last = -1;
  bool in_order = true;
  std::thread poster([&] {
    while (posted < kClosures) {
      if (posted - ran >= 64) {
        std::this_thread::yield();
        continue;
      }
      long n = posted++;
      shell::post_to_main([&, n] {
        spin(100us);
        in_order = in_order && n == last + 1;
        last = n;
        ++ran;
      });
    }
  });

  struct Case {
    const char* what;
    int priority;
    Ticker ticker;
    guint id = 0;
  };
  Case cases[] = {{"input", G_PRIORITY_DEFAULT, {}},
                  {"the web engine's messages", G_PRIORITY_HIGH_IDLE, {}},
                  {"drawing", G_PRIORITY_HIGH_IDLE + 20, {}}};
  for (Case& c : cases) {
    c.ticker.ran = &ran;
    c.id = g_timeout_add_full(c.priority, 10, Ticker::tick, &c.ticker, nullptr);
  }
  // However busy the machine, the sources take their turns between short runs of the queue:
  // counted in closures, which a descheduled loop does not run either.
  EXPECT_TRUE(iterate_until([&] { return ran == kClosures; }, 120s));
  poster.join();
  for (Case& c : cases) {
    g_source_remove(c.id);
    std::printf("%s: %ld turns, at most %ld closures between two, the longest wait %lld ms\n", c.what, c.ticker.ticks,
                c.ticker.most_between,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(c.ticker.longest).count()));
    EXPECT_GE(c.ticker.ticks, 3) << c.what << " had no turns while the queue was full";
    EXPECT_LT(c.ticker.most_between, kClosures / 10) << c.what << " waited for that many closures";
  }
  EXPECT_TRUE(in_order);

  // Closures that post more: run_queued runs the ten that were there, the loop the rest.
  std::atomic<int> first{0}, second{0};
  std::thread([&] {
    for (int i = 0; i < 10; ++i)
      shell::post_to_main([&] {
        ++first;
        shell::post_to_main([&] { ++second; });
      });
  }).join();
  shell::run_queued();
  EXPECT_EQ(first.load(), 10);
  EXPECT_EQ(second.load(), 0);
  EXPECT_TRUE(iterate_until([&] { return second == 10; }, 60s));

  shell::detail::close_main_queue();
  EXPECT_FALSE(shell::main_queue_open());
  EXPECT_FALSE(shell::post_to_main([] {}));
}

}  // namespace
