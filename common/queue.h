// Bounded multi-producer, multi-consumer queues with disconnection.
//
//   auto [tx, rx] = common::queue::bounded<Item>(8);
//
// Sender and Receiver handles are copyable; the queue counts the live handles of each side.
// When the last Receiver goes, blocked and later sends fail with Disconnected at once; when
// the last Sender goes, receivers drain what is queued and then get Disconnected. A failed
// send leaves the item with the caller (it is moved from only on success).
//
// A thread that waits on sockets as well can hand a Waker to its receivers: the waker's
// descriptor turns readable whenever one of them is given an item or loses its last sender,
// so one poll covers the sockets and the queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/fd.h"
#include "common/result.h"

namespace common::queue {

// A descriptor to poll beside sockets; readable from wake() until clear().
class Waker {
 public:
  // Empty when the system gives no descriptor (the caller then polls on a timer).
  static std::shared_ptr<Waker> create();
  int fd() const { return read_.get(); }
  void wake() const;
  // Call before draining the queues, so an item given during the drain wakes the next poll.
  // True when a wake came since the last clear; only then is the descriptor read, so a
  // loop that clears on every turn pays no system call on the turns nothing woke it.
  bool clear() const;

 private:
  Waker() = default;
  Fd read_;
  Fd write_;  // the same descriptor as read_ where one descriptor does both
  // Set after each write to the descriptor: the descriptor is readable only while set (or
  // for the moment between a write and the setting that follows it).
  mutable std::atomic<bool> armed_{false};
};

enum class SendError { Full, Timeout, Disconnected };
enum class RecvError { Empty, Timeout, Disconnected };

inline const char* to_string(SendError e) {
  switch (e) {
    case SendError::Full: return "full";
    case SendError::Timeout: return "timeout";
    case SendError::Disconnected: return "disconnected";
  }
  return "?";
}
inline const char* to_string(RecvError e) {
  switch (e) {
    case RecvError::Empty: return "empty";
    case RecvError::Timeout: return "timeout";
    case RecvError::Disconnected: return "disconnected";
  }
  return "?";
}

namespace detail {
template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::shared_ptr<Waker> waker;

  void add_sender() { std::lock_guard l(mu); ++senders; }
  void add_receiver() { std::lock_guard l(mu); ++receivers; }
  void drop_sender() {
    std::lock_guard l(mu);
    if (--senders == 0) {
      not_empty.notify_all();
      if (waker) waker->wake();
    }
  }
  void pushed() {
    not_empty.notify_one();
    if (waker) waker->wake();
  }
  void drop_receiver() {
    std::lock_guard l(mu);
    if (--receivers == 0) {
      not_full.notify_all();
      // Nobody will take what is queued: release it now (secrets wipe on release).
      items.clear();
    }
  }
};

// Shared ownership plus one count per live handle of a side.
template <class T, bool IsSender>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) { add(); }
  Handle(const Handle& o) : s_(o.s_) { add(); }
  Handle(Handle&& o) noexcept : s_(std::move(o.s_)) {}
  Handle& operator=(const Handle& o) {
    if (this != &o) { drop(); s_ = o.s_; add(); }
    return *this;
  }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) { drop(); s_ = std::move(o.s_); }
    return *this;
  }
  ~Handle() { drop(); }
  // Gives up this handle now (as if it were destroyed).
  void reset() { drop(); }
  bool valid() const { return s_ != nullptr; }

 protected:
  std::shared_ptr<Shared<T>> s_;

 private:
  void add() {
    if (!s_) return;
    if constexpr (IsSender) s_->add_sender(); else s_->add_receiver();
  }
  void drop() {
    if (!s_) return;
    if constexpr (IsSender) s_->drop_sender(); else s_->drop_receiver();
    s_.reset();
  }
};
}  // namespace detail

template <class T>
class Sender : public detail::Handle<T, true> {
  using Base = detail::Handle<T, true>;

 public:
  using Base::Base;

  // Waits while the queue is full (at most `timeout` when given).
  Status<SendError> send(T&& item, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    auto& s = *this->s_;
    std::unique_lock l(s.mu);
    auto ready = [&] { return s.receivers == 0 || s.items.size() < s.capacity; };
    if (timeout) {
      if (!s.not_full.wait_for(l, *timeout, ready)) return err(SendError::Timeout);
    } else {
      s.not_full.wait(l, ready);
    }
    if (s.receivers == 0) return err(SendError::Disconnected);
    s.items.push_back(std::move(item));
    s.pushed();
    return ok;
  }
  Status<SendError> send(const T& item) requires std::is_copy_constructible_v<T> {
    T copy(item);
    return send(std::move(copy));
  }

  // Never waits: Full when there is no room.
  Status<SendError> try_send(T&& item) {
    auto& s = *this->s_;
    std::lock_guard l(s.mu);
    if (s.receivers == 0) return err(SendError::Disconnected);
    if (s.items.size() >= s.capacity) return err(SendError::Full);
    s.items.push_back(std::move(item));
    s.pushed();
    return ok;
  }
  Status<SendError> try_send(const T& item) requires std::is_copy_constructible_v<T> {
    T copy(item);
    return try_send(std::move(copy));
  }

  bool disconnected() const {
    std::lock_guard l(this->s_->mu);
    return this->s_->receivers == 0;
  }
  // No room now: a send would wait (a try_send would fail).
  bool full() const {
    std::lock_guard l(this->s_->mu);
    return this->s_->items.size() >= this->s_->capacity;
  }
};

template <class T>
class Receiver : public detail::Handle<T, false> {
  using Base = detail::Handle<T, false>;

 public:
  using Base::Base;

  // Waits for an item (at most `timeout` when given). Queued items are still delivered
  // after the last sender is gone; Disconnected comes once the queue is empty.
  Result<T, RecvError> recv(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    auto& s = *this->s_;
    std::unique_lock l(s.mu);
    auto ready = [&] { return !s.items.empty() || s.senders == 0; };
    if (timeout) {
      if (!s.not_empty.wait_for(l, *timeout, ready)) return err(RecvError::Timeout);
    } else {
      s.not_empty.wait(l, ready);
    }
    return take(s);
  }

  Result<T, RecvError> try_recv() {
    auto& s = *this->s_;
    std::lock_guard l(s.mu);
    if (s.items.empty()) return err(s.senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    return take(s);
  }

  std::size_t size() const {
    std::lock_guard l(this->s_->mu);
    return this->s_->items.size();
  }

  // From now on a new item or the last sender's going wakes `waker` (null: no more).
  // Already queued items or an already gone sender wake it at once.
  void wake(std::shared_ptr<Waker> waker) {
    auto& s = *this->s_;
    std::lock_guard l(s.mu);
    s.waker = std::move(waker);
    if (s.waker && (!s.items.empty() || s.senders == 0)) s.waker->wake();
  }

 private:
  static Result<T, RecvError> take(detail::Shared<T>& s) {
    if (s.items.empty()) return err(RecvError::Disconnected);
    T item = std::move(s.items.front());
    s.items.pop_front();
    s.not_full.notify_one();
    return item;
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A queue that holds at most one item: the hand-over of a single result between threads.
template <class T>
std::pair<Sender<T>, Receiver<T>> one_slot() {
  return bounded<T>(1);
}

}  // namespace common::queue
