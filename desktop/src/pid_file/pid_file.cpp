#include "pid_file/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "applog/applog.h"
#include "common/text.h"

namespace pid_file {

using common::format;

namespace {

common::Result<sys::Place, int> write_at(const std::filesystem::path& root, std::string_view name) {
  std::filesystem::path path = root / name;
  // The marker's folder is reached from the root without a link on the way, so a folder
  // swapped for a link never receives the marker.
  auto at = sys::place_under(root, path, 0777);
  if (!at) return common::err(at.error());
  std::string file = path.has_filename() ? sys::lossy_utf8(path.filename().native()) : "vellmar.pid";
  auto r = sys::replace_file(*at, format("{}.{}", file, ::getpid()), std::to_string(::getpid()), 0666, false);
  if (!r) return common::err(r.error().err);
  return std::move(at).value();
}

// Removes the marker at its place when the file there is this process's: a regular file of
// this user that holds this process's id.
void remove_at(const sys::Place& at) {
  const std::string shown = at.path.native();
  auto read = sys::read_regular(at, 4096, sys::Expect{.owner = ::geteuid()});
  if (!read && read.error().missing()) return;
  if (!read && read.error().kind == sys::OpenError::Kind::Owner) {
    applog::debug(format("leaving {} alone — it belongs to another user", shown));
    return;
  }
  if (!read) {
    applog::warn(format("could not read {}: {}", shown, read.error().text()));
    return;
  }
  std::string text = std::move(read).value();
  std::string_view digits = common::trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool parsed = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                (digits.front() >= '0' && digits.front() <= '9');
  if (!parsed || value != static_cast<std::uint32_t>(::getpid())) {
    applog::debug(format("leaving {} alone — it belongs to another instance", shown));
    return;
  }
  if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0)
    applog::warn(format("could not remove {}: {}", shown, sys::error_text(errno)));
}

bool same_folder(const sys::Place& a, const sys::Place& b) {
  struct stat sa{}, sb{};
  return ::fstat(a.dir.get(), &sa) == 0 && ::fstat(b.dir.get(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

common::Result<std::filesystem::path, int> write(const std::filesystem::path& root, std::string_view name) {
  auto at = write_at(root, name);
  if (!at) return common::err(at.error());
  return at->path;
}

void remove(const std::filesystem::path& root, std::string_view name) {
  std::filesystem::path path = root / name;
  auto at = sys::place_under(root, path);
  if (!at) {
    sys::OpenError failed{sys::OpenError::Kind::System, at.error()};
    if (!failed.missing()) applog::warn(format("could not read {}: {}", path.native(), failed.text()));
    return;
  }
  remove_at(*at);
}

common::Result<std::filesystem::path, int> Markers::write(const std::filesystem::path& root, std::string_view name) {
  std::lock_guard lock(mu_);
  auto at = write_at(root, name);
  if (!at) return common::err(at.error());
  std::filesystem::path path = at->path;
  auto known = written_.find(name);
  if (known == written_.end()) {
    written_.emplace(std::string(name), std::move(at).value());
  } else {
    if (!same_folder(known->second, *at)) remove_at(known->second);
    known->second = std::move(at).value();
  }
  return path;
}

void Markers::remove(std::string_view name) {
  std::lock_guard lock(mu_);
  auto known = written_.find(name);
  if (known == written_.end()) return;
  remove_at(known->second);
  written_.erase(known);
}

}  // namespace pid_file
