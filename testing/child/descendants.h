// The processes under one of the test's, by the name of the program they run: a web engine's
// page processes (WebKitWebProcess) under the program that shows the page, which a test ends
// as the out-of-memory killer would. Read from /proc; a process that goes meanwhile is passed by.
//
//   for (pid_t p : vellmar::testing::child::descendants(getpid(), "WebKitWebProcess")) kill(p, SIGKILL);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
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

}  // namespace vellmar::testing::child
