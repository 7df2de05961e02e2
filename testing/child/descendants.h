// The processes under one of the test's, by the name of the program they run: a web engine's
// page processes (WebKitWebProcess) under the program that shows the page, which a test ends
// as the out-of-memory killer would, once or each time one comes up. Read from /proc; a process
// that goes meanwhile is passed by.
//
//   for (pid_t p : vellmar::testing::child::descendants(getpid(), "WebKitWebProcess")) kill(p, SIGKILL);
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellmar::testing::child {

// The parent of `pid`, or -1 when it is gone.
inline pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos || close + 2 > line.size()) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return rest ? ppid : -1;
}

// The processes below `root` (not `root` itself) whose program file is named `program`.
inline std::vector<pid_t> descendants(pid_t root, std::string_view program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path() / "exe", link_ec).filename() != program || link_ec) continue;
    const pid_t pid = std::stoi(name);
    for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
      if (p == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// Kills each process of `program` under `root` that comes up, until stopped: a process that
// dies as it starts its work each time. A process is killed only once `answers` holds (the
// program heard from it): the web engine ends the whole program when a process it started dies
// before it told its pid, and a page process whose page answered a script has told it.
class KillEach {
 public:
  KillEach(pid_t root, std::string program, std::function<bool()> answers)
      : root_(root), program_(std::move(program)), answers_(std::move(answers)), thread_([this] { run(); }) {}
  ~KillEach() { stop(); }
  KillEach(const KillEach&) = delete;
  KillEach& operator=(const KillEach&) = delete;

  // The processes it killed so far.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return killed_.size();
  }
  // Stops; the processes it killed.
  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return killed_.size();
  }

 private:
  void run() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::vector<pid_t> fresh;
      for (pid_t p : descendants(root_, program_))
        if (!killed(p)) fresh.push_back(p);
      if (fresh.empty() || !answers_()) continue;
      for (pid_t p : fresh)
        if (::kill(p, SIGKILL) == 0) {
          std::lock_guard lock(mu_);
          killed_.insert(p);
        }
    }
  }
  bool killed(pid_t p) {
    std::lock_guard lock(mu_);
    return killed_.count(p) > 0;
  }

  const pid_t root_;
  const std::string program_;
  std::function<bool()> answers_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<pid_t> killed_;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace vellmar::testing::child
