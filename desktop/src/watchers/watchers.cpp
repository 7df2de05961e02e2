#include "watchers/watchers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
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

// Whatever stands at a document folder's name in the root now: the watch on a folder stays
// with that folder wherever it goes (inotify watches what it was given, not a name), so each
// change of the name in the root (made, removed, renamed away, moved in, replaced by a file or
// a link) moves the watch onto what stands there, or drops it. A link is never followed: what
// lies behind it is outside the root.
struct Slot {
  std::string name;            // in the root
  std::filesystem::path path;  // the root's real place joined with the name
  int wd = -1;                 // the folder standing there now, none: -1
};

struct Watch {
  int fd = -1;
  RootEntry entry;
  int root_wd = -1;  // the root's own entries, for the document folders' names
  bool read_only = false;
  std::vector<Slot> slots;
};

constexpr std::uint32_t kRootMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

int add_folder_watch(int fd, const std::filesystem::path& folder) {
  return ::inotify_add_watch(fd, folder.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
}

// Puts the slot's watch on what stands at its name now. Its documents count as changed: what
// a read met meanwhile may have been another folder's, or none.
void retake(Watch& w, Slot& slot, std::vector<std::filesystem::path>& out) {
  const bool was_absent = slot.wd < 0;
  int wd = add_folder_watch(w.fd, slot.path);
  if (wd != slot.wd) {
    // A folder moved from one name to the other is the other's now: its watch stays.
    bool shared = false;
    for (const auto& s : w.slots) shared = shared || (&s != &slot && s.wd == slot.wd);
    if (slot.wd >= 0 && !shared) ::inotify_rm_watch(w.fd, slot.wd);
    slot.wd = wd < 0 ? -1 : wd;
  }
  if (was_absent && slot.wd >= 0 && w.read_only)
    applog::info(format("watching {}, which appeared in a data folder vellmar can only read", slot.path.string()));
  for (const auto& f : kFiles) {
    std::filesystem::path rel(f.rel);
    if (rel.parent_path() == slot.name) out.push_back(slot.path / rel.filename());
  }
}

Slot* slot_named(Watch& w, std::string_view name) {
  for (auto& s : w.slots)
    if (s.name == name) return &s;
  return nullptr;
}

Slot* slot_watching(Watch& w, int wd) {
  for (auto& s : w.slots)
    if (s.wd >= 0 && s.wd == wd) return &s;
  return nullptr;
}

// Reads what is queued; the changed paths, or false when the descriptor failed. A change of
// the root's entry, or events lost to an overflow, count as the root itself changed.
bool read_events(Watch& w, std::vector<std::filesystem::path>& out) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(w.fd, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return true;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        applog::warn(format("vellmar file watcher error: {}", "event queue overflowed"));
        for (auto& s : w.slots) retake(w, s, out);
        out.push_back(w.entry.path);
        continue;
      }
      if (w.entry.wd >= 0 && e->wd == w.entry.wd) {
        // Only the root's own name: the folder above it may be busy with others.
        if (e->len && std::string_view(e->name) == w.entry.name) out.push_back(w.entry.path);
        continue;
      }
      if (w.root_wd >= 0 && e->wd == w.root_wd) {
        if (e->mask & IN_IGNORED) w.root_wd = -1;
        // The root itself went: the program's follower watches it again where it stands.
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) out.push_back(w.entry.path);
        if (Slot* s = e->len ? slot_named(w, e->name) : nullptr) retake(w, *s, out);
        continue;
      }
      Slot* s = slot_watching(w, e->wd);
      if (!s) continue;  // a watch already dropped: what it still said is of a folder that went
      if (e->mask & IN_IGNORED) s->wd = -1;
      // Gone from its name (also where the root itself cannot be watched for it).
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        retake(w, *s, out);
        continue;
      }
      out.push_back(e->len ? s->path / e->name : s->path);
    }
  }
}

void watch_loop(int wake, Watch w, std::vector<Target> targets, Callback callback, std::chrono::milliseconds settle) {
  sys::proc::name_thread("vellmar-watcher");
  std::set<VellmarFile> pending;
  std::optional<Clock::time_point> deadline;
  const std::string root_key = paths::compare_key(w.entry.path);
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
    pollfd fds[2] = {{w.fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) applog::warn(format("vellmar file watcher error: {}", sys::error_text(errno)));
    if (fds[1].revents) break;
    if (r > 0 && fds[0].revents) {
      std::vector<std::filesystem::path> changed;
      if (!read_events(w, changed)) applog::warn(format("vellmar file watcher error: {}", sys::error_text(errno)));
      take(changed);
    }
    if (deadline && Clock::now() >= *deadline) {
      flush(pending, targets, callback);
      deadline.reset();
    }
  }
  // Stopping: what already arrived is still reported.
  std::vector<std::filesystem::path> changed;
  (void)read_events(w, changed);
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
  Watch w;
  w.fd = fd.get();
  w.read_only = read_only;
  // Made below the root only, with no link on the way, before the root is watched: making
  // them is no change of theirs.
  if (!read_only)
    for (const auto& folder : folders)
      if (auto made = sys::open_folder_under(base, folder, 0777); !made)
        applog::warn(format("could not create {} for watching: {}", folder.string(), paths::write_error(root, made.error())));
  w.root_wd = ::inotify_add_watch(fd.get(), base.c_str(), kRootMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  for (const auto& folder : folders) {
    const int wd = add_folder_watch(fd.get(), folder);
    const int err = errno;
    if (wd < 0) {
      // Nothing, or no folder, at its name: followed from the moment a folder stands there.
      const bool awaited = w.root_wd >= 0 && (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES);
      if (read_only)
        applog::info(format("not watching {} in a data folder vellmar can only read: {}{}", folder.string(),
                            paths::place_error(root, folder, err), awaited ? " — it is watched from the moment it appears" : ""));
      else if (awaited)
        applog::warn(format("not watching {}: {} — it is watched from the moment a folder stands there", folder.string(),
                            paths::place_error(root, folder, err)));
      else
        return common::err(format("{}: {}", folder.string(), sys::error_text(err)));
    }
    w.slots.push_back({folder.filename().native(), folder, wd < 0 ? -1 : wd});
  }
  RootEntry& entry = w.entry;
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
    std::thread t(watch_loop, wake.get(), std::move(w), std::move(ts), std::move(callback), settle);
    return std::make_unique<WatchHandle>(std::move(fd), std::move(wake), std::move(t));
  } catch (const std::system_error& e) {
    return common::err(std::string(e.what()));
  }
}

}  // namespace watchers
