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

std::FILE* open_append(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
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
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += line.size();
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
  prune(settings_.keep);
  file_ = open_append(path());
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
  std::sort(dated.begin(), dated.end());
  while (dated.size() > keep) {
    std::filesystem::remove(dated.front(), ec);
    dated.erase(dated.begin());
  }
}

}  // namespace shell
