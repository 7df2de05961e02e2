// The application's task runtime for work that must never run on the event loop (native
// command bodies, child processes, file locks, disk questions). A task's failure is its own
// (each runs inside a catch-all).
//
// Two shapes: a pool whose tasks wait their turn (`max_workers` 0: exactly `workers`
// threads, tasks in arrival order, for work that must keep its order), and a pool where a
// task starts at once (`max_workers` above `workers`): a task that finds every thread busy
// gets a new one, so a slow call never holds back a quick one. Past `max_workers` running
// tasks a task waits in line when fewer than `max_queued` are waiting, and is refused
// otherwise, so a flood never grows the pool without end. Threads above `workers` end
// after a quiet spell.
//
// Each worker's record stays at one address from its start until it is joined, and no
// thread is joined while the pool's lock is held: a thread that ended is joined by the next
// caller outside the lock (its last step, after giving the lock back, is to return).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shell {

class TaskPool {
 public:
  enum class Spawned { Started, Busy, Stopping };

  // Threads are named "<name>-<n>" (cut to 15 bytes).
  TaskPool(std::string name, std::size_t workers, std::size_t max_workers = 0,
           std::chrono::milliseconds idle_end = std::chrono::seconds(30), std::size_t max_queued = 0);
  ~TaskPool();  // stops taking tasks, finishes the queued ones, joins the workers
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Stopping: the pool is shutting down; Busy: `max_workers` tasks are running and
  // `max_queued` wait. Either way the task is dropped unrun.
  Spawned spawn(std::function<void()> task);
  void stop();
  // Worker threads alive now.
  std::size_t threads();
  // Tasks its threads took up since it started: what it was handed and ran itself.
  std::uint64_t ran();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // under mu_: the thread left its loop and only returns now
  };
  using Workers = std::vector<std::unique_ptr<Worker>>;
  bool start_worker();  // with mu_ held
  void work(Worker* self, std::size_t index);
  // With mu_ held: takes the records of threads that ended, to be joined once it is released.
  Workers take_done();
  static void join_all(Workers& ended);

  std::string name_;
  std::size_t workers_;
  std::size_t max_workers_;
  std::chrono::milliseconds idle_end_;
  std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;  // threads not ending
  std::size_t next_index_ = 0;
  std::uint64_t ran_ = 0;
  Workers threads_;
};

// A bound on what workers finished and handed on that was not taken yet (answers on their way
// to a busy event loop): a worker whose piece would pass `max_bytes` waits until enough was
// taken, so a slow taker holds the workers back instead of letting their results pile up.
// A piece larger than the bound passes alone. Only workers may wait here, never the taker:
// a piece is given back when the taker is done with it or drops it unused.
class HandOver : public std::enable_shared_from_this<HandOver> {
 public:
  static std::shared_ptr<HandOver> make(std::size_t max_bytes);
  // Waits until `bytes` more fit, and holds them until the returned token is destroyed.
  std::shared_ptr<void> hold(std::size_t bytes);
  // Bytes held now.
  std::size_t held();

 private:
  explicit HandOver(std::size_t max_bytes) : max_(max_bytes) {}
  void give_back(std::size_t bytes);

  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
};

// The large answers handed to one taker that says as it takes each one (a page): what it was
// handed and has not taken yet stays within `room` bytes (and always one), so that whatever
// reaches it beside them never waits behind more; the rest wait, in arrival order, however long
// the taker takes. Each keeps its share of the sender's bound until it is taken. The caller
// hands on what each step gives it, numbered for the taker's word. One thread only (the
// loop's).
template <class Answer>
class Pacing {
 public:
  struct Handed {
    Answer answer;
    std::uint64_t number = 0;
  };
  using Handing = std::vector<Handed>;

  explicit Pacing(std::size_t room) : room_(room) {}

  Handing add(Answer a, std::size_t bytes, std::shared_ptr<void> held) {
    waiting_.push_back({std::move(a), bytes, std::move(held)});
    return hand();
  }
  // The taker took the answers up to `number`, in order. A number never given, or one of an
  // earlier taker (see end), takes nothing.
  Handing taken(std::uint64_t number) {
    while (!at_taker_.empty() && at_taker_.front().number <= number && number <= last_) {
      bytes_ -= at_taker_.front().bytes;
      at_taker_.pop_front();
    }
    return hand();
  }
  // The taker went: what waited, to be answered as gone; every share goes back. The next taker
  // starts with numbers the one that went was never given.
  std::vector<Answer> end() {
    std::vector<Answer> out;
    for (auto& w : waiting_) out.push_back(std::move(w.answer));
    waiting_.clear();
    at_taker_.clear();
    bytes_ = 0;
    return out;
  }

 private:
  struct Waiting {
    Answer answer;
    std::size_t bytes;
    std::shared_ptr<void> held;
  };
  struct AtTaker {
    std::uint64_t number;
    std::size_t bytes;
    std::shared_ptr<void> held;
  };
  Handing hand() {
    Handing out;
    while (!waiting_.empty() && (at_taker_.empty() || bytes_ + waiting_.front().bytes <= room_)) {
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      bytes_ += w.bytes;
      at_taker_.push_back({++last_, w.bytes, std::move(w.held)});
      out.push_back({std::move(w.answer), last_});
    }
    return out;
  }

  std::size_t room_;
  std::deque<Waiting> waiting_;
  std::deque<AtTaker> at_taker_;  // oldest first
  std::size_t bytes_ = 0;         // of those
  std::uint64_t last_ = 0;
};

}  // namespace shell
