#include "link_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace viewer {

namespace {
std::mutex g_stand_in_mu;
std::string g_stand_in;
}  // namespace

void use_link_opener_for_tests(std::string program) {
  std::lock_guard lock(g_stand_in_mu);
  g_stand_in = std::move(program);
}

std::string link_opener_program() {
  {
    std::lock_guard lock(g_stand_in_mu);
    if (!g_stand_in.empty()) return g_stand_in;
  }
#ifdef __APPLE__
  return "/usr/bin/open";
#else
  return "/usr/bin/xdg-open";
#endif
}

std::optional<std::string> start_link_opener(const std::string& link) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string program = link_opener_program();
  char* argv[] = {program.data(), const_cast<char*>(link.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string(std::strerror(rc));
  // Not watched, but reaped, so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace viewer
