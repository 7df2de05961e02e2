// The application's task runtime: a fixed pool of worker threads for work that must never
// run on the event loop (native command bodies, child processes, file locks). Tasks run in
// the order they arrive, several at once; a task's failure is its own (each runs inside a
// catch-all).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell {

class TaskPool {
 public:
  // Threads are named "<name>-<n>" (cut to 15 bytes).
  TaskPool(std::string name, std::size_t workers);
  ~TaskPool();  // stops taking tasks, finishes the queued ones, joins the workers
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False once the pool is stopping; the task is then dropped unrun.
  bool spawn(std::function<void()> task);
  void stop();

 private:
  void work(std::size_t index);

  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace shell
