#include "session/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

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

void FileLogger::rotate_locked() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(dir_ / "kavro.log.2", ec);
  std::filesystem::rename(dir_ / "kavro.log.1", dir_ / "kavro.log.2", ec);
  std::filesystem::rename(dir_ / "kavro.log", dir_ / "kavro.log.1", ec);
  written_ = 0;
}

namespace {
// Makes the folders from below `root` down to `dir`, one level at a time. mkdir makes only
// the last part of its path, so a root that is missing (or goes away meanwhile) is never
// made here, nor anything above it.
bool make_folders_below(const std::filesystem::path& root, const std::filesystem::path& dir) {
  const std::filesystem::path below = dir.lexically_relative(root);
  if (below.empty() || *below.begin() == "..") return false;
  std::filesystem::path at = root;
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    at /= part;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return false;  // 0777 before the umask
  }
  return true;
}
}  // namespace

bool FileLogger::open_locked() {
  if (!make_folders_below(root_, dir_)) return false;
  std::string path = (dir_ / "kavro.log").string();
  // Something planted at the path (a FIFO would block every logging thread, a link would
  // send the lines elsewhere) is refused; the descriptor is checked, never the path again.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  written_ = static_cast<std::uint64_t>(st.st_size);
  return true;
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

void FileLogger::write_locked(const std::string& line) {
  if (fd_ >= 0 && written_ >= cap_) rotate_locked();
  if (fd_ < 0 && !open_locked()) {
    // No usable file: standard error takes the line, and the next line tries the file again.
    if (write_fully(STDERR_FILENO, line.data(), line.size())) write_fully(STDERR_FILENO, "\n", 1);
    return;
  }
  if (!write_fully(fd_, line.data(), line.size())) return;
  if (!write_fully(fd_, "\n", 1)) return;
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
