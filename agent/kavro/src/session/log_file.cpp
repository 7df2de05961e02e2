#include "session/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/data_root.h"
#include "common/text.h"

namespace session::log {

std::filesystem::path data_root() { return common::data_root::resolve(); }

namespace {
std::filesystem::path log_dir_under(const std::filesystem::path& root) { return root / "logs" / "kavro"; }
}  // namespace

std::filesystem::path log_dir() { return log_dir_under(data_root()); }

std::optional<std::string> root_problem(const std::filesystem::path& root) {
  const std::string shown = common::escape_control(root.string());
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "the data root " + shown + " does not exist";
    return std::nullopt;  // there but out of reach: the log's own lines on standard error show that
  }
  if (!S_ISDIR(st.st_mode)) return "the data root " + shown + " is not a folder";
  return std::nullopt;
}

Level level_from_env(const char* value) {
  if (!value) return Level::Info;
  std::string v = common::ascii_lower(value);
  if (v == "debug") return Level::Debug;
  if (v == "trace") return Level::Trace;
  return Level::Info;
}

std::string format_line(std::uint64_t wall_ms, const common::log::Record& r) {
  std::string line = std::to_string(wall_ms);
  line += ' ';
  std::string level = common::log::level_name(r.level);
  level.resize(5, ' ');
  line += level;
  line += ' ';
  line += common::escape_control(r.target);
  line += ' ';
  line += common::escape_control(r.message);
  return line;
}

FileLogger::FileLogger(std::filesystem::path root, std::filesystem::path dir, std::uint64_t size_cap)
    : root_(std::move(root)), dir_(std::move(dir)), cap_(size_cap) {}

FileLogger::~FileLogger() = default;

void FileLogger::write(const common::log::Record& record) {
  std::string line;
  try {
    line = format_line(common::clock::wall_millis(), record);
  } catch (...) {
    return;
  }
  std::lock_guard lock(mu_);
  if (broken_) return;
  try {
    write_locked(line);
  } catch (...) {
    broken_ = true;  // state may be half-changed: drop every later line
  }
}

void FileLogger::flush() { std::lock_guard lock(mu_); }

namespace {
std::string error_text(int err) {
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);
}

std::string shown(const std::filesystem::path& p) { return common::escape_control(p.string()); }

// The folder `name` in `at`, made when missing (0777 before the umask) and never reached
// through a link; else the one-line reason.
common::Result<common::Fd, std::string> step_into(int at, const std::string& name, const std::filesystem::path& whole) {
  for (int tries = 0;; ++tries) {
    common::Fd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) return next;
    const int e = errno;
    if (e == ENOENT && tries == 0) {
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
        return common::err("the log folder " + shown(whole) + " cannot be made: " + error_text(errno));
      continue;  // opened as any folder would be, so a link put there meanwhile is refused
    }
    struct stat st {};
    if (e == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return common::err("the log folder " + shown(whole) + (S_ISLNK(st.st_mode) ? " is a link" : " is not a folder"));
    return common::err("the log folder " + shown(whole) + " cannot be opened: " + error_text(e));
  }
}

// The log folder: the root by its path, then each name below it from the folder before;
// else the one-line reason.
common::Result<common::Fd, std::string> reach_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& dir) {
  const std::filesystem::path below = dir.lexically_relative(root);
  if (below.empty() || *below.begin() == "..")
    return common::err("the log folder " + shown(dir) + " is not inside the data root " + shown(root));
  common::Fd at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    const int e = errno;
    if (auto problem = root_problem(root)) return common::err(*problem);
    return common::err("the data root " + shown(root) + " cannot be opened: " + error_text(e));
  }
  std::filesystem::path whole = root;
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    whole /= part;
    auto next = step_into(at.get(), part.string(), whole);
    if (!next) return common::err(std::move(next).error());
    at = std::move(next).value();
  }
  return at;
}
}  // namespace

std::optional<std::string> FileLogger::open_locked() {
  auto folder = reach_folder(root_, dir_);
  if (!folder) return std::move(folder).error();
  const std::string file = "the log file " + shown(dir_ / "kavro.log");
  // Something planted at the name (a FIFO would block every logging thread, a link would
  // send the lines elsewhere, a hard link would share them) is refused; the descriptor is
  // checked, never the name again.
  common::Fd fd(::openat(folder->get(), "kavro.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                         0666));  // 0666 before the umask
  if (!fd) {
    const int e = errno;
    struct stat st {};
    if (::fstatat(folder->get(), "kavro.log", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return file + " is a link";
      if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
    }
    return file + " cannot be opened: " + error_text(e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return file + " cannot be measured: " + error_text(errno);
  if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
  if (st.st_nlink != 1) return file + " has " + std::to_string(st.st_nlink) + " links";
  if (st.st_uid != ::geteuid()) return file + " belongs to user " + std::to_string(st.st_uid);
  folder_ = std::move(folder).value();
  file_ = std::move(fd);
  written_ = static_cast<std::uint64_t>(st.st_size);
  return std::nullopt;
}

namespace {
bool write_fully(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
}  // namespace

std::optional<FileLogger::FolderMark> FileLogger::folder_mark(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FolderMark{ns(st.st_mtim), ns(st.st_ctim), static_cast<std::uint64_t>(st.st_nlink),
                    static_cast<std::int64_t>(st.st_size)};
}

std::optional<std::string> FileLogger::rotate_locked() {
  file_.reset();
  // In the folder the full file was found in, by name: a link planted as one of these
  // names is itself removed or renamed, never what it points to.
  const int at = folder_.get();
  // Taken before trying, so that a change made meanwhile still counts as one.
  auto before = folder_mark(at);
  // Older files that are missing (the usual case) or cannot be moved cost only history.
  ::unlinkat(at, "kavro.log.2", 0);
  ::renameat(at, "kavro.log.1", at, "kavro.log.2");
  // A full file left at its name would take every later line, and be tried on every one.
  if (::renameat(at, "kavro.log", at, "kavro.log.1") != 0 && errno != ENOENT) {
    const int e = errno;
    stuck_ = Stuck{"the log file " + shown(dir_ / "kavro.log") + " is full and cannot be moved to kavro.log.1: " +
                       error_text(e),
                   before};
    return stuck_->why;
  }
  stuck_.reset();
  // The next open walks from the root again, so a folder swapped for a link meanwhile is
  // refused rather than followed.
  folder_.reset();
  written_ = 0;
  return std::nullopt;
}

std::optional<std::string> FileLogger::ready_locked() {
  if (stuck_) {
    const auto now = folder_mark(folder_.get());
    if (now && stuck_->before && *now == *stuck_->before) return stuck_->why;
    if (auto why = rotate_locked()) return why;
  } else if (file_ && written_ >= cap_) {
    if (auto why = rotate_locked()) return why;
  }
  if (file_) return std::nullopt;
  if (auto why = open_locked()) return why;
  if (written_ < cap_) return std::nullopt;
  // Found full (an earlier run left it so): moved aside before it takes a line, so that
  // one run after another does not grow a file that cannot be rotated.
  if (auto why = rotate_locked()) return why;
  return open_locked();
}

void FileLogger::write_locked(const std::string& line) {
  if (auto why = ready_locked()) {
    // No usable file: standard error takes the line. Why is said once, not before every line.
    if (!said_) {
      const std::string said = "vellmar-kavro: " + *why + "; log lines go to standard error\n";
      said_ = write_fully(STDERR_FILENO, said.data(), said.size());
    }
    if (write_fully(STDERR_FILENO, line.data(), line.size())) write_fully(STDERR_FILENO, "\n", 1);
    return;
  }
  said_ = false;
  if (!write_fully(file_.get(), line.data(), line.size())) return;
  if (!write_fully(file_.get(), "\n", 1)) return;
  written_ += line.size() + 1;
}

common::Status<std::string> init(Level max) {
  const std::filesystem::path root = data_root();
  auto logger = std::make_shared<FileLogger>(root, log_dir_under(root));
  if (!common::log::install(logger)) return common::err(std::string("a process logger is installed already"));
  common::log::set_max_level(max);
  return common::ok;
}

}  // namespace session::log
