#include "shell/tasks.h"

#include <pthread.h>

#include "common/log.h"

namespace shell {

TaskPool::TaskPool(std::string name, std::size_t workers, std::size_t max_workers, std::chrono::milliseconds idle_end,
                   std::size_t max_queued)
    : name_(std::move(name)),
      workers_(workers),
      max_workers_(max_workers),
      idle_end_(idle_end),
      max_queued_(max_queued) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < workers; ++i) start_worker();
}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::start_worker() {
  Worker* w = threads_.emplace_back(std::make_unique<Worker>()).get();
  std::size_t index = next_index_++;
  try {
    w->thread = std::thread([this, w, index] { work(w, index); });
  } catch (const std::system_error& e) {
    threads_.pop_back();
    common::log::error("shell", "could not start the task worker {}: {}", index, e.what());
    return false;
  }
  ++live_;
  ++idle_;  // free from the start: a task spawned before it runs is its own
  return true;
}

TaskPool::Workers TaskPool::take_done() {
  Workers ended;
  for (auto& w : threads_)
    if (w->done) ended.push_back(std::move(w));
  std::erase(threads_, nullptr);
  return ended;
}

void TaskPool::join_all(Workers& ended) {
  for (auto& w : ended)
    if (w->thread.joinable()) w->thread.join();
  ended.clear();
}

void TaskPool::stop() {
  Workers ending;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ending.swap(threads_);
  }
  cv_.notify_all();
  join_all(ending);
}

std::size_t TaskPool::threads() {
  std::lock_guard lock(mu_);
  return live_;
}

std::uint64_t TaskPool::ran() {
  std::lock_guard lock(mu_);
  return ran_;
}

TaskPool::Spawned TaskPool::spawn(std::function<void()> task) {
  Workers ended;
  Spawned result = Spawned::Started;
  {
    std::lock_guard lock(mu_);
    ended = take_done();
    if (stopping_) {
      result = Spawned::Stopping;
    } else if (max_workers_ > workers_) {
      // No idle thread is left for this task: it gets one of its own within the cap, or
      // waits for one in a line of its own bound.
      if (idle_ <= tasks_.size()) {
        std::size_t waiting = tasks_.size() - idle_;
        bool started = live_ < max_workers_ && start_worker();
        if (!started && (live_ == 0 || waiting >= max_queued_)) result = Spawned::Busy;
      }
    } else if (live_ == 0) {
      result = Spawned::Stopping;
    }
    if (result == Spawned::Started) tasks_.push_back(std::move(task));
  }
  if (result == Spawned::Started) cv_.notify_one();
  join_all(ended);
  return result;
}

void TaskPool::work(Worker* self, std::size_t index) {
  std::string thread_name = (name_ + "-" + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  bool elastic = max_workers_ > workers_;
  for (bool first = true;; first = false) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      if (!first) ++idle_;
      for (;;) {
        if (!tasks_.empty() || stopping_) break;
        if (!elastic) {
          cv_.wait(lock);
          continue;
        }
        // Threads above the kept number end when nothing came for a while.
        if (cv_.wait_for(lock, idle_end_) == std::cv_status::timeout && tasks_.empty() && !stopping_ &&
            live_ > workers_) {
          --idle_;
          --live_;
          self->done = true;
          return;
        }
      }
      --idle_;
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++ran_;  // before the task runs: whatever it hands on is counted by the time it arrives
    }
    try {
      task();
    } catch (const std::exception& e) {
      common::log::error("shell", "a task failed: {}", common::escape_control(e.what()));
    } catch (...) {
      common::log::error("shell", "a task failed");
    }
  }
}

std::shared_ptr<HandOver> HandOver::make(std::size_t max_bytes) {
  return std::shared_ptr<HandOver>(new HandOver(max_bytes));
}

std::shared_ptr<void> HandOver::hold(std::size_t bytes) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= max_; });
    held_ += bytes;
  }
  // The token keeps this alive: a piece may be dropped after its giver is gone.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), bytes](void*) { self->give_back(bytes); });
}

std::size_t HandOver::held() {
  std::lock_guard lock(mu_);
  return held_;
}

void HandOver::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
  }
  cv_.notify_all();
}

}  // namespace shell
