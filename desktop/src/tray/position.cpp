#include "tray/position.h"

#include "applog/applog.h"
#include "common/text.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tools.h"
#include "window_state/window_state.h"

namespace tray {

using common::format;

namespace {

constexpr const char* kKey = "NSStatusItem Preferred Position Item-0";

common::Result<int, int> defaults(std::vector<std::string> args) {
  sys::proc::Command cmd;
  cmd.program = sys::tools::program(sys::tools::Tool::Defaults);
  cmd.args = std::move(args);
  auto child = sys::proc::spawn(cmd);
  if (!child) return common::err(child.error());
  return sys::proc::wait(child->pid);
}

}  // namespace

void seed_position(std::string_view identifier, window_state::LayoutState* settings) {
  if (sys::tools::platform() != sys::tools::Platform::Macos) {
    if (!settings) return;
    auto saved = settings->seed_tray_position();
    if (!saved) applog::warn(format("notification area: could not save a first position: {}", saved.error()));
    else if (*saved) applog::info("notification area: saved a first position at the right end");
    return;
  }
  auto read = defaults({"read", std::string(identifier), kKey});
  if (!read) {
    applog::warn(format("menu bar: could not read the saved position: {}", sys::error_text(read.error())));
    return;
  }
  if (sys::proc::exited_zero(*read)) return;
  auto write = defaults({"write", std::string(identifier), kKey, "-float", "1"});
  if (!write) applog::warn(format("menu bar: could not save a first position: {}", sys::error_text(write.error())));
  else if (!sys::proc::exited_zero(*write))
    applog::warn(format("menu bar: could not save a first position: {}", sys::proc::status_text(*write)));
  else applog::info("menu bar: saved a first position at the right end");
}

}  // namespace tray
