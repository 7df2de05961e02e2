#include "shell_open/shell_open.h"

#include <pthread.h>
#include <sys/stat.h>

#include <thread>

#include "common/text.h"
#include "paths/paths.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tools.h"

namespace shell_open {

using common::format;

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Below U+0020, U+007F, and the C1 range U+0080 … U+009F (UTF-8 C2 80 … C2 9F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

common::Result<std::string, std::string> web_link(std::string_view text) {
  std::string_view t = common::trim(text);
  if (!starts_with_ci(t, "http://") && !starts_with_ci(t, "https://"))
    return common::err(format("refusing to open a non-web link: {}", t));
  if (has_control(t)) return common::err(std::string("refusing to open a link containing control characters"));
  return std::string(t);
}

bool reap_later(int pid, const char* thread_name) {
  try {
    std::thread([pid, thread_name] {
      pthread_setname_np(pthread_self(), thread_name);
      (void)sys::proc::wait(pid);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

common::Status<std::string> launch(std::string_view target) {
  sys::proc::Command cmd;
  cmd.program = sys::tools::program(sys::tools::Tool::Open);
  cmd.args = {std::string(target)};
  auto child = sys::proc::spawn(cmd);
  if (!child)
    return common::err(format("{} could not open {}: {}", "open", sys::lossy_utf8(target), sys::error_text(child.error())));
  // Nobody else waits on this pid; a finished child must not linger as a zombie.
  (void)reap_later(child->pid, "vellmar-open");
  return common::ok;
}

common::Status<std::string> open_in_tree(std::string_view path) {
  auto resolved = paths::resolve_in_root(paths::data_root(), path);
  if (!resolved) return common::err(resolved.error());
  // The opener is handed the path the walk verified (no link anywhere under the root).
  auto verified = sys::verified_path_under(paths::data_root(), *resolved);
  if (!verified && verified.error() == ENOENT) return common::err(format("{} does not exist", resolved->string()));
  if (!verified) return common::err(format("{}: {}", resolved->string(), sys::error_text(verified.error())));
  return launch(verified->native());
}

}  // namespace shell_open
