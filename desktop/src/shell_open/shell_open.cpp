#include "shell_open/shell_open.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>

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

std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds within, const char* reaper_name) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto polled = sys::proc::try_wait(pid);
    if (!polled) return std::nullopt;  // not ours to wait for any more
    if (*polled) return **polled;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Nobody else waits on this pid; a finished child must not linger as a zombie.
  (void)reap_later(pid, reaper_name);
  return std::nullopt;
}

namespace {

// The desktop opener's exit codes, as the person can act on them.
struct OpenerExit {
  int code;
  const char* meaning;
};
constexpr OpenerExit kOpenerExits[] = {
    {2, "it does not exist"},
    {3, "no application on this desktop is set to open it"},
    {4, "the application set to open it failed"},
};

std::string opener_failure(int status) {
  if (WIFEXITED(status))
    for (const auto& e : kOpenerExits)
      if (e.code == WEXITSTATUS(status)) return format("{} ({})", e.meaning, sys::proc::status_text(status));
  return sys::proc::status_text(status);
}

}  // namespace

common::Status<std::string> launch(std::string_view target) {
  sys::proc::Command cmd;
  cmd.program = sys::tools::program(sys::tools::Tool::Open);
  cmd.args = {std::string(target)};
  std::string name = sys::tools::program_name(sys::tools::Tool::Open);
  auto child = sys::proc::spawn(cmd);
  if (!child)
    return common::err(format("{} could not open {}: {}", name, sys::lossy_utf8(target), sys::error_text(child.error())));
  // An opener with no application for the link ends at once with an error; one that hands
  // the link over may stay for as long as the application runs.
  if (auto status = exit_within(child->pid, kSettleTime, "vellmar-open"); status && !sys::proc::exited_zero(*status))
    return common::err(format("{} could not open {}: {}", name, sys::lossy_utf8(target), opener_failure(*status)));
  return common::ok;
}

namespace {

struct PaneRow {
  Pane pane;
  const char* macos_link;
  const char* elsewhere;  // what to do where the desktop has no such pane
};
constexpr PaneRow kPanes[] = {
    {Pane::Pasteboard, "x-apple.systempreferences:com.apple.preference.security?Privacy_Pasteboard",
     "this desktop has no paste permission to switch on: kavro shares the clipboard of the x display vellmar runs on. "
     "start vellmar inside your desktop session."},
    {Pane::Accessibility, "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
     "this desktop has no accessibility setting to switch on: kavro controls this screen through the x server's xtest "
     "extension. start vellmar inside your desktop session, on an x server that offers xtest."},
    {Pane::ScreenCapture, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
     "this desktop has no screen recording setting to switch on: vellmar sees the screen of the x display it runs on. "
     "start vellmar inside your desktop session."},
};

}  // namespace

common::Status<std::string> open_settings(Pane pane) {
  for (const auto& row : kPanes) {
    if (row.pane != pane) continue;
    if (sys::tools::platform() == sys::tools::Platform::Macos) return launch(row.macos_link);
    return common::err(std::string(row.elsewhere));
  }
  return common::err(std::string("no such settings pane"));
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
