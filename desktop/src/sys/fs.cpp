#include "sys/fs.h"

#include "common/json.h"
#include "common/text.h"
#include "shell/fs_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

namespace sys {

std::string error_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

std::string numbered_error_text(int err) { return error_text(err) + " (os error " + std::to_string(err) + ")"; }

std::string lossy_utf8(std::string_view bytes) { return common::lossy_utf8(bytes); }

std::optional<int> make_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return std::nullopt;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::nullopt : std::optional<int>(ENOTDIR);
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto e = make_dirs(parent, mode)) return e;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out;
  common::json::write_string(out, text);
  return out;
}

std::string OpenError::text() const {
  switch (kind) {
    case Kind::System: return error_text(err);
    case Kind::NotRegular: return "not a regular file";
    case Kind::Owner: return "owned by uid " + std::to_string(found) + ", not " + std::to_string(wanted);
    case Kind::Links: return "has " + std::to_string(found) + " links, not 1";
    case Kind::TooLarge: return error_text(EFBIG);
  }
  return error_text(err);
}

namespace {

common::Result<Fd, OpenError> open_regular_at(int dir, const char* name, int flags, const Expect& expect, mode_t mode) {
  auto fail = [](OpenError::Kind kind, std::uint64_t found = 0, std::uint64_t wanted = 0) {
    return common::err(OpenError{kind, 0, found, wanted});
  };
  flags |= O_NONBLOCK | O_CLOEXEC;
  if (!expect.follow_links) flags |= O_NOFOLLOW;
  int fd = ::openat(dir, name, flags, mode);
  if (fd < 0) return common::err(OpenError{OpenError::Kind::System, errno});
  Fd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return common::err(OpenError{OpenError::Kind::System, errno});
  if (!S_ISREG(st.st_mode)) return fail(OpenError::Kind::NotRegular);
  if (expect.owner && st.st_uid != *expect.owner) return fail(OpenError::Kind::Owner, st.st_uid, *expect.owner);
  if (expect.single_link && st.st_nlink != 1) return fail(OpenError::Kind::Links, st.st_nlink);
  if (static_cast<std::uint64_t>(st.st_size) > expect.max_size) return fail(OpenError::Kind::TooLarge, static_cast<std::uint64_t>(st.st_size));
  int fl = ::fcntl(file.get(), F_GETFL);
  if (fl < 0 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return common::err(OpenError{OpenError::Kind::System, errno});
  return file;
}

common::Result<std::string, OpenError> read_regular_at(int dir, const char* name, std::size_t limit, Expect expect) {
  expect.max_size = std::min<std::uint64_t>(expect.max_size, limit);
  auto file = open_regular_at(dir, name, O_RDONLY, expect, 0);
  if (!file) return common::err(file.error());
  std::string out;
  // One byte past the limit tells a file that grew after the size check.
  std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  if (auto e = read_up_to(file->get(), out, want)) return common::err(OpenError{OpenError::Kind::System, *e});
  if (out.size() > limit) return common::err(OpenError{OpenError::Kind::TooLarge, 0, out.size()});
  return out;
}

// The path's text relative to the root's, when the path lies inside it.
std::optional<std::string> inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::string r = root.native(), p = path.native();
  while (!r.empty() && r.back() == '/') r.pop_back();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == r || (r.empty() && p == "/")) return std::string(".");
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/') return p.substr(r.size() + 1);
  return std::nullopt;
}

// The path the kernel names an open descriptor by.
std::optional<std::string> named(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& c : parts) out += (out.empty() ? "" : "/") + c;
  return out.empty() ? "." : out;
}

}  // namespace

common::Result<Place, int> place_under(const std::filesystem::path& root, const std::filesystem::path& path,
                                       std::optional<mode_t> make) {
  auto rel = inside(root, path);
  if (!rel) return common::err(EXDEV);
  // The root is the service's to create (its installer sets its owner and mode): one made
  // here would belong to this user and hide that the service is missing.
  Fd top(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return common::err(errno);
  auto walked = shell::fs_scope::beneath(top.get(), *rel, make);
  if (!walked) return common::err(walked.error());
  return Place{std::move(walked->parent), std::move(walked->name), path, walked->missing};
}

int each_name(int folder, const std::function<void(const char* name)>& each) {
  // A listing of its own: the caller's descriptor keeps its offset, and may be O_PATH.
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    int e = errno;
    ::close(fd);
    return e;
  }
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") each(entry->d_name);
  }
  ::closedir(listing);
  return 0;
}

common::Result<Fd, int> open_folder_under(const std::filesystem::path& root, const std::filesystem::path& path,
                                          std::optional<mode_t> make) {
  auto at = place_under(root, path, make);
  if (!at) return common::err(at.error());
  if (at->missing && make && ::mkdirat(at->dir.get(), at->name.c_str(), *make) != 0 && errno != EEXIST)
    return common::err(errno);
  Fd dir(::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return common::err(errno);
  return dir;
}

common::Result<std::filesystem::path, int> verified_path_under(const std::filesystem::path& root,
                                                               const std::filesystem::path& path) {
  auto at = place_under(root, path);
  if (!at) return common::err(at.error());
  if (at->missing) return common::err(ENOENT);
  Fd object(::openat(at->dir.get(), at->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!object) return common::err(errno);
  Fd top(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return common::err(errno);
  auto real_root = named(top.get());
  auto real = named(object.get());
  if (!real_root || !real) return common::err(ENOENT);
  // What the descriptor is now must be the walked path under the root's real place: a
  // folder moved or renamed meanwhile is refused rather than handed on under a stale name.
  auto rel = inside(root, path);
  std::string expected = *rel == "." ? *real_root : (*real_root == "/" ? "" : *real_root) + "/" + *rel;
  std::string normal;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!(expected[i] == '/' && !normal.empty() && normal.back() == '/')) normal += expected[i];
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  if (*real != normal) return common::err(ESTALE);
  return std::filesystem::path(*real);
}

common::Result<Followed, int> follow_under(const std::filesystem::path& root, const std::filesystem::path& path) {
  constexpr int kMaxLinks = 8;
  auto rel = inside(root, path);
  if (!rel) return common::err(EXDEV);
  if (*rel == ".") {
    auto at = place_under(root, path);
    if (!at) return common::err(at.error());
    return Followed{std::move(at).value(), Expect{}};
  }
  std::vector<std::string> here;
  for (auto c : shell::fs_scope::components(*rel)) here.emplace_back(c);
  for (const auto& c : here)
    if (c == "..") return common::err(EXDEV);
  // Who may point a link anywhere under the root: the superuser (an installer) and the
  // root's own owner (the service's account), as the kernel trusts a link in a shared folder
  // when the folder's owner made it.
  struct stat top_st;
  {
    Fd top(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return common::err(errno);
    if (::fstat(top.get(), &top_st) != 0) return common::err(errno);
  }
  auto trusted = [&](uid_t uid) { return uid == 0 || uid == top_st.st_uid; };
  std::optional<uid_t> owner;
  for (int links = 0;; ++links) {
    std::string name = here.back();
    std::vector<std::string> folder_parts(here.begin(), here.end() - 1);
    std::string folder_rel = joined(folder_parts);
    std::filesystem::path folder_path = folder_rel == "." ? root : root / folder_rel;
    auto folder = open_folder_under(root, folder_path);
    if (!folder) return common::err(folder.error());
    struct stat st;
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return common::err(errno);
    // A link counts when its maker pointed it at something of their own, or when a trusted
    // account made it, as the kernel's own rule for links in shared folders has it; and only
    // a few in a row. The owner is checked again on the open file.
    if (owner && st.st_uid != *owner) return common::err(ELOOP);
    if (!S_ISLNK(st.st_mode))
      return Followed{Place{std::move(folder).value(), name, folder_path / name, false}, Expect{.owner = owner}};
    if (links == kMaxLinks) return common::err(ELOOP);
    owner = trusted(st.st_uid) ? std::nullopt : std::optional<uid_t>(st.st_uid);
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(folder->get(), name.c_str(), buf, sizeof buf);
    if (n < 0) return common::err(errno);
    if (static_cast<std::size_t>(n) >= sizeof buf) return common::err(ENAMETOOLONG);
    std::string target(buf, static_cast<std::size_t>(n));
    if (target.empty()) return common::err(ENOENT);
    std::vector<std::string> next;
    std::string rest = target;
    if (target.front() == '/') {
      // Absolute: it must name a place under the root, by the root's own text or by where
      // the root really is.
      auto in = inside(root, target);
      if (!in) {
        Fd top(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        auto real = top ? named(top.get()) : std::nullopt;
        if (real) in = inside(*real, target);
      }
      if (!in) return common::err(EXDEV);
      rest = *in;
    } else {
      next = folder_parts;
    }
    // ".." leads up from the link's folder, which the walk found to be a plain folder; after
    // a name it would depend on what that name is, so it is refused there.
    bool named_yet = false;
    for (auto c : shell::fs_scope::components(rest)) {
      if (c == "..") {
        if (named_yet) return common::err(ELOOP);
        if (next.empty()) return common::err(EXDEV);
        next.pop_back();
      } else {
        named_yet = true;
        next.emplace_back(c);
      }
    }
    if (next.empty()) return common::err(EISDIR);  // the root itself is no file
    here = std::move(next);
  }
}

namespace {
std::mutex g_refused_mu;
std::set<std::string> g_refused;
}  // namespace

bool refusal_is_news(const std::filesystem::path& what) {
  std::lock_guard lock(g_refused_mu);
  return g_refused.insert(what.native()).second;
}

void place_reached(const std::filesystem::path& what) {
  std::lock_guard lock(g_refused_mu);
  g_refused.erase(what.native());
}

common::Result<Fd, OpenError> open_regular(const std::filesystem::path& path, int flags, const Expect& expect,
                                           mode_t mode) {
  return open_regular_at(AT_FDCWD, path.c_str(), flags, expect, mode);
}

common::Result<Fd, OpenError> open_regular(const Place& at, int flags, const Expect& expect, mode_t mode) {
  return open_regular_at(at.dir.get(), at.name.c_str(), flags, expect, mode);
}

common::Result<std::string, OpenError> read_regular(const std::filesystem::path& path, std::size_t limit,
                                                    Expect expect) {
  return read_regular_at(AT_FDCWD, path.c_str(), limit, expect);
}

common::Result<std::string, OpenError> read_regular(const Place& at, std::size_t limit, Expect expect) {
  return read_regular_at(at.dir.get(), at.name.c_str(), limit, expect);
}

std::optional<int> read_file(const std::filesystem::path& path, std::string& out, std::size_t limit) {
  auto r = read_regular(path, limit);
  if (r) {
    out += *r;
    return std::nullopt;
  }
  switch (r.error().kind) {
    case OpenError::Kind::System: return r.error().err;
    case OpenError::Kind::TooLarge: return EFBIG;
    default: return EINVAL;
  }
}

common::Result<uid_t, int> peer_uid(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return common::err(errno);
  return cred.uid;
}

std::optional<int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<int> read_up_to(int fd, std::string& out, std::size_t limit) {
  char buf[16384];
  std::size_t got = 0;
  while (got < limit) {
    std::size_t want = std::min(sizeof buf, limit - got);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

common::Result<TempIn, int> create_temp_in(int dir_fd, std::string_view base, mode_t mode) {
  constexpr int kNames = 32;
  int last = EEXIST;
  for (int i = 0; i < kNames; ++i) {
    std::string name(base);
    if (i > 0) name += "." + std::to_string(i);
    name += ".tmp";
    int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempIn{Fd(fd), name};
    last = errno;
    if (last != EEXIST) return common::err(last);
  }
  return common::err(last);
}

common::Result<TempFile, int> create_temp(const std::filesystem::path& dir, std::string_view base, mode_t mode) {
  Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return common::err(errno);
  auto t = create_temp_in(folder.get(), base, mode);
  if (!t) return common::err(t.error());
  return TempFile{std::move(t->fd), dir / t->name};
}

namespace {

// Whether this thread may act as the owner of a file (the superuser's way past a folder that
// lets only owners replace files); the system grants it only over a file whose account and
// group this user namespace both knows.
bool may_act_as_owner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  return (caps[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// Whether an id as this user namespace sees it stands for one it maps (`map`: the process's
// "uid_map" or "gid_map"). An unmapped one shows as the overflow id; a map that cannot be read
// is taken as the first namespace's, which maps everything. An empty one maps nothing: a
// namespace made with a map of accounts and none of groups (`unshare --map-user`) shows every
// group, the writer's own too, as the overflow id.
bool mapped(unsigned id, const char* map) {
  std::ifstream in(std::string("/proc/self/") + map);
  if (!in) return true;
  unsigned long long inside, outside, count;
  while (in >> inside >> outside >> count)
    if (id >= inside && id - inside < count) return true;
  return false;
}

// Whether this program runs in a user namespace of its own (not the first, which maps every id;
// an empty map is a namespace's that maps nothing).
bool in_user_namespace() {
  std::ifstream in("/proc/self/uid_map");
  if (!in) return false;
  unsigned long long inside, outside, count;
  if (!(in >> inside >> outside >> count)) return true;
  return !(inside == 0 && outside == 0 && count == 4294967295ULL);
}

// The id the system shows for an account the user namespace does not map.
unsigned overflow_uid() {
  std::ifstream in("/proc/sys/kernel/overflowuid");
  unsigned id = 65534;
  if (!(in >> id)) id = 65534;
  return id;
}

std::string account_of(uid_t uid) {
  struct passwd pw{}, *found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
    return common::format("the account {}", found->pw_name);
  return common::format("the account with uid {}", uid);
}

std::string group_of(gid_t gid) {
  struct group gr{}, *found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found && found->gr_name && *found->gr_name)
    return common::format("the group {}", found->gr_name);
  return common::format("the group with gid {}", gid);
}

// A group as the words of a refusal name it: by its name, or where this user namespace does not
// know it, as what it is here (every group outside shows as the same overflow id, so its own
// number cannot be told).
std::string group_named(gid_t gid) {
  if (mapped(gid, "gid_map")) return group_of(gid);
  return common::format("a group this system does not know here (it shows as gid {}, as every group outside this "
                        "user namespace does)",
                        gid);
}

// An access list as the system encodes it: a version word, then entries of a tag, the
// permissions and the id of the account or group the entry names.
constexpr const char* kAccessList = "system.posix_acl_access";
constexpr std::uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08;
constexpr std::uint32_t kAclUnknownId = 0xffffffffu;  // a named id this user namespace does not map
struct AclEntry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};
std::vector<AclEntry> acl_entries(std::string_view raw) {
  std::vector<AclEntry> out;
  for (std::size_t at = 4; at + 8 <= raw.size(); at += 8) {
    AclEntry e{};
    std::memcpy(&e.tag, raw.data() + at, 2);
    std::memcpy(&e.perm, raw.data() + at + 2, 2);
    std::memcpy(&e.id, raw.data() + at + 4, 4);
    out.push_back(e);
  }
  return out;
}

// The inode flags (immutable, append-only) of the object `name` in `dir`, or 0 where they
// cannot be read.
unsigned inode_flags(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
  ::close(fd);
  return static_cast<unsigned>(flags);
}

// The refusal of a sticky folder, as the system decides it: a file in a sticky folder may be
// replaced by its owner, by the folder's owner, or by a thread that may act as any owner over
// a file whose account and group its user namespace both knows. A namespace that knows only
// some ids (a rootless container mapping only the user's own) refuses nothing else: outside a
// sticky folder, or where this account owns the file or the folder, the rename lands.
std::optional<ReplaceProblem> sticky_problem(const struct stat& doc, const struct stat& folder, const std::string& file,
                                             const std::string& where) {
  if (!(folder.st_mode & S_ISVTX)) return std::nullopt;
  const uid_t me = ::geteuid();
  if (doc.st_uid == me || folder.st_uid == me) return std::nullopt;
  const bool owner_known = mapped(doc.st_uid, "uid_map"), group_known = mapped(doc.st_gid, "gid_map");
  const bool acts_as_owner = may_act_as_owner();
  if (acts_as_owner && owner_known && group_known) return std::nullopt;
  const std::string only_owners =
      common::format("the folder {} that holds it lets only a file's owner replace the file (it is sticky, as /tmp is)", where);
  if (!owner_known)
    return ReplaceProblem{EPERM,
                          common::format("{} belongs to an account that this program's user namespace does not know, and {}",
                                         file, only_owners),
                          common::format("have {} removed or given to your user, or run vellmar outside this user "
                                         "namespace",
                                         file)};
  if (!acts_as_owner)
    return ReplaceProblem{EPERM, common::format("{} belongs to {}, and {}", file, account_of(doc.st_uid), only_owners),
                          common::format("have {} removed, or given to your user (the superuser can do either)", file)};
  return ReplaceProblem{
      EPERM,
      common::format("{} belongs to a group that this program's user namespace does not know, and {}; a superuser acts "
                     "as the owner only of a file whose account and group it knows",
                     file, only_owners),
      common::format("give {} to your user or to a group this namespace knows, or run vellmar outside this user "
                     "namespace",
                     file)};
}

std::optional<ReplaceProblem> problem_at(int dir, const std::string& name, const std::filesystem::path& path) {
  struct stat folder{};
  if (::fstat(dir, &folder) != 0) return std::nullopt;
  const std::string file = lossy_utf8(name);
  const std::string where = lossy_utf8(path.parent_path().native());
  constexpr const char* kUnmark = "have the mark taken off (the superuser can do it with chattr)";
  struct stat doc{};
  if (::fstatat(dir, name.c_str(), &doc, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(doc.st_mode))
      return ReplaceProblem{EISDIR, common::format("{} is a folder, where a file belongs", file), "remove that folder"};
    if (auto sticky = sticky_problem(doc, folder, file, where)) return sticky;
    if (const unsigned flags = inode_flags(dir, name.c_str()); flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))
      return ReplaceProblem{EPERM,
                            common::format("{} is marked {}, so it may not be replaced", file,
                                           flags & FS_IMMUTABLE_FL ? "immutable" : "append-only"),
                            kUnmark};
  }
  // Whether or not the file is there yet: the new one is renamed out of its temporary name,
  // which a folder marked append-only lets nothing do and an immutable one lets nothing be
  // made in.
  if (const unsigned flags = inode_flags(dir, "."); flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))
    return ReplaceProblem{EPERM,
                          common::format("the folder {} is marked {}, so no file in it may be replaced", where,
                                         flags & FS_IMMUTABLE_FL ? "immutable" : "append-only"),
                          kUnmark};
  return std::nullopt;
}

common::Status<ReplaceError> replace_in(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                                        const std::filesystem::path& target, std::string_view temp_base,
                                        std::string_view bytes, mode_t mode, bool sync,
                                        const std::function<bool()>& before_rename, const Keep* keep) {
  if (auto problem = problem_at(dir_fd, name, target))
    return common::err(ReplaceError{ReplaceError::Step::Refused, target, problem->err});
  // A file that keeps who may read it is made owner-only and opened to its readers last: until
  // then it carries the writer's group or a set-group-id folder's, and the folder's default list,
  // and whoever opens it meanwhile keeps that descriptor on the document after the rename.
  auto temp = create_temp_in(dir_fd, temp_base, keep ? 0600 : mode);
  if (!temp) {
    std::string first(temp_base);
    return common::err(ReplaceError{ReplaceError::Step::Create, dir / (first + ".tmp"), temp.error()});
  }
  TempIn t = std::move(temp).value();
  std::filesystem::path temp_path = dir / t.name;
  auto fail = [&](ReplaceError::Step step, const std::filesystem::path& p, int e) {
    t.fd.reset();
    ::unlinkat(dir_fd, t.name.c_str(), 0);
    return common::err(ReplaceError{step, p, e});
  };
  if (keep) {
    // Its group first: a change of group by one who is not the superuser drops a set-group-id
    // bit the mode would have set.
    if (struct stat made{}; keep->group && (::fstat(t.fd.get(), &made) != 0 ||
                                            (made.st_gid != *keep->group && ::fchown(t.fd.get(), -1, *keep->group) != 0)))
      return fail(ReplaceError::Step::Create, temp_path, errno);
    // A list the folder's default gave the new file is not the old file's.
    if (::fremovexattr(t.fd.get(), kAccessList) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
      return fail(ReplaceError::Step::Create, temp_path, errno);
    // The kept list sets the mode with it; set as a mode first, its group bits would be the
    // owning group's for a moment, where the list may give that group less.
    if (keep->access_list) {
      if (::fsetxattr(t.fd.get(), kAccessList, keep->access_list->data(), keep->access_list->size(), 0) != 0)
        return fail(ReplaceError::Step::Create, temp_path, errno);
    } else if (::fchmod(t.fd.get(), keep->mode) != 0) {
      return fail(ReplaceError::Step::Create, temp_path, errno);
    }
  }
  if (auto e = write_all(t.fd.get(), bytes)) return fail(ReplaceError::Step::Write, temp_path, *e);
  if (sync && ::fdatasync(t.fd.get()) != 0) return fail(ReplaceError::Step::Sync, temp_path, errno);
  if (::close(t.fd.release()) != 0) return fail(ReplaceError::Step::Write, temp_path, errno);
  if (before_rename && !before_rename()) return fail(ReplaceError::Step::Withdrawn, target, ECANCELED);
  if (::renameat(dir_fd, t.name.c_str(), dir_fd, name.c_str()) != 0) return fail(ReplaceError::Step::Rename, target, errno);
  return common::ok;
}

}  // namespace

std::optional<ReplaceProblem> replace_problem(const Place& at) { return problem_at(at.dir.get(), at.name, at.path); }

bool may_give_group(gid_t gid) {
  if (!mapped(gid, "gid_map")) return false;
  if (gid == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int n = groups.empty() ? 0 : ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  return (caps[CAP_CHOWN / 32].effective & (1u << (CAP_CHOWN % 32))) != 0;
}

std::optional<ReplaceProblem> group_problem(const Place& at) {
  struct stat folder{}, doc{};
  if (::fstat(at.dir.get(), &folder) != 0 || ::fstatat(at.dir.get(), at.name.c_str(), &doc, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(doc.st_mode))
    return std::nullopt;
  // A group that may do no more than anyone loses nothing with the file. With an access list the
  // mode's group bits are the most any entry but the owner's may do: the group's own is its entry.
  mode_t by_group = (doc.st_mode >> 3) & 07;
  const mode_t by_others = doc.st_mode & 07;
  if (auto list = access_list(at))
    for (const AclEntry& e : acl_entries(*list))
      if (e.tag == kAclGroupObj) by_group &= e.perm;
  if ((by_group & ~by_others) == 0) return std::nullopt;
  // Two groups this namespace does not know show as the same id: one of them is no proof that a
  // set-group-id folder gives the new file the document's.
  const gid_t made = folder.st_mode & S_ISGID ? folder.st_gid : ::getegid();
  if ((doc.st_gid == made && mapped(made, "gid_map")) || may_give_group(doc.st_gid)) return std::nullopt;
  const std::string file = lossy_utf8(at.name), group = group_named(doc.st_gid);
  if (!mapped(doc.st_gid, "gid_map")) {
    const std::string todo = common::format(
        "save it where that group is known (outside this user namespace), or give {} a group known here", file);
    // Without a map of groups the writer's own shows as that id too.
    if (doc.st_gid == made)
      return ReplaceProblem{EPERM,
                            common::format("{} is open to the members of {}: a copy saved here gets {}, which this "
                                           "system cannot tell apart from that one here, and where they differ its "
                                           "members would lose their access to it",
                                           file, group,
                                           folder.st_mode & S_ISGID
                                               ? "the group of the folder " + lossy_utf8(at.path.parent_path().native())
                                               : std::string("your user's group")),
                            todo};
    return ReplaceProblem{EPERM,
                          common::format("{} is open to the members of {}: a copy saved here could not be given that "
                                         "group, and they would lose their access to it",
                                         file, group),
                          todo};
  }
  return ReplaceProblem{EPERM,
                        common::format("{} is open to the members of {}, which your user is not in: a copy saved by "
                                       "your user could not keep that group, and they would lose their access to it",
                                       file, group),
                        common::format("have your user added to {} (then log in again), or give {} a group your user "
                                       "is in",
                                       group, file)};
}

std::optional<std::string> access_list(const Place& at) {
  Fd file(::openat(at.dir.get(), at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A descriptor opened for its path only takes no attribute calls of its own: its name in /proc does.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(file.get());
  std::string list(64, '\0');
  for (int tries = 0; tries < 3; ++tries) {
    const ssize_t n = ::getxattr(by_fd.c_str(), kAccessList, list.data(), list.size());
    if (n > 0) {
      list.resize(static_cast<std::size_t>(n));
      return list;
    }
    if (n == 0 || errno != ERANGE) return std::nullopt;
    const ssize_t size = ::getxattr(by_fd.c_str(), kAccessList, nullptr, 0);
    if (size <= 0) return std::nullopt;
    list.resize(static_cast<std::size_t>(size));
  }
  return std::nullopt;
}

std::optional<ReplaceProblem> access_list_problem(const Place& at) {
  auto list = access_list(at);
  if (!list) return std::nullopt;
  bool unknown = false;
  for (const AclEntry& e : acl_entries(*list)) unknown = unknown || ((e.tag == kAclUser || e.tag == kAclGroup) && e.id == kAclUnknownId);
  if (!unknown) return std::nullopt;
  const std::string file = lossy_utf8(at.name);
  return ReplaceProblem{EPERM,
                        common::format("{} has an access list that gives an account or group this system does not know "
                                       "here access of its own: a copy saved here could not keep that list, and they "
                                       "would lose their access to it",
                                       file),
                        common::format("save it where they are known (outside this user namespace), or have the list "
                                       "taken off {} (setfacl -b)",
                                       file)};
}

std::optional<std::string> overflow_owner(const Place& at) {
  if (!in_user_namespace()) return std::nullopt;
  const unsigned overflow = overflow_uid();
  struct stat st{};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == overflow)
    return common::format("{} shows as owned by uid {}, as every file of an account that this program's user "
                          "namespace does not know does: its owner may be an account outside the namespace",
                          lossy_utf8(at.name), overflow);
  if (::fstat(at.dir.get(), &st) == 0 && st.st_uid == overflow)
    return common::format("the folder {} shows as owned by uid {}, as every folder of an account that this "
                          "program's user namespace does not know does: its owner may be an account outside the "
                          "namespace",
                          lossy_utf8(at.path.parent_path().native()), overflow);
  return std::nullopt;
}

std::optional<ReplaceProblem> not_a_file(const Place& at) {
  struct stat st{};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
    return std::nullopt;
  const std::string file = lossy_utf8(at.name);
  if (S_ISLNK(st.st_mode))
    return ReplaceProblem{ELOOP, common::format("{} is a link, which vellmar does not follow", file),
                          "put the file itself in its place"};
  const char* what = S_ISFIFO(st.st_mode) ? "a FIFO (a named pipe)"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : "something other than a file";
  return ReplaceProblem{EINVAL, common::format("{} is {}, where a file belongs", file, what), "remove it"};
}

common::Status<ReplaceError> replace_file(const std::filesystem::path& target, std::string_view temp_base,
                                          std::string_view bytes, mode_t mode, bool sync) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    std::string first(temp_base);
    return common::err(ReplaceError{ReplaceError::Step::Create, dir / (first + ".tmp"), errno});
  }
  return replace_in(folder.get(), dir, target.filename().native(), target, temp_base, bytes, mode, sync, {}, nullptr);
}

common::Status<ReplaceError> replace_file(const Place& target, std::string_view temp_base, std::string_view bytes,
                                          mode_t mode, bool sync, const std::function<bool()>& before_rename,
                                          const Keep* keep) {
  return replace_in(target.dir.get(), target.path.parent_path(), target.name, target.path, temp_base, bytes, mode,
                    sync, before_rename, keep);
}

}  // namespace sys
