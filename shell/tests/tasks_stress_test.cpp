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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/builtin.h"
#include "shell/main_thread.h"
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

// Rounds of bursts and quiet ends per pool shape: a fixed amount of work, whatever the
// machine's pace, enough that threads end beside new ones starting many times over.
constexpr int kRounds = 150;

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
      for (int round = 0; round < kRounds; ++round) {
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
    for (int round = 0; round < kRounds; ++round) {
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


// The disk calls of several pages on the disk pool, answered on a loop of the test's own: a
// page that takes its answers at once, one that takes them late, and one that never takes
// them, in bursts with quiet ends, the late and the stalled page going amid their calls and
// new ones coming in their place. A page that takes nothing holds back only its own calls:
// another page's call is answered every time it is asked while the stalled page holds what it
// was given. Every call is answered once; a call of a page that went before it started never
// runs and is answered as gone; what a page holds untaken stays within its allowance (and the
// answers its running calls bring), and no spawn, answer or page end ever hangs.
namespace disk_lines {

using shell::builtin::PageId;

enum class Taker { AtOnce, Late, Never };

struct Page {
  PageId id;
  Taker taker;
  std::deque<std::shared_ptr<void>> held;  // answers given and not taken
};

}  // namespace disk_lines

TEST(ShellTaskPoolStress, APageThatTakesNothingHoldsOnlyItsOwnDiskCalls) {
  using namespace disk_lines;
  namespace builtin = shell::builtin;
  Watchdog dog(20s);
  shell::detail::open_main_queue();  // this thread is the loop
  shell::App app(shell::AppConfig{});
  builtin::Resources resources;
  shell::fs_scope::Scope scope;
  builtin::Host host{app, resources, scope, {}, {}, {}, 1, {}, {}, {}, {}, {}, 0};
  host.windows = [] { return std::vector<builtin::WindowView>{}; };

  std::vector<std::unique_ptr<std::atomic<bool>>> runs;
  std::vector<int> answers;
  std::vector<bool> dropped;  // answered as gone
  std::deque<Page> pages = {{1, Taker::AtOnce, {}}, {2, Taker::Late, {}}, {3, Taker::Never, {}}};
  PageId next_page = 4;
  std::size_t most_untaken = 0;
  // The stalled page's answers fill its allowance in a few calls, the late page's in a dozen
  // or two, so that it reaches it between its takes; the page that takes at once needs no
  // more than small ones. Each call's bytes are written once, so small answers keep the work
  // small.
  constexpr std::size_t kLargest = 2u << 20;
  auto largest = [&](Taker taker) {
    return taker == Taker::Never ? kLargest : taker == Taker::Late ? kLargest / 2 : std::size_t{4096};
  };

  auto find_page = [&](PageId id) -> Page* {
    for (auto& p : pages)
      if (p.id == id) return &p;
    return nullptr;
  };
  // One call of `page`, answered with `size` bytes.
  auto call = [&](PageId page, std::size_t size) {
    const std::size_t n = runs.size();
    runs.push_back(std::make_unique<std::atomic<bool>>(false));
    answers.push_back(0);
    dropped.push_back(false);
    auto* ran = runs.back().get();
    auto answered = [&, n](bool ok, const std::string& json) {
      ++answers[n];
      if (!ok && json.find(builtin::kCallingPageGone) != std::string::npos) dropped[n] = true;
    };
    shell::Reply reply([answered](bool ok, std::string json) { answered(ok, json); },
                       [&, answered, page](bool ok, std::string json, std::shared_ptr<void> held) {
                         answered(ok, json);
                         Page* p = find_page(page);
                         if (p && p->taker != Taker::AtOnce) p->held.push_back(std::move(held));
                       });
    builtin::Ctx ctx{host, builtin::WindowView{"w", nullptr, nullptr, nullptr, page}, "fs.read_dir"};
    builtin::off_loop(ctx, std::move(reply), [ran, size](shell::Reply& r) {
      ran->store(true);
      std::this_thread::sleep_for(std::chrono::microseconds(size % 300));
      r.ok(std::string(size, 'x'));
    });
  };
  std::set<Taker> filled;  // pages whose allowance held their calls back at some time
  // A turn of the loop: the answers that came reach their pages.
  auto turn = [&] {
    shell::run_queued();
    for (const auto& p : pages)
      if (auto it = host.disk_lines.find(p.id); it != host.disk_lines.end()) {
        most_untaken = std::max(most_untaken, it->second.untaken);
        if (it->second.untaken >= builtin::kPageAnswerBytes) filled.insert(p.taker);
      }
  };
  // The late page takes its oldest answer once a round, never per wait, so that a slow
  // machine neither runs more of its calls nor fewer; it is given more than that.
  auto late_takes = [&] {
    for (auto& p : pages)
      if (p.taker == Taker::Late && !p.held.empty()) p.held.pop_front();
  };
  // Turns until call `n` was answered.
  auto until_answered = [&](std::size_t n, const std::string& what) {
    dog.guard(what, [&] {
      while (answers[n] == 0) {
        turn();
        std::this_thread::sleep_for(200us);
      }
      return 0;
    });
  };
  auto end_page = [&](Taker taker) {
    auto it = std::find_if(pages.begin(), pages.end(), [&](const Page& p) { return p.taker == taker; });
    builtin::drop_disk_calls(host, it->id, builtin::kCallingPageGone);
    it->held.clear();  // a page that went takes nothing more, and holds nothing
    it->id = next_page++;
  };

  for (int round = 0; round < 60; ++round) {
    for (auto& p : pages) {
      const int burst = 1 + (round * 7919 + static_cast<int>(p.id)) % 6;
      for (int i = 0; i < burst; ++i) call(p.id, 1 + (static_cast<std::size_t>(round) * 104729 + i * 7919u) % largest(p.taker));
    }
    late_takes();
    for (int t = 0; t < round % 4; ++t) {
      turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(t));
    }
    // A call of the page that takes its answers comes back while the stalled page holds.
    if (round % 5 == 4) {
      const std::size_t probe = runs.size();
      call(pages.front().id, 100);
      until_answered(probe, "another page's call in round " + std::to_string(round));
    }
    if (round % 20 == 19) end_page(Taker::Never);
    if (round % 25 == 24) end_page(Taker::Late);
  }
  // The stalled page goes last, and the late one takes all it is given from now on: every
  // call is answered then.
  end_page(Taker::Never);
  dog.guard("the last answers", [&] {
    while (std::any_of(answers.begin(), answers.end(), [](int a) { return a == 0; })) {
      turn();
      for (auto& p : pages) p.held.clear();
      std::this_thread::sleep_for(200us);
    }
    return 0;
  });
  for (auto& p : pages) p.held.clear();
  shell::run_queued();

  int ran = 0, gone = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], 1) << "call " << i;
    if (dropped[i]) {
      ++gone;
      EXPECT_FALSE(runs[i]->load()) << "call " << i << " ran for a page that went";
    }
    ran += runs[i]->load();
  }
  EXPECT_GT(gone, 0);
  EXPECT_GT(ran, 0);
  EXPECT_EQ(host.disk_calls, 0u);
  EXPECT_LE(host.disk->threads(), builtin::kDiskThreads);
  EXPECT_EQ(filled, (std::set<Taker>{Taker::Late, Taker::Never}));
  EXPECT_LE(most_untaken, builtin::kPageAnswerBytes + builtin::kDiskThreads * (kLargest + builtin::kDiskAnswerCost));
  EXPECT_EQ(builtin::untaken_bytes(host), 0u);
  dog.guard("the pool's end", [&] {
    host.disk->stop();
    return 0;
  });
  shell::detail::close_main_queue();
}

}  // namespace
