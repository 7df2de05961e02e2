// The event loop's queue under posts from another thread that never let it run dry: the
// loop's own sources (input at the default priority, the web engine's messages, layout and
// drawing below them) are each served within a short wait, the queue keeps its order, and
// run_queued runs what was queued when it was called and no more.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <algorithm>
#include <chrono>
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
bool iterate_until(Done done, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; !done();) {
    if (Clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// A source of the loop's own that fires every 10 ms, and the longest it had to wait.
struct Ticker {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  static gboolean tick(gpointer p) {
    auto* t = static_cast<Ticker*>(p);
    auto now = Clock::now();
    t->longest = std::max(t->longest, now - t->last);
    t->last = now;
    return G_SOURCE_CONTINUE;
  }
};

TEST(ShellMainQueue, AQueueThatNeverRunsDryLeavesTheLoopToItsOwnSources) {
  shell::detail::open_main_queue();
  std::atomic<bool> flooding{true};
  std::atomic<long> posted{0}, ran{0};
  long last = -1;
  bool in_order = true;
  // Keeps about 64 closures of 100 µs each waiting; gives up after 5 s, so that a loop that
  // serves the queue until it is empty returns at all.
  std::thread poster([&] {
    for (auto until = Clock::now() + 5s; flooding && Clock::now() < until;) {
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
  for (Case& c : cases) c.id = g_timeout_add_full(c.priority, 10, Ticker::tick, &c.ticker, nullptr);
  auto start = Clock::now();
  iterate_until([&] { return Clock::now() - start > 1s; }, 10000ms);
  flooding = false;
  for (Case& c : cases) {
    g_source_remove(c.id);
    auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::max(c.ticker.longest, Clock::now() - c.ticker.last))
                       .count();
    EXPECT_LT(longest, 250) << c.what << " waited that long for the loop";
  }
  // The queue had its turns between them.
  EXPECT_GT(ran.load(), 1000);
  poster.join();
  EXPECT_TRUE(iterate_until([&] { return ran == posted; }, 5000ms));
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
  EXPECT_TRUE(iterate_until([&] { return second == 10; }, 5000ms));

  shell::detail::close_main_queue();
  EXPECT_FALSE(shell::main_queue_open());
  EXPECT_FALSE(shell::post_to_main([] {}));
}

}  // namespace
