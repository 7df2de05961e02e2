// The task pool under bursts of calls with quiet spells between them, so that threads above
// the kept ones end while others start and run: every started task runs exactly once, the
// pool stays within its bounds, and neither `spawn` nor `stop` ever waits on a running
// thread. A watchdog ends the process when one of them does not come back, so a hang shows
// as a failure with its place named rather than as the test's time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/tasks.h"

namespace {

using namespace std::chrono_literals;

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs `f`; the process ends when it has not returned within the limit.
  template <class F>
  auto guard(const std::string& what, F&& f) {
    {
      std::lock_guard lock(mu_);
      what_ = what;
      since_ = std::chrono::steady_clock::now();
      inside_ = true;
    }
    struct Leave {
      Watchdog* w;
      ~Leave() {
        std::lock_guard lock(w->mu_);
        w->inside_ = false;
      }
    } leave{this};
    return f();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      cv_.wait_for(lock, 100ms);
      if (inside_ && std::chrono::steady_clock::now() - since_ > limit_) {
        std::fprintf(stderr, "watchdog: %s did not return within %lld s\n", what_.c_str(),
                     static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool inside_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point since_;
  std::thread thread_;
};

struct Shape {
  const char* name;
  std::size_t kept;
  std::size_t max;
  std::size_t queued;
};

TEST(ShellTaskPoolStress, BurstsAndQuietEndsNeverHangAndRunEveryTaskOnce) {
  const Shape shapes[] = {
      {"no thread kept", 0, 8, 0},
      {"one kept", 1, 8, 0},
      {"two kept", 2, 6, 0},
      {"kept threads only", 3, 0, 0},
      // Longer than all the rounds' calls together, so that a slow machine never fills it.
      {"waiting line", 0, 3, 4096},
  };
  Watchdog dog(20s);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    std::atomic<int> ran{0};
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    int started = 0, busy = 0;
    {
      shell::TaskPool pool("stress", s.kept, s.max, 2ms, s.queued);
      for (int round = 0; round < 400; ++round) {
        // Bursts of 1 to 9 tasks of uneven length, then a quiet spell of 0 to 4 ms: threads
        // end at staggered times, in any order, while new ones start beside them.
        int burst = 1 + (round * 7919) % 9;
        for (int i = 0; i < burst; ++i) {
          auto spawned = dog.guard("spawn in round " + std::to_string(round), [&] {
            return pool.spawn([&, i] {
              int now = ++running;
              for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
              }
              std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 4)));
              --running;
              ++ran;
            });
          });
          if (spawned == shell::TaskPool::Spawned::Started) ++started;
          else if (spawned == shell::TaskPool::Spawned::Busy) ++busy;
          else ADD_FAILURE() << "refused as stopping in round " << round;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
      }
      dog.guard("stop", [&] {
        pool.stop();
        return 0;
      });
      EXPECT_EQ(pool.spawn([] {}), shell::TaskPool::Spawned::Stopping);
    }
    EXPECT_EQ(ran.load(), started);
    std::size_t bound = s.max > s.kept ? s.max : s.kept;
    EXPECT_LE(static_cast<std::size_t>(most.load()), bound);
    EXPECT_GT(started, 0);
    // A pool with a waiting line or fixed threads takes every call of these bursts.
    if (s.queued > 0 || s.max <= s.kept) {
      EXPECT_EQ(busy, 0);
    }
  }
}

TEST(ShellTaskPoolStress, TheWaitingLineIsBoundedAndEveryCallInItRuns) {
  Watchdog dog(20s);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int holding = 0;
  std::vector<int> order;
  auto hold = [&] {
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  };
  {
    shell::TaskPool pool("line", 0, 2, 2ms, 3);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(pool.spawn(hold), shell::TaskPool::Spawned::Started);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding == 2; }));
    }
    // Both threads are busy: three calls wait in line, the fourth is refused.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(pool.spawn([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      }),
                shell::TaskPool::Spawned::Started);
    EXPECT_EQ(pool.spawn([] {}), shell::TaskPool::Spawned::Busy);
    EXPECT_EQ(pool.threads(), 2u);
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    dog.guard("stop", [&] {
      pool.stop();
      return 0;
    });
  }
  // Two threads take the line, so in any order; each waiting call runs once.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The disk pool's shape with its answers handed to a taker that is sometimes slow (the event
// loop): bursts of calls with quiet ends, answers of uneven size up to beyond the bound.
// The bytes handed on and not taken never pass the bound (but for one piece larger than it,
// alone), every call answers once, and no spawn, hand-over or stop ever hangs.
TEST(ShellTaskPoolStress, AnswersHandedToASlowTakerStayWithinTheirBound) {
  constexpr std::size_t kBound = 64 * 1024;
  Watchdog dog(20s);
  auto line = shell::HandOver::make(kBound);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<void>> waiting;  // answers not taken yet
  bool closing = false;
  std::atomic<std::size_t> most{0};
  std::atomic<int> answered{0};
  // The taker: takes one answer at a time, now and then after a pause.
  std::thread taker([&] {
    for (int n = 0;; ++n) {
      std::shared_ptr<void> token;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closing || !waiting.empty(); });
        if (waiting.empty()) return;
        token = std::move(waiting.front());
        waiting.pop_front();
      }
      if (n % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 5)));
      token.reset();
    }
  });
  int started = 0;
  {
    shell::TaskPool pool("handover", 0, 4, 2ms, 4096);
    for (int round = 0; round < 300; ++round) {
      int burst = 1 + (round * 7919) % 12;
      for (int i = 0; i < burst; ++i) {
        // Sizes of 1 byte to twice the bound.
        std::size_t size = 1 + (static_cast<std::size_t>(round) * 104729 + i * 7u) % (2 * kBound);
        auto spawned = dog.guard("spawn in round " + std::to_string(round), [&] {
          return pool.spawn([&, size] {
            auto token = line->hold(size);
            std::size_t now = line->held();
            if (size <= kBound) {
              for (std::size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
              }
            }
            {
              std::lock_guard lock(mu);
              waiting.push_back(std::move(token));
            }
            cv.notify_one();
            ++answered;
          });
        });
        if (spawned == shell::TaskPool::Spawned::Started) ++started;
        else ADD_FAILURE() << "refused in round " << round;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    }
    dog.guard("stop", [&] {
      pool.stop();
      return 0;
    });
  }
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  cv.notify_all();
  dog.guard("the taker's end", [&] {
    taker.join();
    return 0;
  });
  EXPECT_EQ(answered.load(), started);
  EXPECT_LE(most.load(), kBound);
  EXPECT_EQ(line->held(), 0u);
}

}  // namespace
