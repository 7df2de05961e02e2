// Questions about the disk: whether a path exists, what it is, what a folder holds. Every
// path passes the file-system scope first and is walked without following links the scope
// does not grant; file contents are never read here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "shell/builtin.h"

namespace shell::builtin {

namespace {

using common::json::Value;

std::string failure(const std::string& path, int e) {
  return common::format("{}: {}", common::escape_control(path), std::strerror(e));
}

template <class Work>
void on_disk(Ctx& c, Args& a, Reply r, Work work) {
  const std::string* path = a.path("path");
  if (a.failed()) return r.error(a.error());
  off_loop(c, std::move(r), [scope = c.host.fs_scope, path = *path, work](Reply& r) {
    auto at = fs_scope::resolve(scope, path);
    if (!at) return r.error(at.error());
    work(path, *at, r);
  });
}

void exists(Ctx& c, Args& a, Reply r) {
  on_disk(c, a, std::move(r), [](const std::string&, fs_scope::Resolved& at, Reply& r) { answer(r, !at.missing); });
}

void stat(Ctx& c, Args& a, Reply r) {
  on_disk(c, a, std::move(r), [](const std::string& path, fs_scope::Resolved& at, Reply& r) {
    struct stat st {};
    if (at.missing) return r.error(failure(path, ENOENT));
    if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return r.error(failure(path, errno));
    bool file = S_ISREG(st.st_mode);
    r.ok(json_text(Value::object()
                       .set("isDirectory", S_ISDIR(st.st_mode))
                       .set("isFile", file)
                       .set("size", file ? static_cast<std::uint64_t>(st.st_size) : std::uint64_t{0})));
  });
}

// An entry that is a link counts as a folder only when it leads to one inside the scope.
bool entry_is_dir(const fs_scope::Scope& scope, int dir, const std::string& folder, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
  auto at = fs_scope::resolve(scope, (folder == "/" ? "" : folder) + "/" + name);
  if (!at || at->missing) return false;
  return ::fstatat(at->parent.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void read_dir(Ctx& c, Args& a, Reply r) {
  on_disk(c, a, std::move(r), [scope = c.host.fs_scope](const std::string& path, fs_scope::Resolved& at, Reply& r) {
    if (at.missing) return r.error(failure(path, ENOENT));
    int fd = ::openat(at.parent.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return r.error(failure(path, errno));
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return r.error(failure(path, e));
    }
    // Written as text entry by entry: a large folder's listing costs its answer's size
    // once, not a tree of values several times that size.
    std::string list = "[";
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (list.size() > 1) list += ',';
      list += "{\"name\":";
      common::json::write_string(list, e->d_name);
      list += entry_is_dir(scope, ::dirfd(d), at.path, e->d_name) ? ",\"isDirectory\":true}" : ",\"isDirectory\":false}";
    }
    ::closedir(d);
    list += ']';
    r.ok(std::move(list));
  });
}

constexpr Entry kEntries[] = {
    {"fs.exists", exists},
    {"fs.stat", stat},
    {"fs.read_dir", read_dir},
};

}  // namespace

std::span<const Entry> fs_family() { return kEntries; }

}  // namespace shell::builtin
