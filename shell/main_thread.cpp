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

// One turn of the queue runs closures for about this long (at least one), then hands the
// loop back: a flood of answers from worker threads never keeps window events, the page's
// own calls or drawing waiting for more than a turn.
constexpr gint64 kTurnMicros = 4000;

// Runs one closure; false when the queue is empty or closed. `leave` marks the source gone
// when it finds nothing, so that the next post schedules one again.
bool run_one(Queue& q, bool leave) {
  std::function<void()> fn;
  {
    std::lock_guard lock(q.mu);
    if (q.items.empty() || !q.open) {
      if (leave) q.scheduled = false;
      return false;
    }
    fn = std::move(q.items.front());
    q.items.pop_front();
  }
  try {
    fn();
  } catch (...) {
    // A closure's failure belongs to its own future; nothing may escape into GLib.
  }
  return true;
}

gboolean drain_turn(gpointer) {
  auto& q = queue();
  gint64 start = g_get_monotonic_time();
  while (run_one(q, true))
    if (g_get_monotonic_time() - start >= kTurnMicros) return G_SOURCE_CONTINUE;
  return G_SOURCE_REMOVE;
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
  // Below the toolkit's and the web engine's own work (input, the engine's messages, layout
  // and drawing), which a queue that is never empty would otherwise starve: a source that
  // stays ready at a higher priority is the only one the loop serves.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drain_turn, nullptr, nullptr);
  return true;
}

bool main_queue_open() {
  auto& q = queue();
  std::lock_guard lock(q.mu);
  return q.open;
}

void run_queued() {
  if (!on_main_thread()) return;
  auto& q = queue();
  // Only what is queued now: workers that keep posting never hold the caller here.
  std::size_t n = 0;
  {
    std::lock_guard lock(q.mu);
    n = q.items.size();
  }
  while (n-- > 0 && run_one(q, false)) {
  }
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
