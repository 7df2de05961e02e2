#include "watchers/watchers.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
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

bool for_want_of_room(int err) { return err == ENOSPC || err == ENOMEM; }

// Why the system refused a watch for want of room, in words.
std::string room_text(int err) {
  if (err == ENOSPC)
    return "the folder watches this account may place are all in use (the system's fs.inotify.max_user_watches, "
           "which other programs' watches count towards)";
  return "the system has no memory left for watching folders";
}

// Why the system refused this process a notifier of its own, in words; `wake` is a descriptor
// of this process, duplicated to tell the account's notifiers used up from this process's
// descriptors used up (both answer EMFILE).
std::string notifier_room_text(int err, int wake) {
  if (err == EMFILE) {
    const int probe = ::fcntl(wake, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      return "the file watchers this account may start are all in use (the system's fs.inotify.max_user_instances, "
             "which other programs' watchers count towards)";
    }
    return "vellmar has as many files open as the system lets one program open";
  }
  if (err == ENFILE) return "the system has as many files open as it allows";
  return "the system has no memory left for watching folders";
}

bool notifier_for_want_of_room(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Whether a notifier's refusal was said and its end not yet. The program watches one root at a
// time: a watcher started anew while there is still no room (the root replaced meanwhile) has
// nothing new to say.
std::atomic<bool> notifier_refusal_said{false};

// One watch the system may refuse for want of room: tried again at the retry pace (`due`), the
// refusal said once and its end once, however often names change meanwhile.
struct Placement {
  int wd = -1;
  bool refused = false;
  bool refusal_said = false;
  bool return_said = false;
  std::optional<Clock::time_point> due;
};

// The root's own entry in the folder above it: whatever stands under its name there (the
// folder moved away and back, another folder or a link put in its place) is seen by the
// watch on that folder, however quickly it changes; the watches on the document folders
// stay with the folders they were given and see none of it.
struct RootEntry {
  Placement watch;
  std::string name;
  std::filesystem::path path;
  std::filesystem::path above;
};

constexpr std::uint32_t kRootEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

// Whatever stands at a document folder's name in the root now: the watch on a folder stays
// with that folder wherever it goes (inotify watches what it was given, not a name), so each
// change of the name in the root (made, removed, renamed away, moved in, replaced by a file or
// a link) moves the watch onto what stands there, or drops it. A link is never followed: what
// lies behind it is outside the root.
struct Slot {
  std::string name;            // in the root
  std::filesystem::path path;  // the root's real place joined with the name
  Placement watch;             // the folder standing there now, none: -1
  bool dirty = false;          // its name changed in the read being taken
  bool missing = false;        // nothing stands at its name
  bool awaited_said = false;   // said missing from a root only read: its coming is said once
  bool making_said = false;    // a failure to make it again was said
  bool replaced = false;       // another folder stands there since the last report
};

constexpr std::uint32_t kRootMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
    IN_DONT_FOLLOW;

int add_folder_watch(int fd, const std::filesystem::path& folder) {
  return ::inotify_add_watch(fd, folder.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
}

// The watching thread's state. What it collects is what it must report, never what happened:
// a set of documents, and per folder whether its name changed, so that what it holds stays
// the same at any rate of events; each read is followed by a look at the stop.
class Watcher {
 public:
  sys::Fd notifier;  // none until the system lets this process have one
  int fd = -1;
  int wake = -1;
  Placement instance;  // the notifier itself; `due` while the system has no room for it
  std::filesystem::path root;  // as the program names it
  std::filesystem::path base;  // where it really is
  bool read_only = false;
  RootEntry entry;
  Placement root_watch;  // the root's own entries, for the document folders' names
  std::vector<Slot> slots;
  std::vector<Target> targets;
  Callback callback;
  Options options;

  void run();
  // This process's notifier: true once it has one; a refusal for want of room is said once
  // and tried again at the retry pace, any other refusal answered false with errno kept.
  bool start_notifier(Clock::time_point now);
  // The document folders made where missing and every watch placed, as the watcher starts or
  // as soon as it has a notifier: the words of a folder that could not be watched at all.
  std::optional<std::string> begin(Clock::time_point now);
  // Said once when refused; the refusal's end said once; `due` set for another try.
  void placed(Placement& p, const std::filesystem::path& what, int wd, int err, Clock::time_point now);
  // A watch on `what` put in `p`: true where it was placed.
  bool place(Placement& p, const std::filesystem::path& what, std::uint32_t mask, Clock::time_point now);

 private:
  std::set<VellmarFile> pending_;
  std::optional<Clock::time_point> deadline_;
  bool overflow_said_ = false;  // since the last report
  std::string root_key_;

  void note(const std::filesystem::path& changed);
  void note_all();
  void note_folder(const Slot& s);
  Slot* slot_named(std::string_view name);
  void handle(const inotify_event& e);
  ssize_t read_once(Clock::time_point now);
  void retake(Slot& s, Clock::time_point now);
  void make_again(Slot& s);
  void try_again(Clock::time_point now);
  std::optional<Clock::time_point> next_wake() const;
  void report(bool running);
};

void Watcher::note(const std::filesystem::path& changed) {
  std::string key = paths::compare_key(changed);
  // A root that changed holds other documents, or none: each is read again once it settles.
  if (key == root_key_) return note_all();
  for (const auto& t : targets)
    if (t.key == key) pending_.insert(t.file);
}

void Watcher::note_all() {
  for (const auto& t : targets) pending_.insert(t.file);
}

void Watcher::note_folder(const Slot& s) {
  for (const auto& f : kFiles) {
    std::filesystem::path rel(f.rel);
    if (rel.parent_path() == s.name) pending_.insert(f.file);
  }
}

Slot* Watcher::slot_named(std::string_view name) {
  for (auto& s : slots)
    if (s.name == name) return &s;
  return nullptr;
}

void Watcher::placed(Placement& p, const std::filesystem::path& what, int wd, int err, Clock::time_point now) {
  if (wd >= 0) {
    if (p.refused && p.refusal_said && !p.return_said) {
      applog::info(format("watching {} again: the system lets vellmar place its watch now", what.string()));
      p.return_said = true;
    }
    p.refused = false;
    p.due.reset();
    return;
  }
  p.refused = for_want_of_room(err);
  if (!p.refused) return;
  if (!p.refusal_said)
    applog::warn(format("could not watch {}: {} — vellmar keeps trying, and follows it from the moment a watch can be "
                        "placed",
                        what.string(), room_text(err)));
  p.refusal_said = true;
  if (!p.due) p.due = now + options.retry;
}

bool Watcher::place(Placement& p, const std::filesystem::path& what, std::uint32_t mask, Clock::time_point now) {
  const int wd = ::inotify_add_watch(fd, what.c_str(), mask);
  placed(p, what, wd, wd < 0 ? errno : 0, now);
  p.wd = wd < 0 ? -1 : wd;
  return wd >= 0;
}

// Puts the slot's watch on what stands at its name now. Its documents count as changed: what
// a read met meanwhile may have been another folder's, or none.
void Watcher::retake(Slot& s, Clock::time_point now) {
  const bool was_absent = s.watch.wd < 0;
  const int wd = add_folder_watch(fd, s.path);
  const int err = wd < 0 ? errno : 0;
  if (wd != s.watch.wd) {
    // A folder moved from one name to the other is the other's now: its watch stays.
    bool shared = false;
    for (const auto& o : slots) shared = shared || (&o != &s && o.watch.wd == s.watch.wd);
    if (s.watch.wd >= 0 && !shared) ::inotify_rm_watch(fd, s.watch.wd);
    s.watch.wd = wd < 0 ? -1 : wd;
    if (wd >= 0) s.replaced = true;
  }
  placed(s.watch, s.path, wd, err, now);
  s.missing = wd < 0 && err == ENOENT;
  // Nothing at its name in a root this user may write: made again as at the start, once it
  // has stayed missing for a while (whoever removed it may be putting another in its place).
  // Where the root's own entries are not watched, its name is looked at again at that pace.
  if (wd < 0 && !s.watch.due && ((s.missing && !read_only) || root_watch.refused)) s.watch.due = now + options.retry;
  if (was_absent && wd >= 0 && s.awaited_said) {
    applog::info(format("watching {}, which appeared in a data folder vellmar can only read", s.path.string()));
    s.awaited_said = false;
  }
  note_folder(s);
}

void Watcher::make_again(Slot& s) {
  if (read_only || paths::check_root(root)) return;
  auto made = sys::open_folder_under(base, s.path, 0777);
  if (made) {
    if (!std::exchange(s.making_said, true))
      applog::info(format("{} was gone from vellmar's data folder: made it again", s.path.string()));
  } else if (!std::exchange(s.making_said, true)) {
    applog::warn(format("could not create {} for watching: {}", s.path.string(), paths::write_error(root, made.error())));
  }
}

void Watcher::handle(const inotify_event& e) {
  if (e.mask & IN_Q_OVERFLOW) {
    // Events were lost: every name is looked at again, and the root counts as changed.
    if (!std::exchange(overflow_said_, true))
      applog::warn(format("vellmar file watcher error: {}", "event queue overflowed"));
    for (auto& s : slots) s.dirty = true;
    return note_all();
  }
  if (entry.watch.wd >= 0 && e.wd == entry.watch.wd) {
    if (e.mask & IN_IGNORED) entry.watch.wd = -1;
    // Only the root's own name: the folder above it may be busy with others.
    if (e.len && std::string_view(e.name) == entry.name) note_all();
    return;
  }
  if (root_watch.wd >= 0 && e.wd == root_watch.wd) {
    if (e.mask & IN_IGNORED) root_watch.wd = -1;
    // The root itself went: the program's follower watches it again where it stands.
    if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) note_all();
    if (Slot* s = e.len ? slot_named(e.name) : nullptr) s->dirty = true;
    return;
  }
  // Gone from its name (also where the root itself cannot be watched for it): every name
  // that held it is looked at again.
  if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    for (auto& s : slots)
      if (s.watch.wd >= 0 && s.watch.wd == e.wd) {
        if (e.mask & IN_IGNORED) s.watch.wd = -1;
        s.dirty = true;
      }
    return;
  }
  for (auto& s : slots)
    if (s.watch.wd >= 0 && s.watch.wd == e.wd) return note(e.len ? s.path / e.name : s.path);
  // Otherwise a watch already dropped: what it still said is of a folder that went.
}

// One read of what is queued, then each folder whose name changed in it looked at once: the
// bytes taken (0 when none were queued), or -1 when the descriptor failed.
ssize_t Watcher::read_once(Clock::time_point now) {
  alignas(inotify_event) char buf[16384];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  for (char* p = buf; p < buf + n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(p);
    p += sizeof(inotify_event) + e->len;
    handle(*e);
  }
  for (auto& s : slots)
    if (std::exchange(s.dirty, false)) retake(s, now);
  return n;
}

// Watches refused for want of room placed again, and folders missing from a root this user
// may write made again, each once its time came.
void Watcher::try_again(Clock::time_point now) {
  auto due = [now](Placement& p) {
    if (!p.due || *p.due > now) return false;
    p.due.reset();
    return true;
  };
  // No notifier yet: nothing is watched, so every document may have changed unseen.
  if (fd < 0) {
    if (!due(instance) || !start_notifier(now)) return;
    if (auto failed = begin(now)) applog::error(format("could not watch {}: {}", root.string(), *failed));
    note_all();
    return;
  }
  // What the root's name held meanwhile was not seen.
  if (due(entry.watch) && entry.watch.wd < 0 && place(entry.watch, entry.above, kRootEntryMask, now)) note_all();
  // Each folder's name may have changed unseen.
  if (due(root_watch) && root_watch.wd < 0 && place(root_watch, base, kRootMask, now))
    for (auto& s : slots) s.dirty = true;
  for (auto& s : slots)
    if (due(s.watch) || s.dirty) {
      if (s.missing) make_again(s);
      s.dirty = false;
      retake(s, now);
    }
}

std::optional<Clock::time_point> Watcher::next_wake() const {
  std::optional<Clock::time_point> at = deadline_;
  auto sooner = [&at](const std::optional<Clock::time_point>& t) {
    if (t && (!at || *t < *at)) at = t;
  };
  sooner(instance.due);
  sooner(entry.watch.due);
  sooner(root_watch.due);
  for (const auto& s : slots) sooner(s.watch.due);
  return at;
}

void Watcher::report(bool running) {
  flush(pending_, targets, callback);
  overflow_said_ = false;
  for (auto& s : slots)
    if (std::exchange(s.replaced, false) && running && !read_only && options.replaced) options.replaced(s.name);
}

void Watcher::run() {
  sys::proc::name_thread("vellmar-watcher");
  root_key_ = paths::compare_key(entry.path);
  for (;;) {
    int timeout = -1;
    if (auto at = next_wake()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000)) + 1;
    }
    // Without a notifier (-1) only the stop is heard.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) applog::warn(format("vellmar file watcher error: {}", sys::error_text(errno)));
    if (fds[1].revents) break;
    auto now = Clock::now();
    if (r > 0 && fds[0].revents && read_once(now) < 0)
      applog::warn(format("vellmar file watcher error: {}", sys::error_text(errno)));
    try_again(now);
    // The settle time runs from the first change to report, however many events follow: a
    // folder that is never quiet (the lock file beside the documents opened for every locked
    // read) would otherwise hold every report back.
    if (!deadline_ && !pending_.empty()) deadline_ = now + options.settle;
    if (deadline_ && Clock::now() >= *deadline_) {
      report(true);
      deadline_.reset();
    }
  }
  // Stopping: what had arrived by now is still reported; what comes while it is read is not
  // waited for.
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
  for (long taken = 0; taken < queued;) {
    ssize_t n = read_once(Clock::now());
    if (n <= 0) break;
    taken += n;
  }
  report(false);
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

bool Watcher::start_notifier(Clock::time_point now) {
  notifier = sys::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (notifier.valid()) {
    fd = notifier.get();
    instance.refused = false;
    instance.due.reset();
    if (notifier_refusal_said.exchange(false))
      applog::info(format("watching {} now: the system lets vellmar start its file watcher", root.string()));
    return true;
  }
  const int err = errno;
  instance.refused = notifier_for_want_of_room(err);
  if (!instance.refused) return false;
  if (!notifier_refusal_said.exchange(true))
    applog::warn(format("could not watch {}: {} — vellmar keeps trying, and follows it from the moment it can start "
                        "its file watcher",
                        root.string(), notifier_room_text(err, wake)));
  instance.due = now + options.retry;
  errno = err;
  return false;
}

std::optional<std::string> Watcher::begin(Clock::time_point now) {
  std::set<std::filesystem::path> folders;
  for (const auto& t : targets) folders.insert(t.path.parent_path());
  // Made below the root only, with no link on the way, before the root is watched: making
  // them is no change of theirs.
  if (!read_only)
    for (const auto& folder : folders)
      if (auto made = sys::open_folder_under(base, folder, 0777); !made)
        applog::warn(format("could not create {} for watching: {}", folder.string(), paths::write_error(root, made.error())));
  place(root_watch, base, kRootMask, now);
  // Where the root's entries are watched, or will be once the system has room, a folder's
  // name is followed.
  const bool names_followed = root_watch.wd >= 0 || root_watch.refused;
  for (const auto& folder : folders) {
    Slot& slot = slots.emplace_back();
    slot.name = folder.filename().native();
    slot.path = folder;
    const int wd = add_folder_watch(fd, folder);
    const int err = errno;
    slot.watch.wd = wd < 0 ? -1 : wd;
    placed(slot.watch, folder, wd, err, now);
    if (wd >= 0 || slot.watch.refused) continue;
    slot.missing = err == ENOENT;
    // Nothing, or no folder, at its name: followed from the moment a folder stands there.
    const bool awaited = names_followed && (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES);
    if (read_only) {
      applog::info(format("not watching {} in a data folder vellmar can only read: {}{}", folder.string(),
                          paths::place_error(root, folder, err), awaited ? " — it is watched from the moment it appears" : ""));
      slot.awaited_said = awaited;
    } else if (awaited) {
      applog::warn(format("not watching {}: {} — it is watched from the moment a folder stands there", folder.string(),
                          paths::place_error(root, folder, err)));
    } else {
      return format("{}: {}", folder.string(), sys::error_text(err));
    }
    if ((slot.missing && !read_only) || root_watch.refused) slot.watch.due = now + options.retry;
  }
  // Without a folder above it to watch (the file system's own root, or one this user cannot
  // read), the program's follower still sees the root change at its next look.
  if (!entry.above.empty()) place(entry.watch, entry.above, kRootEntryMask, now);
  return std::nullopt;
}

common::Result<std::unique_ptr<WatchHandle>, std::string> spawn(const std::filesystem::path& root, Callback callback,
                                                               Options options) {
  auto problem = paths::check_root(root);
  const bool read_only = problem && problem->kind == paths::RootProblem::Kind::Unwritable;
  if (problem && !read_only) return common::err(problem->text);
  sys::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return common::err(sys::error_text(errno));
  const auto now = Clock::now();
  Watcher w;
  w.wake = wake.get();
  w.root = root;
  w.base = real_root(root);
  w.read_only = read_only;
  w.options = std::move(options);
  w.targets = targets(root);
  w.callback = std::move(callback);
  RootEntry& entry = w.entry;
  entry.path = root.lexically_normal();
  if (!entry.path.has_filename()) entry.path = entry.path.parent_path();
  entry.name = entry.path.filename().native();
  if (!entry.name.empty() && entry.name != "." && entry.name != "..")
    entry.above = entry.path.has_parent_path() ? entry.path.parent_path() : std::filesystem::path(".");
  // A notifier the system has no room for (the account's watchers all in use by other
  // programs) is no failure to start: the watcher starts without one, says so once, and
  // watches from the moment it has one, every document then read again.
  if (w.start_notifier(now)) {
    if (auto failed = w.begin(now)) return common::err(*failed);
  } else if (!w.instance.refused) {
    return common::err(sys::error_text(errno));
  }
  try {
    std::thread t([w = std::move(w)]() mutable {
      applog::guard([] { return std::string("the vellmar file watcher failed"); }, [&] { w.run(); });
    });
    return std::make_unique<WatchHandle>(std::move(wake), std::move(t));
  } catch (const std::system_error& e) {
    return common::err(std::string(e.what()));
  }
}

}  // namespace watchers
