#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace shell {

namespace {

struct Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool open = false;
  bool scheduled = false;
  std::thread::id main_id;
  std::atomic<bool> main_known{false};
};

Queue& queue() {
  static Queue* q = new Queue;  // outlives every thread that may still post at exit
  return *q;
}

gboolean drain(gpointer) {
  auto& q = queue();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(q.mu);
      if (q.items.empty() || !q.open) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    try {
      fn();
    } catch (...) {
      // A closure's failure belongs to its own future; nothing may escape into GLib.
    }
  }
}

}  // namespace

bool on_main_thread() {
  auto& q = queue();
  return q.main_known.load(std::memory_order_acquire) && q.main_id == std::this_thread::get_id();
}

bool post_to_main(std::function<void()> fn) {
  auto& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    if (!q.open) return false;
    q.items.push_back(std::move(fn));
    if (!q.scheduled) q.scheduled = schedule = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  return true;
}

void run_queued() {
  if (on_main_thread()) (void)drain(nullptr);
}

namespace detail {

void open_main_queue() {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  q.main_id = std::this_thread::get_id();
  q.main_known.store(true, std::memory_order_release);
  q.open = true;
}

void close_main_queue() {
  auto& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(q.mu);
    q.open = false;
    dropped.swap(q.items);
  }
  // Destroyed outside the lock: their promises break and waiting threads wake.
}

}  // namespace detail

}  // namespace shell
