#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/assets.h"
#include "shell/main_thread.h"
#include "shell/revival.h"
#include "shell/tasks.h"
#include "shell/tray.h"

namespace {

TEST(ShellTray, LabelsKeepTheirUnderscores) {
  EXPECT_EQ(shell::tray_label("status: auth_error"), "status: auth__error");
  EXPECT_EQ(shell::tray_label("plain"), "plain");
}

TEST(ShellAssets, EveryUnknownPathFallsBackToTheEntryPage) {
  // Brotli of "<p>hi</p>" with the smallest window, stored uncompressed (a meta-block).
  static const char kIndex[] = "\x0b\x04\x80\x3c\x70\x3e\x68\x69\x3c\x2f\x70\x3e\x03";
  const shell::Asset table[] = {{"/index.html", {kIndex, sizeof kIndex - 1}}};
  for (const char* path : {"/", "", "/some/route/", "/index", "/missing.js"}) {
    auto s = shell::serve_path(table, path);
    ASSERT_TRUE(s) << path;
    EXPECT_EQ(s->bytes, "<p>hi</p>") << path;
    EXPECT_EQ(s->content_type, "text/html");
  }
  EXPECT_EQ(shell::content_type("/icon.svg", "<svg"), "image/svg+xml");
}

// A page whose web process ends is loaded again until it has ended on kDeaths of its last
// kLoads loads, however long each try took: only a page that stayed up long had come back.
TEST(ShellRevival, APageThatDiesAsItLoadsIsLoadedAgainAFewTimesOnly) {
  using namespace std::chrono_literals;
  shell::Revival r;
  common::clock::Instant t{1'000'000'000};
  r.given();
  r.finished(t);
  int loads_again = 0;
  // Each death an hour after its load: a slow machine's crash loop is a loop all the same.
  for (;; ++loads_again) {
    t += 1h;
    if (!r.died(t)) break;
    r.given();  // the load after the death, which dies before it finishes
    ASSERT_LT(loads_again, 100);
  }
  EXPECT_EQ(loads_again, static_cast<int>(shell::Revival::kDeaths) - 1);
  EXPECT_EQ(r.deaths(), shell::Revival::kDeaths);
  // The person's reload starts afresh.
  r.restart();
  r.given();
  EXPECT_TRUE(r.died(t));
  EXPECT_EQ(r.deaths(), 1u);
}

TEST(ShellRevival, APageThatCameBackAndStayedUpStartsAfresh) {
  shell::Revival r;
  common::clock::Instant t{1'000'000'000};
  r.given();
  for (int i = 0; i < 50; ++i) {
    r.finished(t);
    t += shell::Revival::kSettled;
    ASSERT_TRUE(r.died(t)) << i;
    EXPECT_EQ(r.deaths(), 1u);
    r.given();
  }
  // Up a moment short of it each time: the deaths add up, the last one above included.
  for (std::size_t i = 2; i < shell::Revival::kDeaths; ++i) {
    r.finished(t);
    t += shell::Revival::kSettled - std::chrono::seconds(1);
    ASSERT_TRUE(r.died(t)) << i;
    r.given();
  }
  EXPECT_FALSE(r.died(t));
}

// Deaths are counted among the last kLoads loads: loads the window was given between them
// that did not end so push old ones out, and a death with no load given since the last one
// counts as a load of its own.
TEST(ShellRevival, DeathsCountInAWindowOfLoads) {
  shell::Revival r;
  common::clock::Instant t{1'000'000'000};
  for (int round = 0; round < 20; ++round) {
    r.given();
    ASSERT_TRUE(r.died(t)) << round;  // one death, then healthy loads
    for (std::size_t i = 0; i + 1 < shell::Revival::kLoads; ++i) r.given();
  }
  EXPECT_EQ(r.deaths(), 1u);
  shell::Revival again;
  for (std::size_t i = 1; i < shell::Revival::kDeaths; ++i) ASSERT_TRUE(again.died(t)) << i;
  EXPECT_FALSE(again.died(t));
}

TEST(ShellMainThread, WaitersFailWhenTheLoopIsGone) {
  // No loop has opened the queue: a closure is refused and its future fails at once.
  auto fut = shell::run_on_main([] { return 1; });
  EXPECT_THROW(fut.get(), std::future_error);
}

// Tasks that hold their thread until released (or a deadline far beyond any assertion).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> holding{0};
  std::atomic<int> finished{0};
  void hold() {
    std::unique_lock lock(mu);
    ++holding;
    cv.wait_for(lock, std::chrono::seconds(5), [this] { return open; });
    ++finished;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ShellTaskPool, ACallStartsWhileNineOthersBlock) {
  shell::TaskPool pool("cmd", 4, 256);
  Gate gate;
  for (int i = 0; i < 9; ++i) ASSERT_EQ(pool.spawn([&] { gate.hold(); }), shell::TaskPool::Spawned::Started);
  std::promise<bool> tenth;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(pool.spawn([&] { tenth.set_value(gate.finished.load() == 0); }),
            shell::TaskPool::Spawned::Started);
  auto answered = tenth.get_future();
  // A wait that only catches a hang: a busy machine may start the tenth late, never after the nine.
  bool in_time = answered.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - started;
  gate.release();
  ASSERT_TRUE(in_time);
  // It ran beside the nine, not after one of them gave its thread back.
  EXPECT_TRUE(answered.get());
  RecordProperty("tenth_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(ShellTaskPool, AFloodPastTheCapIsRefusedAndTheQueueKeepsItsOrder) {
  {
    shell::TaskPool pool("cmd", 1, 3);
    Gate gate;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.spawn([&] { gate.hold(); }), shell::TaskPool::Spawned::Started);
    EXPECT_EQ(pool.spawn([] {}), shell::TaskPool::Spawned::Busy);
    EXPECT_LE(pool.threads(), 3u);
    gate.release();
    // Once the others are done the pool takes calls again.
    std::promise<void> ran;
    for (int i = 0; i < 6000; ++i) {
      if (pool.spawn([&] { ran.set_value(); }) == shell::TaskPool::Spawned::Started) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  }
  {
    shell::TaskPool serial("pid", 1);
    std::mutex mu;
    std::vector<int> order;
    for (int i = 0; i < 20; ++i)
      serial.spawn([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    serial.stop();
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(serial.spawn([] {}), shell::TaskPool::Spawned::Stopping);
  }
}

TEST(ShellTaskPool, ThreadsAboveTheKeptOnesEndWhenQuiet) {
  shell::TaskPool pool("cmd", 1, 16, std::chrono::milliseconds(50));
  Gate gate;
  for (int i = 0; i < 6; ++i) pool.spawn([&] { gate.hold(); });
  EXPECT_GE(pool.threads(), 6u);
  gate.release();
  for (int i = 0; i < 6000 && pool.threads() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ShellHandOver, APieceThatWouldPassTheBoundWaitsUntilEnoughWasTaken) {
  auto line = shell::HandOver::make(100);
  auto a = line->hold(60);
  auto b = line->hold(40);
  EXPECT_EQ(line->held(), 100u);
  std::promise<std::shared_ptr<void>> third;
  std::thread giver([&] { third.set_value(line->hold(30)); });
  auto got = third.get_future();
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  b.reset();  // 40 taken: 60 + 30 fits
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto c = got.get();
  giver.join();
  EXPECT_EQ(line->held(), 90u);
  a.reset();
  c.reset();
  EXPECT_EQ(line->held(), 0u);
  // A piece larger than the bound passes once nothing else is held, and holds the rest back.
  auto huge = line->hold(500);
  EXPECT_EQ(line->held(), 500u);
  std::promise<void> small;
  std::thread later([&] {
    auto t = line->hold(1);
    small.set_value();
  });
  EXPECT_EQ(small.get_future().wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  huge.reset();
  later.join();
  EXPECT_EQ(line->held(), 0u);
  // A token given back after its line's last owner let go.
  auto kept = line->hold(10);
  line.reset();
  kept.reset();
}

// A page handed large answers: at most its room of them untaken (and always one), the rest in
// arrival order as it takes them, however long it takes; a page that goes leaves what waited.
TEST(ShellPacing, AnswersWaitForRoomUntilThePageTakesThemOrGoes) {
  using Pacing = shell::Pacing<int>;
  std::vector<int> given_back;
  auto share = [&](int id) {
    return std::shared_ptr<void>(nullptr, [&given_back, id](void*) { given_back.push_back(id); });
  };
  auto ids = [](const Pacing::Handing& h) {
    std::vector<std::pair<int, std::uint64_t>> out;
    for (const auto& [a, n] : h) out.emplace_back(a, n);
    return out;
  };
  using Ids = std::vector<std::pair<int, std::uint64_t>>;
  Pacing p(100);

  EXPECT_EQ(ids(p.add(1, 60, share(1))), (Ids{{1, 1}}));
  EXPECT_EQ(ids(p.add(2, 40, share(2))), (Ids{{2, 2}}));  // 100 fits
  EXPECT_TRUE(p.add(3, 30, share(3)).empty());
  EXPECT_TRUE(p.add(4, 500, share(4)).empty());  // larger than the room: alone, in its turn
  EXPECT_TRUE(p.taken(7).empty()) << "a number never given takes nothing";
  EXPECT_TRUE(given_back.empty());
  EXPECT_EQ(ids(p.taken(1)), (Ids{{3, 3}}));  // 40 + 30
  EXPECT_EQ(given_back, (std::vector<int>{1}));
  EXPECT_TRUE(p.taken(2).empty()) << "500 waits for the page to hold nothing";
  EXPECT_EQ(ids(p.taken(3)), (Ids{{4, 4}}));
  EXPECT_TRUE(p.add(5, 10, share(5)).empty());
  EXPECT_EQ(given_back, (std::vector<int>{1, 2, 3}));

  // The page went: the next one starts with numbers the one that went never had.
  EXPECT_EQ(p.end(), (std::vector<int>{5}));
  std::sort(given_back.begin(), given_back.end());
  EXPECT_EQ(given_back, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids(p.add(7, 90, share(7))), (Ids{{7, 5}}));
  EXPECT_TRUE(p.add(8, 90, share(8)).empty());
  EXPECT_TRUE(p.taken(4).empty()) << "the word of the page that went takes nothing";
  given_back.clear();
  EXPECT_EQ(p.end(), (std::vector<int>{8}));
  std::sort(given_back.begin(), given_back.end());
  EXPECT_EQ(given_back, (std::vector<int>{7, 8}));
}

}  // namespace
