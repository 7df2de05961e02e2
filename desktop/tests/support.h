// Shared test helpers: a private data root per test, a log recorder, file helpers and
// reaping of the children a test starts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log.h"

namespace testsupport {

// A fresh directory under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Records every log line while alive (debug and above).
class LogRecorder {
 public:
  LogRecorder() : capture_(common::log::Level::Debug) {}
  // Lines of the level that contain the text.
  int count(common::log::Level level, std::string_view text) const;
  bool has(common::log::Level level, std::string_view text) const { return count(level, text) > 0; }
  std::vector<std::string> lines() const;

 private:
  mutable common::log::ScopedCapture capture_;
};

void write_file(const std::filesystem::path& p, std::string_view bytes, int mode = 0644);
std::string read_file(const std::filesystem::path& p);
// Writes an executable script.
void write_script(const std::filesystem::path& p, std::string_view body);

// Whether the process has ended: gone from the table, or a zombie that no one collects.
bool ended(pid_t pid);

// Starts a command through /bin/sh with a thread that reaps it, so a killed child
// disappears from the process table at once; kills its process group on destruction.
class Child {
 public:
  explicit Child(const std::string& shell_command);
  explicit Child(std::vector<std::string> argv);
  ~Child();
  pid_t pid() const { return pid_; }
  bool exited() const;

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
  std::atomic<bool> done_{false};
};

// Plays the management service's side of the request seam: answers each new request file
// in `dir` by calling `answer` with the answer's path and the request body, on a thread of
// its own.
class FakeService {
 public:
  using Answer = std::function<void(const std::filesystem::path& answer_path, const common::json::Value& body)>;
  FakeService(std::filesystem::path dir, Answer answer);
  ~FakeService();
  std::vector<common::json::Value> bodies();

 private:
  void loop();
  std::filesystem::path dir_;
  Answer answer_;
  std::vector<std::thread> answering_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<common::json::Value> bodies_;
};

void append(const std::filesystem::path& p, std::string_view text);

// The directory of the checked-in fake tools.
std::filesystem::path fakes_dir();

// The uid/gid used for foreign owners.
inline constexpr unsigned kNobody = 65534;

// Files of another owner and processes of another user need the superuser.
#define VELLMAR_SKIP_UNLESS_ROOT()                                                              \
  do {                                                                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534 (chown, setuid); skipped"; \
  } while (0)

// The superuser's way past every folder's and file's mode, given up for good by the calling
// thread and by every thread it starts from here on: it then meets a file of another account
// as an ordinary user does. Programs started from it get theirs back as they start. False
// when the system refused.
bool give_up_folder_override();
// The same for the superuser's way to act as any file's owner (to replace another account's
// file in a folder that lets only owners do that, as /tmp does).
bool give_up_owner_override();

// Runs `call` on a thread of its own and reports whether it was still blocked after
// `limit`; a blocked call is then released by opening each FIFO at `fifos` for reading
// and writing (which wakes a reader or writer waiting in open and gives end of file). A call
// held by a FIFO stays held, so the limit only ends the wait: a minute, which a busy machine
// holding a call that never waits does not reach.
bool blocks(const std::function<void()>& call, const std::vector<std::filesystem::path>& fifos,
            std::chrono::milliseconds limit = std::chrono::seconds(60));

// The names of this process's threads.
std::vector<std::string> thread_names();

// Waits until no thread of this process has the name; false if one still had it after a
// minute, a wait that only catches a thread that never ends.
bool thread_gone(const std::string& name);

// A FIFO at the path.
void make_fifo(const std::filesystem::path& p);

// What a forked child wrote to `fd` until it closed it (`fd` is closed then), and the
// child's wait status once it has been reaped (0 where `child` is not a process).
struct ChildOutput {
  std::string text;
  int status = 0;
};
ChildOutput read_and_reap(int fd, pid_t child);

// A listening Unix socket whose listener runs as uid 65534 (in a child process), while the
// socket file itself is the superuser's with mode 0770; removed with the object.
class ForeignListener {
 public:
  explicit ForeignListener(const std::filesystem::path& p);
  ~ForeignListener();
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

// What this process holds (kB): the allocator's blocks in use under the sanitizer, which keeps
// freed blocks aside for a while; the resident size otherwise.
long held_kb();

}  // namespace testsupport
