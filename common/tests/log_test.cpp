#include "common/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace L = common::log;

namespace {
int g_formatted = 0;
struct Counted {};
std::ostream& operator<<(std::ostream& os, const Counted&) {
  ++g_formatted;
  return os << "counted";
}
}  // namespace

TEST(Log, LevelFilterDropsWithoutFormatting) {
  L::ScopedCapture cap(L::Level::Warn);
  L::error("t", "e {}", 1);
  L::warn("t", "w");
  L::info("t", "i");
  L::debug("t", "d {}", Counted{});
  EXPECT_EQ(g_formatted, 0);
  auto lines = cap.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, L::Level::Error);
  EXPECT_EQ(lines[0].message, "e 1");
  EXPECT_EQ(lines[0].target, "t");
  EXPECT_EQ(lines[1].message, "w");
  L::set_max_level(L::Level::Off);
  L::error("t", "gone");
  EXPECT_EQ(cap.sink().lines().size(), 2u);
}

TEST(Log, InstallKeepsTheFirstSink) {
  auto prev = L::replace(nullptr);
  auto a = std::make_shared<L::MemorySink>();
  EXPECT_TRUE(L::install(a));
  EXPECT_FALSE(L::install(std::make_shared<L::MemorySink>()));
  EXPECT_EQ(L::current(), a);
  L::replace(prev);
}

TEST(Log, ThinnedLogsFirstFewThenEveryHundredth) {
  L::Thinned t(3, 100);
  std::vector<std::uint64_t> logged;
  for (int i = 0; i < 250; ++i)
    if (auto n = t.hit()) logged.push_back(*n);
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 2, 3, 100, 200}));
  EXPECT_EQ(t.count(), 250u);
}

TEST(Log, AnyThreadMayLog) {
  L::ScopedCapture cap(L::Level::Info);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i] {
      for (int k = 0; k < 100; ++k) L::info("t", "thread {} line {}", i, k);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(cap.sink().lines().size(), 400u);
}

// A thread still logging while the process exits (a worker nobody joins) must find the
// sink it was given, not one the exit already destroyed: that crashed or, with the
// sanitizers, hung the exit.
TEST(Log, AThreadMayLogWhileTheProcessExits) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    L::set_max_level(L::Level::Info);
    L::install(std::make_shared<L::MemorySink>());
    std::thread([] {
      for (;;) L::warn("t", "still here");
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::exit(0);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 300 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the exit hung";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
