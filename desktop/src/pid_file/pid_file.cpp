#include "pid_file/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "applog/applog.h"
#include "common/text.h"
#include "sys/fs.h"

namespace pid_file {

using common::format;

common::Result<std::filesystem::path, int> write(const std::filesystem::path& root, std::string_view name) {
  std::filesystem::path path = root / name;
  // The marker's folder is reached from the root without a link on the way, so a folder
  // swapped for a link never receives the marker.
  auto at = sys::place_under(root, path, 0777);
  if (!at) return common::err(at.error());
  std::string file = path.has_filename() ? sys::lossy_utf8(path.filename().native()) : "vellmar.pid";
  auto r = sys::replace_file(*at, format("{}.{}", file, ::getpid()), std::to_string(::getpid()), 0666, false);
  if (!r) return common::err(r.error().err);
  return path;
}

void remove(const std::filesystem::path& root, std::string_view name) {
  std::filesystem::path path = root / name;
  auto at = sys::place_under(root, path);
  auto read = at ? sys::read_regular(*at, 4096)
                 : common::Result<std::string, sys::OpenError>(
                       common::err(sys::OpenError{sys::OpenError::Kind::System, at.error()}));
  if (!read && read.error().missing()) return;
  if (!read) {
    applog::warn(format("could not read {}: {}", path.native(), read.error().text()));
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
    applog::debug(format("leaving {} alone — it belongs to another instance", path.native()));
    return;
  }
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0)
    applog::warn(format("could not remove {}: {}", path.native(), sys::error_text(errno)));
}

}  // namespace pid_file
