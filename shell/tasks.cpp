#include "shell/tasks.h"

#include <pthread.h>

#include "common/log.h"

namespace shell {

TaskPool::TaskPool(std::string name, std::size_t workers, std::size_t max_workers, std::chrono::milliseconds idle_end)
    : name_(std::move(name)), workers_(workers), max_workers_(max_workers), idle_end_(idle_end) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < workers; ++i) start_worker();
}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::start_worker() {
  Worker& w = threads_.emplace_back();
  std::size_t index = next_index_++;
  try {
    w.thread = std::thread([this, self = &w, index] { work(self, index); });
  } catch (const std::system_error& e) {
    threads_.pop_back();
    common::log::error("shell", "could not start the task worker {}: {}", index, e.what());
    return false;
  }
  ++live_;
  ++idle_;  // free from the start: a task spawned before it runs is its own
  return true;
}

void TaskPool::reap_done() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskPool::stop() {
  std::deque<Worker> ending;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ending.swap(threads_);
  }
  cv_.notify_all();
  for (auto& w : ending)
    if (w.thread.joinable()) w.thread.join();
}

std::size_t TaskPool::threads() {
  std::lock_guard lock(mu_);
  return live_;
}

TaskPool::Spawned TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Spawned::Stopping;
    reap_done();
    if (max_workers_ > workers_) {
      // No idle thread is left for this task: it gets one of its own, within the cap.
      if (idle_ <= tasks_.size()) {
        if (live_ >= max_workers_) return Spawned::Busy;
        if (!start_worker()) return Spawned::Busy;
      }
    } else if (live_ == 0) {
      return Spawned::Stopping;
    }
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return Spawned::Started;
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

}  // namespace shell
