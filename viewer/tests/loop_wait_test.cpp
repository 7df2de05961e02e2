// A worker that waits on the event loop gets an error, not a hang, when the loop drops its
// closure on the way out; a closure that runs answers as usual.
#include "run/loop_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(LoopWait, DroppedClosureFailsTheWait) {
  // This thread plays the main thread; no loop ever drains its queue.
  shell::detail::open_main_queue();
  std::promise<common::Result<int, std::string>> got;
  std::thread worker([&] { got.set_value(run::on_loop([] { return 7; })); });
  auto answer = got.get_future();
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);  // waiting, as it should
  shell::detail::close_main_queue();
  ASSERT_EQ(answer.wait_for(1min), std::future_status::ready);  // only a hang waits so long
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the event loop dropped the request");
  worker.join();
  // Once the loop is gone, posting fails at once and the wait never starts.
  std::thread late([] {
    auto s = run::post([] {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the event loop has ended");
    auto q = run::on_loop([] { return 1; });
    EXPECT_FALSE(q);
  });
  late.join();
}

TEST(LoopWait, OnTheMainThreadItRunsInline) {
  shell::detail::open_main_queue();
  auto r = run::on_loop([] { return 5; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  int ran = 0;
  EXPECT_TRUE(run::post([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  shell::detail::close_main_queue();
}

}  // namespace
