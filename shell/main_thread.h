// The event loop's thread: GTK and WebKit objects are touched, and their last reference
// dropped, only there. Other threads hand work to it in order and may wait for the answer;
// an answer never comes once the loop has shut down, and the waiting future then fails
// instead of blocking for ever.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace shell {

// True on the thread that runs (or will run) the application's event loop.
bool on_main_thread();

// Queues `fn` to run on the event loop after everything queued before it. When the loop has
// shut down (or shuts down before it runs), `fn` is destroyed without running, on the
// calling or the main thread. Returns false when it was refused at once.
// The queue is served in short turns below the toolkit's own work (input, drawing, the web
// engine's messages), so however long it grows, those wait one turn at most.
bool post_to_main(std::function<void()> fn);

// True while posts are taken: the loop runs, or is about to. Work whose only result is a
// post can be skipped once it is false.
bool main_queue_open();

// Main thread only: runs the closures queued so far, in order, before it returns (an exit
// handler lets the last events out before it closes what they would reach).
void run_queued();

namespace detail {
// Marks the calling thread as the main thread and opens the queue; called by App.
void open_main_queue();
// Closes the queue: queued closures are dropped, later posts refused.
void close_main_queue();
}  // namespace detail

// Runs `fn` on the event loop and hands back its result. On the main thread it runs
// inline. The future fails with std::future_error (broken_promise) when the loop drops the
// closure without running it; an exception of `fn` reaches the future.
template <class F>
auto run_on_main(F fn) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  if (on_main_thread()) {
    (*task)();
    return fut;
  }
  post_to_main([task] { (*task)(); });
  return fut;
}

// Owns a main-thread object from any thread: the object is created, used and destroyed
// only through closures that run on the event loop. A worker that needs a window holds a
// token, never the window. Copies share the object; the last copy's release is sent to
// the main thread (and leaks the object when the loop is already gone, which is safer
// than releasing it from here).
template <class T>
class MainToken {
 public:
  MainToken() = default;
  // Must be called on the main thread.
  explicit MainToken(std::shared_ptr<T> object) : holder_(std::make_shared<Holder>(std::move(object))) {}

  explicit operator bool() const { return holder_ != nullptr; }

  // Runs `fn(T&)` on the event loop (inline on it); a future of its result. Fails like
  // run_on_main, and with an empty token or a released object the future holds
  // std::future_error as well.
  template <class F>
  auto with(F fn) const -> std::future<std::invoke_result_t<F, T&>> {
    auto holder = holder_;
    return run_on_main([holder, fn = std::move(fn)]() mutable -> std::invoke_result_t<F, T&> {
      if (!holder || !holder->object) throw std::future_error(std::future_errc::broken_promise);
      return fn(*holder->object);
    });
  }

 private:
  struct Holder {
    explicit Holder(std::shared_ptr<T> o) : object(std::move(o)) {}
    ~Holder() {
      if (!object) return;
      if (on_main_thread()) return;  // the shared_ptr releases here, on the right thread
      auto moved = std::make_shared<std::shared_ptr<T>>(std::move(object));
      if (!post_to_main([moved] { moved->reset(); })) new std::shared_ptr<T>(std::move(*moved));  // leak, see above
    }
    std::shared_ptr<T> object;
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace shell
