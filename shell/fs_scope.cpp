#include "shell/fs_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "common/text.h"

namespace shell::fs_scope {

namespace {

constexpr int kMaxLinks = 40;

bool match_component(std::string_view pat, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool match_parts(const std::vector<std::string_view>& pat, std::size_t i, const std::vector<std::string_view>& path,
                 std::size_t j) {
  if (i == pat.size()) return j == path.size();
  if (pat[i] == "**") {
    for (std::size_t k = j; k <= path.size(); ++k)
      if (match_parts(pat, i + 1, path, k)) return true;
    return false;
  }
  return j < path.size() && match_component(pat[i], path[j]) && match_parts(pat, i + 1, path, j + 1);
}

std::atomic<bool> g_kernel_walk{true};

// The folder `name` in `dir`, never through a link (ELOOP when `name` is one).
common::Result<Fd, int> open_folder(int dir, const std::string& name) {
  Fd next(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (next) return next;
  int e = errno;
  struct stat st {};
  if (e == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
  return common::err(e);
}

// The kernel's walk of `relative` from `dir` to a folder: none where the kernel (or a
// filter in front of it) does not offer it.
std::optional<common::Result<Fd, int>> kernel_walk(int dir, const std::string& relative) {
  if (!g_kernel_walk.load()) return std::nullopt;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return common::Result<Fd, int>(Fd(static_cast<int>(fd)));
  int e = errno;
  if (e == ENOSYS || e == EPERM || e == E2BIG) return std::nullopt;
  return common::Result<Fd, int>(common::err(e));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool glob_match(std::string_view pattern, std::string_view absolute_path) {
  return match_parts(components(pattern), 0, components(absolute_path), 0);
}

bool Scope::allows(std::string_view path) const {
  for (const auto& d : deny)
    if (glob_match(d, path)) return false;
  for (const auto& a : allow)
    if (glob_match(a, path)) return true;
  return false;
}

std::string forbidden(std::string_view path) { return "forbidden path: " + common::escape_control(path); }

common::Result<Resolved, std::string> resolve(const Scope& scope, std::string_view path, bool follow_last) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return common::err(forbidden(path));
  for (auto c : components(path))
    if (c == "..") return common::err(forbidden(path));
  if (!scope.allows(path)) return common::err(forbidden(path));

  std::deque<std::string> todo;
  for (auto c : components(path)) todo.emplace_back(c);
  std::vector<std::string> done;  // the resolved folders so far, from "/"
  Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return common::err(common::format("{}: {}", common::escape_control(path), std::strerror(errno)));
  int links = 0;
  auto fail = [&](int e) -> common::Result<Resolved, std::string> {
    return common::err(common::format("{}: {}", common::escape_control(path), std::strerror(e)));
  };
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {  // only from a link's target: the parent of a resolved folder
      if (!done.empty()) done.pop_back();
      Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return fail(errno);
      cur = std::move(up);
      continue;
    }
    bool last = todo.empty();
    std::vector<std::string> here = done;
    here.push_back(name);
    if (last && !follow_last) return Resolved{std::move(cur), name, join(here), false};
    struct stat st {};
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Resolved{std::move(cur), name, join(here), true};
      return fail(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(ELOOP);
      char buf[4096];
      ssize_t n = ::readlinkat(cur.get(), name.c_str(), buf, sizeof buf);
      if (n < 0) return fail(errno);
      if (static_cast<std::size_t>(n) >= sizeof buf) return fail(ENAMETOOLONG);
      std::string_view target(buf, static_cast<std::size_t>(n));
      if (target.find('\0') != std::string_view::npos) return fail(EINVAL);
      std::vector<std::string> rest(todo.begin(), todo.end());
      if (!target.empty() && target.front() == '/') {
        done.clear();
        Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) return fail(errno);
        cur = std::move(root);
      }
      todo.clear();
      for (auto c : components(target)) todo.emplace_back(c);
      todo.insert(todo.end(), rest.begin(), rest.end());
      // Where the link leads must be granted before the walk goes there.
      std::vector<std::string> ahead = done;
      for (const auto& c : todo) {
        if (c == "..") {
          if (!ahead.empty()) ahead.pop_back();
        } else {
          ahead.push_back(c);
        }
      }
      if (!scope.allows(join(ahead))) return common::err(forbidden(path));
      continue;
    }
    if (last) return Resolved{std::move(cur), name, join(here), false};
    if (!S_ISDIR(st.st_mode)) return Resolved{std::move(cur), name, join(here), true};
    auto next = open_folder(cur.get(), name);
    if (!next) return fail(next.error());  // swapped for a link meanwhile: refused, not followed
    cur = std::move(next).value();
    done.push_back(std::move(name));
  }
  // The path was "/" (or resolved to it).
  return Resolved{std::move(cur), ".", join(done), false};
}

void use_kernel_walk(bool on) { g_kernel_walk.store(on); }

common::Result<Resolved, int> beneath(int dir, std::string_view relative, std::optional<mode_t> make) {
  if (relative.find('\0') != std::string_view::npos) return common::err(EINVAL);
  if (!relative.empty() && relative.front() == '/') return common::err(EXDEV);
  std::vector<std::string_view> parts = components(relative);
  for (auto c : parts)
    if (c == "..") return common::err(EXDEV);
  std::string walked;
  for (auto c : parts) {
    if (!walked.empty()) walked += '/';
    walked += c;
  }
  if (parts.empty()) {
    Fd self(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!self) return common::err(errno);
    return Resolved{std::move(self), ".", ".", false};
  }
  std::string name(parts.back());
  parts.pop_back();

  Fd cur;
  std::optional<common::Result<Fd, int>> fast;
  if (!make) {
    std::string folders;
    for (auto c : parts) {
      if (!folders.empty()) folders += '/';
      folders += c;
    }
    fast = kernel_walk(dir, folders.empty() ? "." : folders);
  }
  if (fast) {
    if (!*fast) return common::err(fast->error());
    cur = std::move(*fast).value();
  } else {
    cur = Fd(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return common::err(errno);
    for (auto c : parts) {
      std::string step(c);
      auto next = open_folder(cur.get(), step);
      if (!next && next.error() == ENOENT && make) {
        if (::mkdirat(cur.get(), step.c_str(), *make) != 0 && errno != EEXIST) return common::err(errno);
        next = open_folder(cur.get(), step);
      }
      if (!next) return common::err(next.error());
      cur = std::move(next).value();
    }
  }
  struct stat st {};
  if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Resolved{std::move(cur), name, walked, true};
    return common::err(errno);
  }
  if (S_ISLNK(st.st_mode)) return common::err(ELOOP);
  return Resolved{std::move(cur), name, walked, false};
}

}  // namespace shell::fs_scope
