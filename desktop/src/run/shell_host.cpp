#include "run/shell_host.h"

#include <future>

#include "common/json.h"
#include "shell/main_thread.h"

namespace run {

namespace {
const std::string kClosed = "the application is shutting down";
}

common::Status<std::string> ShellHost::emit(std::string_view event, const common::json::Value& payload) {
  if (closed()) return common::err(kClosed);
  std::string name(event);
  std::string json = common::json::write(payload);
  // Queued in order; the call returns once the event is on its way.
  bool queued = shell::post_to_main([this, name = std::move(name), json = std::move(json)] {
    if (!closed()) app_.emit(name, json);
  });
  if (!queued) return common::err(kClosed);
  return common::ok;
}

std::optional<std::size_t> ShellHost::display_count() {
  if (closed()) return std::nullopt;
  return app_.display_count();
}

common::Status<std::string> ShellHost::notify(std::string_view title, std::string_view body) {
  if (closed()) return common::err(kClosed);
  auto shown = shell::run_on_main([this, t = std::string(title), b = std::string(body)]() -> common::Status<std::string> {
    if (closed()) return common::err(kClosed);
    return app_.notify(t, b);
  });
  try {
    return shown.get();
  } catch (const std::exception&) {
    return common::err(kClosed);
  }
}

}  // namespace run
