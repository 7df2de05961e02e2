#include "common/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <poll.h>

using namespace std::chrono_literals;
using common::queue::bounded;
using common::queue::RecvError;
using common::queue::SendError;

TEST(Queue, TrySendHonoursCapacityAndFailedSendKeepsTheItem) {
  auto [tx, rx] = bounded<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).ok());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)).ok());
  auto third = std::make_unique<int>(3);
  auto r = tx.try_send(std::move(third));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SendError::Full);
  ASSERT_TRUE(third);  // still the caller's
  EXPECT_EQ(*third, 3);
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(tx.send(std::make_unique<int>(4), 1ms).ok(), true);
  EXPECT_EQ(tx.send(std::make_unique<int>(5), 1ms).ok(), true);
  EXPECT_EQ(tx.send(std::make_unique<int>(6), 1ms).error(), SendError::Timeout);
}

TEST(Queue, DroppingTheLastReceiverWakesABlockedSender) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1).ok());
  std::thread t([r = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    r.reset();
  });
  auto res = tx.send(2);  // blocks on the full queue until the receiver goes
  t.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), SendError::Disconnected);
  EXPECT_EQ(tx.try_send(3).error(), SendError::Disconnected);
  EXPECT_TRUE(tx.disconnected());
}

TEST(Queue, ReceiversDrainThenSeeDisconnectWhenEverySenderIsGone) {
  auto [tx, rx] = bounded<std::string>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(std::string("a")).ok());
  tx.reset();
  std::thread t([s = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(s.send(std::string("b")).ok());
  });  // the copy goes when the thread ends
  EXPECT_EQ(*rx.recv(), "a");
  EXPECT_EQ(*rx.recv(), "b");
  auto end = rx.recv();  // blocks until the last sender is gone
  t.join();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv(1ms).error(), RecvError::Disconnected);
}

TEST(Queue, ManyProducersLoseNothing) {
  auto [tx, rx] = common::queue::bounded<int>(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([s = tx, p]() mutable {
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(s.send(p * 1000 + i).ok());
    });
  tx.reset();
  long sum = 0;
  int n = 0;
  while (auto r = rx.recv()) {
    sum += *r;
    ++n;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(sum, 4 * (250 * 249 / 2) + 1000L * 250 * (0 + 1 + 2 + 3));
}

TEST(Queue, OneSlotHoldsOneItem) {
  auto [tx, rx] = common::queue::one_slot<int>();
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_EQ(tx.try_send(2).error(), SendError::Full);
  EXPECT_EQ(*rx.recv(0ms), 1);
  EXPECT_EQ(rx.recv(1ms).error(), RecvError::Timeout);
}

namespace {
bool readable(const common::queue::Waker& w) {
  pollfd p{w.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}
}  // namespace

TEST(Queue, WakerTurnsReadableOnItemsAndOnTheLastSendersGoing) {
  auto waker = common::queue::Waker::create();
  ASSERT_TRUE(waker);
  auto [tx, rx] = bounded<int>(4);
  auto [tx2, rx2] = bounded<int>(4);
  ASSERT_TRUE(tx.try_send(1).ok());
  rx.wake(waker);  // an item already queued wakes at once
  EXPECT_TRUE(readable(*waker));
  waker->clear();
  EXPECT_FALSE(readable(*waker));
  rx2.wake(waker);
  EXPECT_FALSE(readable(*waker));
  std::thread t([s = std::move(tx2)]() mutable { ASSERT_TRUE(s.send(7).ok()); });
  pollfd p{waker->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);  // a send from another thread ends the wait
  t.join();
  waker->clear();
  EXPECT_EQ(*rx2.try_recv(), 7);
  EXPECT_EQ(rx2.try_recv().error(), RecvError::Disconnected);
  tx.reset();
  EXPECT_TRUE(readable(*waker));  // the last sender went
  waker->clear();
  rx.wake(nullptr);
}

// A loop clears the waker on every turn: the turns nothing woke must not touch the
// descriptor, and no wake may be lost or leave it readable for good, whatever the timing.
TEST(Queue, WakerClearsOnlyAfterAWakeAndNeverStaysReadable) {
  auto waker = common::queue::Waker::create();
  ASSERT_TRUE(waker);
  EXPECT_FALSE(waker->clear());
  waker->wake();
  waker->wake();
  EXPECT_TRUE(waker->clear());
  EXPECT_FALSE(readable(*waker));
  EXPECT_FALSE(waker->clear());

  // The loop takes a first wake before the rest come, so that they race with its turns even
  // where a busy machine would let the producer run them all before the loop's first turn.
  std::atomic<bool> done{false}, taken{false};
  std::thread producer([&] {
    waker->wake();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !taken && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) waker->wake();
    done = true;
  });
  std::size_t cleared = 0;
  while (!done)
    if (waker->clear()) {
      ++cleared;
      taken = true;
    }
  producer.join();
  waker->clear();
  EXPECT_FALSE(readable(*waker));
  EXPECT_GT(cleared, 0u);
}
