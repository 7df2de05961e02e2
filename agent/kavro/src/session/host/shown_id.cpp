#include "session/host/shown_id.h"

#include "common/text.h"

namespace session::host {
namespace {

// Visible characters before the mark: enough to tell ids apart by eye, the line stays short.
constexpr std::size_t kMarkedPrefix = 32;

}  // namespace

std::string log_id(std::string_view id) {
  if (id.size() <= kShownIdBytes && common::is_visible_ascii(id)) return std::string(id);
  return common::visible_ascii(id, kMarkedPrefix) + "\u2026(" + std::to_string(id.size()) + " bytes)";
}

std::optional<std::string> event_id(std::string_view id) {
  if (id.size() > kShownIdBytes) return std::nullopt;
  return std::string(id);
}

}  // namespace session::host
