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

// The root's own entry in the folder above it: whatever stands under its name there (the
// folder moved away and back, another folder or a link put in its place) is seen by the
// watch on that folder, however quickly it changes; the watches on the document folders
// stay with the folders they were given and see none of it.
struct RootEntry {
  int wd = -1;
  std::string name;
  std::filesystem::path path;
};

constexpr std::uint32_t kRootEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

// In a root this user can only read, nothing makes the document folders it lacks: the root
// itself is watched for them, and one that appears (made, or moved in) is taken up then.
struct Absent {
  int wd = -1;
  std::map<std::string, std::filesystem::path> folders;  // by name in the root
};

constexpr std::uint32_t kAbsentMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// Watches a document folder that appeared in a root this user can only read (taken by value:
// its entry in `absent` goes here). What it holds may have been written before the watch was
// set: its documents count as changed.
void take_up(int fd, std::filesystem::path folder, std::map<int, std::filesystem::path>& folders, Absent& absent,
             std::vector<std::filesystem::path>& out) {
  int wd = ::inotify_add_watch(fd, folder.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return;  // gone again, or not a folder: the next appearance is heard as well
  folders[wd] = folder;
  absent.folders.erase(folder.filename().native());
  applog::info(format("watching {}, which appeared in a data folder vellmar can only read", folder.string()));
  for (const auto& f : kFiles) {
    std::filesystem::path rel(f.rel);
    if (rel.parent_path() == folder.filename()) out.push_back(folder / rel.filename());
  }
}

// Reads what is queued; the changed paths, or false when the descriptor failed. A change of
// the root's entry, or events lost to an overflow, count as the root itself changed.
bool read_events(int fd, std::map<int, std::filesystem::path>& folders, const RootEntry& root, Absent& absent,
                 std::vector<std::filesystem::path>& out) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return true;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        applog::warn(format("vellmar file watcher error: {}", "event queue overflowed"));
        out.push_back(root.path);
        continue;
      }
      if (root.wd >= 0 && e->wd == root.wd) {
        // Only the root's own name: the folder above it may be busy with others.
        if (e->len && std::string_view(e->name) == root.name) out.push_back(root.path);
        continue;
      }
      if (absent.wd >= 0 && e->wd == absent.wd) {
        auto it = e->len ? absent.folders.find(e->name) : absent.folders.end();
        if (it != absent.folders.end()) take_up(fd, it->second, folders, absent, out);
        continue;
      }
      // A watched folder that went (removed, or its file system gone) is watched for again.
      if (e->mask & IN_IGNORED) {
        auto gone = folders.find(e->wd);
        if (gone != folders.end() && absent.wd >= 0) absent.folders[gone->second.filename().native()] = gone->second;
        if (gone != folders.end()) folders.erase(gone);
        continue;
      }
      auto it = folders.find(e->wd);
      if (it != folders.end()) out.push_back(e->len ? it->second / e->name : it->second);
    }
  }
}

void watch_loop(int fd, int wake, std::map<int, std::filesystem::path> folders, RootEntry root, Absent absent,
                std::vector<Target> targets, Callback callback, std::chrono::milliseconds settle) {
  sys::proc::name_thread("vellmar-watcher");
  std::set<VellmarFile> pending;
  std::optional<Clock::time_point> deadline;
  const std::string root_key = paths::compare_key(root.path);
  auto take = [&](const std::vector<std::filesystem::path>& changed) {
    for (const auto& p : changed) {
      std::string key = paths::compare_key(p);
      // A root that changed holds other documents, or none: each is read again once it settles.
      if (key == root_key)
        for (const auto& t : targets) pending.insert(t.file);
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
      if (!read_events(fd, folders, root, absent, changed)) applog::warn(format("vellmar file watcher error: {}", sys::error_text(errno)));
      take(changed);
    }
    if (deadline && Clock::now() >= *deadline) {
      flush(pending, targets, callback);
      deadline.reset();
    }
  }
  // Stopping: what already arrived is still reported.
  std::vector<std::filesystem::path> changed;
  (void)read_events(fd, folders, root, absent, changed);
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
  Absent absent;
  if (read_only) absent.wd = ::inotify_add_watch(fd.get(), base.c_str(), kAbsentMask);
  for (const auto& folder : folders) {
    // Made below the root only, with no link on the way.
    if (!read_only)
      if (auto made = sys::open_folder_under(base, folder, 0777); !made)
        applog::warn(format("could not create {} for watching: {}", folder.string(), paths::write_error(root, made.error())));
    int wd = ::inotify_add_watch(fd.get(), folder.c_str(), kMask | IN_ONLYDIR);
    // What a root that is only read lacks is watched for in the root; the rest is followed now.
    if (wd < 0 && read_only) {
      applog::info(format("not watching {} in a data folder vellmar can only read: {}{}", folder.string(),
                          paths::place_error(root, folder, errno),
                          absent.wd >= 0 ? " — it is watched from the moment it appears" : ""));
      absent.folders[folder.filename().native()] = folder;
      continue;
    }
    if (wd < 0) return common::err(format("{}: {}", folder.string(), sys::error_text(errno)));
    by_wd[wd] = folder;
  }
  RootEntry entry;
  entry.path = root.lexically_normal();
  if (!entry.path.has_filename()) entry.path = entry.path.parent_path();
  entry.name = entry.path.filename().native();
  // Without a folder above it to watch (the file system's own root, or one this user cannot
  // read), the program's follower still sees the root change at its next look.
  if (!entry.name.empty() && entry.name != "." && entry.name != "..") {
    std::filesystem::path above = entry.path.has_parent_path() ? entry.path.parent_path() : std::filesystem::path(".");
    entry.wd = ::inotify_add_watch(fd.get(), above.c_str(), kRootEntryMask | IN_ONLYDIR);
  }
  try {
    std::thread t(watch_loop, fd.get(), wake.get(), std::move(by_wd), std::move(entry), std::move(absent), std::move(ts),
                  std::move(callback), settle);
    return std::make_unique<WatchHandle>(std::move(fd), std::move(wake), std::move(t));
  } catch (const std::system_error& e) {
    return common::err(std::string(e.what()));
  }
}

}  // namespace watchers
