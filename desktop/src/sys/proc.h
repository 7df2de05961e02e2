// Child processes: start with chosen standard streams, poll, wait, capture output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sys/fs.h"

namespace sys::proc {

struct Stdio {
  enum class Kind { Null, Pipe, Fd } kind = Kind::Null;
  int fd = -1;  // Kind::Fd: this descriptor becomes the stream in the child
  static Stdio null() { return {}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio from(int fd) { return {Kind::Fd, fd}; }
};

struct Command {
  std::string program;  // looked up on the search path when it holds no "/"
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) this process's environment
  std::string cwd;  // empty: this process's working directory
  Stdio in, out, err;
  // Starts the program as the leader of a process group of its own, so that whatever it
  // starts can be ended with it (end_group_and_reap). Off: it stays in this process's group.
  bool own_group = false;
};

struct Child {
  pid_t pid = -1;
  Fd out;  // read end when out was Kind::Pipe
  Fd err;  // read end when err was Kind::Pipe
};

// Starts the program; the errno when it cannot be started (missing, not executable, ...).
common::Result<Child, int> spawn(const Command& cmd);

// Polls without blocking: the wait status once the child has ended, none while it runs.
common::Result<std::optional<int>, int> try_wait(pid_t pid);
common::Result<int, int> wait(pid_t pid);
// Forced kill and reap; failures are ignored.
void kill_and_reap(pid_t pid);
// Polls without blocking and without reaping: whether the child has ended. An ended child
// stays a zombie until it is waited for, so neither its pid nor the group it led can be
// taken by another process meanwhile.
common::Result<bool, int> has_ended(pid_t pid);
// Forced kill of every process in the group the child leads (started with own_group),
// the child included, then its reap: the child's wait status. Only what left the group
// (setpgid, setsid) escapes.
common::Result<int, int> end_group_and_reap(pid_t pid);

struct Output {
  int status = 0;
  std::string out;
  std::string err;
};
// Starts the program with standard input on the null device, captures both outputs and waits.
common::Result<Output, int> run(Command cmd);

// Reads what the non-blocking descriptor holds now, keeping at most `cap` bytes in `into`
// (the rest is read and dropped, so the writer never stalls); true at end of file.
bool drain(int fd, std::string& into, std::size_t cap);

// Names the calling thread; the system keeps 15 bytes, and a longer name is not set at all.
void set_thread_name(const char* name);
template <std::size_t N>
void name_thread(const char (&name)[N]) {
  static_assert(N <= 16, "a thread name fits 15 bytes");
  set_thread_name(name);
}

// This process as another can tell it from a later one that took its pid: "<pid>-<start>",
// its start in clock ticks after the machine's boot.
std::string self_id();
// Whether the process `id` names (as self_id gave it) runs still; false for a text that is
// not such an id.
bool alive(std::string_view id);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string status_text(int status);
// The exit code, or 128 plus the signal number when a signal ended the process.
int status_code(int status);
bool exited_zero(int status);

}  // namespace sys::proc
