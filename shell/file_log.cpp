#include "shell/file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace shell {

namespace {

std::string local_stamp(const char* format) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

// "%Y-%m-%d_%H-%M-%S" as it prints.
constexpr std::size_t kStampLength = 19;

std::FILE* open_append(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  // Unbuffered: each line reaches the file (or fails) in its own write, so a failed one never
  // lingers in a buffer to come out later.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

}  // namespace

common::Result<std::shared_ptr<FileLog>, std::string> FileLog::open(FileLogSettings settings) {
  std::error_code ec;
  std::filesystem::create_directories(settings.dir, ec);
  if (ec) return common::err(common::format("could not create {}: {}", settings.dir.string(), ec.message()));
  std::shared_ptr<FileLog> log(new FileLog(std::move(settings)));
  log->file_ = open_append(log->path());
  if (!log->file_) return common::err(common::format("could not open {}: {}", log->path().string(), std::strerror(errno)));
  struct stat st{};
  if (::fstat(::fileno(log->file_), &st) == 0) log->size_ = static_cast<std::uint64_t>(st.st_size);
  {
    // A full file left by the last run is moved aside before the first line.
    std::lock_guard lock(log->mu_);
    if (log->size_ >= log->settings_.max_bytes) log->rotate_locked();
    else log->prune(log->settings_.keep);
    if (!log->file_) return common::err(common::format("could not open {}: {}", log->path().string(), std::strerror(errno)));
  }
  return log;
}

FileLog::~FileLog() {
  if (file_) std::fclose(file_);
}

void FileLog::write(const common::log::Record& r) {
  std::string_view first = r.target, second = common::log::level_name(r.level);
  if (settings_.level_first) std::swap(first, second);
  std::string line = local_stamp("[%Y-%m-%d][%H:%M:%S]");
  line += '[';
  line += first;
  line += "][";
  line += second;
  line += "] ";
  line += r.message;
  line += '\n';
  std::lock_guard lock(mu_);
  if (size_ > 0 && size_ + line.size() > settings_.max_bytes) rotate_locked();
  if (!file_) {
    // The rotation could not begin a fresh file; each line tries again.
    file_ = open_append(path());
    if (!file_) return report_locked(common::format("could not reopen {}: {}", path().string(), std::strerror(errno)), line);
    size_ = 0;
  }
  std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  if (std::fflush(file_) != 0 || written != line.size()) {
    int e = errno;
    // Whatever part reached the file still counts towards its size.
    struct stat st{};
    size_ = ::fstat(::fileno(file_), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : size_ + written;
    std::clearerr(file_);
    return report_locked(common::format("could not write to {}: {}", path().string(), std::strerror(e)), line);
  }
  size_ += line.size();
}

void FileLog::report_locked(const std::string& why, const std::string& line) {
  // Standard error is the only place left; the line goes with the reason so nothing is lost.
  std::string text = line.empty() ? why : why + "; the line was: " + line;
  if (text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void FileLog::flush() {
  std::lock_guard lock(mu_);
  if (file_) std::fflush(file_);
}

void FileLog::rotate_locked() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  const std::string prefix = settings_.name + "_";
  std::filesystem::path aside = settings_.dir / (prefix + local_stamp("%Y-%m-%d_%H-%M-%S") + ".log");
  for (int n = 1; std::filesystem::exists(aside); ++n)
    aside = settings_.dir / (prefix + local_stamp("%Y-%m-%d_%H-%M-%S") + "-" + std::to_string(n) + ".log");
  std::error_code ec;
  std::filesystem::rename(path(), aside, ec);
  if (ec) report_locked(common::format("could not move {} aside: {}", path().string(), ec.message()), "");
  prune(settings_.keep);
  file_ = open_append(path());  // a failure is reported with the line that finds no file
  size_ = 0;
}

void FileLog::prune(std::size_t keep) {
  // The dated names sort by age; the oldest beyond the count go.
  const std::string prefix = settings_.name + "_";
  std::error_code ec;
  std::vector<std::filesystem::path> dated;
  for (const auto& e : std::filesystem::directory_iterator(settings_.dir, ec)) {
    auto fn = e.path().filename().string();
    if (fn.rfind(prefix, 0) == 0 && e.path().extension() == ".log") dated.push_back(e.path());
  }
  // By stamp, then by the number a clash added ("…_<stamp>-2.log" is newer than "…_<stamp>.log"
  // and "…-1.log", though '-' sorts before '.').
  auto key = [&prefix](const std::filesystem::path& p) {
    std::string rest = p.stem().string().substr(prefix.size());
    std::size_t n = 0;
    auto dash = rest.find_last_of('-');
    if (rest.size() > kStampLength && dash == kStampLength && dash + 1 < rest.size() &&
        rest.find_first_not_of("0123456789", dash + 1) == std::string::npos && rest.size() - dash - 1 < 10) {
      n = std::stoul(rest.substr(dash + 1));
      rest.resize(dash);
    }
    return std::make_pair(rest, n);
  };
  std::sort(dated.begin(), dated.end(), [&key](const auto& a, const auto& b) { return key(a) < key(b); });
  while (dated.size() > keep) {
    std::filesystem::remove(dated.front(), ec);
    dated.erase(dated.begin());
  }
}

}  // namespace shell
