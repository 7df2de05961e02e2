// Children of a test that end with it. A test killed at its ctest limit gets SIGKILL, so no
// destructor runs; what it started must still go. Every child started here gets the
// parent-death signal SIGKILL before it runs a line of its program, and ends at once when the
// test is already gone by then (the start raced the test's death). The signal survives exec
// (ip netns exec, sh -c "... exec", a program's own re-exec), so the program is covered
// however it is reached.
//
// PR_SET_PDEATHSIG follows the THREAD that forked, not the process: start children from a
// thread that lives as long as the test (the test's own thread), never from a short-lived
// helper thread, or the child is killed when that thread ends.
//
// What a child starts in turn is its own business: a Python peer starts its children through
// testing/session/local_session.py's Children (which ties them the same way); a program that
// spawns helpers must end them when it ends (Chromium's and WebKit's do).
//
//   pid_t pid = vellmar::testing::child::spawn({"/usr/bin/python3", script}, {.out = log_fd, .err = log_fd});
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vellmar::testing::child {

// Child side, right after fork (async-signal-safe calls only): `signal` when the thread that
// forked it ends, and an immediate end when `parent` (the forking process's getpid()) is
// already gone. SIGKILL unless the program must tidy up (Xvfb removes its lock file on SIGTERM).
inline void end_with_parent(pid_t parent, int signal = SIGKILL) noexcept {
  prctl(PR_SET_PDEATHSIG, signal);
  if (getppid() != parent) _exit(127);
}

struct Options {
  // The child's standard input, output and error: descriptors of the test's (kept
  // close-on-exec there), or -1 for /dev/null. The same descriptor may serve out and err.
  int in = -1;
  int out = -1;
  int err = -1;
  // A process group of its own, led by the child, so that kill(-pid, ...) reaches all it starts.
  bool own_group = false;
  // The environment ("NAME=value"); the test's own when null.
  const std::vector<std::string>* env = nullptr;
  // Descriptors of the test's that the program gets at the same numbers (close-on-exec
  // cleared in the child only).
  std::vector<int> keep = {};
  // What the child gets when the test ends (see end_with_parent).
  int death_signal = SIGKILL;
};

// Starts argv (argv[0] looked up on PATH when it has no slash); the child's pid. Throws when it
// cannot fork; a program that cannot be run ends with status 127.
inline pid_t spawn(const std::vector<std::string>& argv, const Options& o = {}) {
  if (argv.empty()) throw std::invalid_argument("nothing to start");
  // Everything the child needs is made here: it may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env != nullptr) {
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = o.env != nullptr ? envp.data() : environ;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw std::runtime_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
  const int fds[3] = {o.in >= 0 ? o.in : null, o.out >= 0 ? o.out : null, o.err >= 0 ? o.err : null};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (o.own_group) setpgid(0, 0);
    end_with_parent(parent, o.death_signal);
    for (int target = 0; target < 3; ++target) {
      // dup2 onto itself would keep close-on-exec.
      if (fds[target] == target ? fcntl(target, F_SETFD, 0) != 0 : dup2(fds[target], target) < 0) _exit(127);
    }
    for (const int fd : o.keep) fcntl(fd, F_SETFD, 0);
    execvpe(args[0], args.data(), env);
    _exit(127);
  }
  const int err = errno;
  close(null);
  if (pid < 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(err));
  // Set on both sides, so that a kill(-pid) right after this returns reaches the group.
  if (o.own_group) setpgid(pid, pid);
  return pid;
}

}  // namespace vellmar::testing::child
