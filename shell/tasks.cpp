#include "shell/tasks.h"

#include <pthread.h>

#include "common/log.h"

namespace shell {

TaskPool::TaskPool(std::string name, std::size_t workers) : name_(std::move(name)) {
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error& e) {
      common::log::error("shell", "could not start the task worker {}: {}", i, e.what());
    }
  }
}

TaskPool::~TaskPool() { stop(); }

void TaskPool::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || threads_.empty()) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void TaskPool::work(std::size_t index) {
  std::string thread_name = (name_ + "-" + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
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
