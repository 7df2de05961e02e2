#include "sys/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace sys::proc {

namespace {

struct Actions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Actions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// Sets one standard stream; for a pipe the parent's read end goes to `parent_end`.
int plan_stream(Actions& a, const Stdio& s, int target, Fd& parent_end, Fd& child_end) {
  switch (s.kind) {
    case Stdio::Kind::Null:
      return posix_spawn_file_actions_addopen(&a.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Kind::Fd:
      return posix_spawn_file_actions_adddup2(&a.fa, s.fd, target);
    case Stdio::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errno;
      parent_end.reset(p[0]);
      child_end.reset(p[1]);
      return posix_spawn_file_actions_adddup2(&a.fa, p[1], target);
    }
  }
  return EINVAL;
}

}  // namespace

common::Result<Child, int> spawn(const Command& cmd) {
  Actions a;
  Child child;
  Fd in_parent, in_child, out_child, err_child;
  int rc = plan_stream(a, cmd.in, 0, in_parent, in_child);
  if (rc == 0) rc = plan_stream(a, cmd.out, 1, child.out, out_child);
  if (rc == 0) rc = plan_stream(a, cmd.err, 2, child.err, err_child);
  if (rc == 0 && !cmd.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&a.fa, cmd.cwd.c_str());
  if (rc != 0) return common::err(rc);

  // Children start with default signal handling and an empty mask, whatever this process ignores.
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&a.attr, &def);
  posix_spawnattr_setsigmask(&a.attr, &none);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Set in the child before its program runs, so nothing it starts is outside the group.
  if (cmd.own_group) {
    posix_spawnattr_setpgroup(&a.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&a.attr, static_cast<short>(flags));

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : cmd.env)
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
    if (!replaced) env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool search = cmd.program.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, cmd.program.c_str(), &a.fa, &a.attr, argv.data(), envp.data())
              : posix_spawn(&pid, cmd.program.c_str(), &a.fa, &a.attr, argv.data(), envp.data());
  if (rc != 0) return common::err(rc);
  child.pid = pid;
  return child;
}

common::Result<std::optional<int>, int> try_wait(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (errno == EINTR) continue;
    return common::err(errno);
  }
}

common::Result<int, int> wait(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno == EINTR) continue;
    return common::err(errno);
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)wait(pid);
}

common::Result<bool, int> has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return common::err(errno);
  }
}

common::Result<int, int> end_group_and_reap(pid_t pid) {
  // The group first, while the unreaped child still holds its number: once reaped, the
  // number could name someone else's group.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  return wait(pid);
}

common::Result<Output, int> run(Command cmd) {
  cmd.in = Stdio::null();
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::pipe();
  auto child = spawn(cmd);
  if (!child) return common::err(child.error());
  Output o;
  pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  auto st = wait(child->pid);
  if (!st) return common::err(st.error());
  o.status = *st;
  return o;
}

bool drain(int fd, std::string& into, std::size_t cap) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t keep = std::min(static_cast<std::size_t>(n), cap - std::min(cap, into.size()));
      into.append(buf, keep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

void set_thread_name(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

namespace {

// The start of process `pid` in clock ticks after boot, as /proc tells it; none when it has gone.
std::optional<unsigned long long> started(pid_t pid) {
  std::string stat;
  if (sys::read_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return std::nullopt;
  // The name in parentheses may hold anything: the fields are counted after its end.
  auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::size_t at = end + 1;
  // After the name: state (field 3) on to starttime (field 22).
  for (int field = 3; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  char* rest = nullptr;
  unsigned long long ticks = std::strtoull(stat.c_str() + at + 1, &rest, 10);
  if (rest == stat.c_str() + at + 1) return std::nullopt;
  return ticks;
}

}  // namespace

std::string self_id() {
  const pid_t pid = ::getpid();
  return std::to_string(pid) + "-" + std::to_string(started(pid).value_or(0));
}

bool alive(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || dash + 1 == id.size() || id.size() - dash > 21 ||
      id.find_first_not_of("0123456789-") != std::string_view::npos || id.find('-', dash + 1) != std::string_view::npos)
    return false;
  const unsigned long long pid = std::strtoull(std::string(id.substr(0, dash)).c_str(), nullptr, 10);
  if (pid == 0 || pid > 4194304) return false;
  const auto start = started(static_cast<pid_t>(pid));
  return start && std::to_string(*start) == id.substr(dash + 1);
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string t = "signal: " + std::to_string(sig);
    if (const char* abbrev = sigabbrev_np(sig)) t += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) t += " (core dumped)";
    return t;
  }
  return "wait status: " + std::to_string(status);
}

int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace sys::proc
