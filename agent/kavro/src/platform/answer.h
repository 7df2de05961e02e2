// A one-entry answer slot for completion handlers that may answer late, from any
// thread, or never. The waiter gives up after its time-out and closes the slot, so a
// late answer is discarded.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/media_clock.h"

namespace platform {

template <class T>
class Answer {
 public:
  Answer() : s_(std::make_shared<State>()) {}

  // The handler's end; the first answer is kept, later ones and those after the wait
  // ended are dropped.
  std::function<void(T)> sender() const {
    return [s = s_](T v) {
      std::lock_guard lock(s->m);
      if (s->closed || s->value) return;
      s->value.emplace(std::move(v));
      s->cv.notify_all();
    };
  }

  std::optional<T> wait(Clock& clock, common::clock::Duration timeout) {
    std::unique_lock lock(s_->m);
    clock.wait(lock, s_->cv, timeout, [&] { return s_->value.has_value(); });
    s_->closed = true;
    return std::move(s_->value);
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace platform
