#include "watchers/watchers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "applog/applog.h"
#include "common/text.h"
#include "paths/paths.h"
#include "sys/proc.h"

namespace watchers {

using common::format;
using Clock = std::chrono::steady_clock;

namespace {

struct Relative {
  VellmarFile file;
  const char* rel;
};
constexpr Relative kFiles[] = {
    {VellmarFile::Config, "config/config.json"},
    {VellmarFile::AppStates, "tmp/app_states.json"},
    {VellmarFile::ServiceStatus, "tmp/service_status.json"},
};

constexpr std::uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Reads what is queued; the changed paths, or false when the descriptor failed.
bool read_events(int fd, const std::map<int, std::filesystem::path>& folders, std::vector<std::filesystem::path>& out) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return true;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      auto it = folders.find(e->wd);
      if (e->mask & IN_Q_OVERFLOW) applog::warn(format("vellmar file watcher error: {}", "event queue overflowed"));
      if (it != folders.end()) out.push_back(e->len ? it->second / e->name : it->second);
      p += sizeof(inotify_event) + e->len;
    }
  }
}

void watch_loop(int fd, int wake, std::map<int, std::filesystem::path> folders, std::vector<Target> targets,
                Callback callback, std::chrono::milliseconds settle) {
  sys::proc::name_thread("vellmar-watcher");
  std::set<VellmarFile> pending;
  std::optional<Clock::time_point> deadline;
  auto take = [&](const std::vector<std::filesystem::path>& changed) {
    for (const auto& p : changed) {
      std::string key = paths::compare_key(p);
      for (const auto& t : targets)
        if (t.key == key) pending.insert(t.file);
    }
    if (!changed.empty() && !pending.empty()) deadline = Clock::now() + settle;
  };
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) applog::warn(format("vellmar file watcher error: {}", sys::error_text(errno)));
    if (fds[1].revents) break;
    if (r > 0 && fds[0].revents) {
      std::vector<std::filesystem::path> changed;
      if (!read_events(fd, folders, changed)) applog::warn(format("vellmar file watcher error: {}", sys::error_text(errno)));
      take(changed);
    }
    if (deadline && Clock::now() >= *deadline) {
      flush(pending, targets, callback);
      deadline.reset();
    }
  }
  // Stopping: what already arrived is still reported.
  std::vector<std::filesystem::path> changed;
  (void)read_events(fd, folders, changed);
  take(changed);
  flush(pending, targets, callback);
}

}  // namespace

std::string_view name(VellmarFile f) {
  switch (f) {
    case VellmarFile::Config: return "config";
    case VellmarFile::AppStates: return "app_states";
    case VellmarFile::ServiceStatus: return "service_status";
  }
  return "config";
}

common::json::Value FileChange::to_json() const {
  return common::json::Value::object().set("file", std::string(name(file))).set("path", path).set("at", at);
}

namespace {
// Where the root really is: the kernel names changed files by that place.
std::filesystem::path real_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::canonical(root, ec);
  return ec ? root : base;
}
}  // namespace

std::vector<Target> targets(const std::filesystem::path& root) {
  std::filesystem::path base = real_root(root);
  std::vector<Target> out;
  for (const auto& f : kFiles) {
    std::filesystem::path p = base / f.rel;
    out.push_back({p, paths::compare_key(p), f.file});
  }
  return out;
}

void flush(std::set<VellmarFile>& pending, const std::vector<Target>& targets, const Callback& callback) {
  std::uint64_t at = now_ms();
  std::set<VellmarFile> taken;
  taken.swap(pending);
  for (VellmarFile f : taken)
    for (const auto& t : targets)
      if (t.file == f) callback(FileChange{f, sys::lossy_utf8(t.path.native()), at});
}

WatchHandle::~WatchHandle() {
  std::uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

common::Result<std::unique_ptr<WatchHandle>, std::string> spawn(const std::filesystem::path& root, Callback callback,
                                                               std::chrono::milliseconds settle) {
  auto problem = paths::check_root(root);
  const bool read_only = problem && problem->kind == paths::RootProblem::Kind::Unwritable;
  if (problem && !read_only) return common::err(problem->text);
  std::vector<Target> ts = targets(root);
  std::filesystem::path base = real_root(root);
  std::set<std::filesystem::path> folders;
  for (const auto& t : ts) folders.insert(t.path.parent_path());
  sys::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return common::err(sys::error_text(errno));
  sys::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return common::err(sys::error_text(errno));
  std::map<int, std::filesystem::path> by_wd;
  for (const auto& folder : folders) {
    // Made below the root only, with no link on the way.
    if (!read_only)
      if (auto made = sys::open_folder_under(base, folder, 0777); !made)
        applog::warn(format("could not create {} for watching: {}", folder.string(), paths::write_error(root, made.error())));
    int wd = ::inotify_add_watch(fd.get(), folder.c_str(), kMask | IN_ONLYDIR);
    // What a root that is only read lacks stays unwatched; the rest is still followed.
    if (wd < 0 && read_only) {
      applog::info(format("not watching {} in a data folder vellmar can only read: {}", folder.string(),
                          paths::place_error(root, folder, errno)));
      continue;
    }
    if (wd < 0) return common::err(format("{}: {}", folder.string(), sys::error_text(errno)));
    by_wd[wd] = folder;
  }
  try {
    std::thread t(watch_loop, fd.get(), wake.get(), std::move(by_wd), std::move(ts), std::move(callback), settle);
    return std::make_unique<WatchHandle>(std::move(fd), std::move(wake), std::move(t));
  } catch (const std::system_error& e) {
    return common::err(std::string(e.what()));
  }
}

}  // namespace watchers
