#include "menu_keys.h"

#include <string_view>
#include <utility>

namespace menu_keys {

namespace {

constexpr std::pair<std::string_view, Command> kKeys[] = {
    {"q", Command::Quit},
    {"w", Command::CloseWindow},
    {"m", Command::Minimize},
};

}  // namespace

std::optional<Command> command(const mac::KeyEvent& event) {
  if (event.repeat) return std::nullopt;
  const std::uint64_t held = event.modifier_flags & (mac::kCommand | mac::kControl | mac::kShift | mac::kOption);
  if (held != mac::kCommand && held != mac::kControl) return std::nullopt;
  const std::string c = mac::full_lower(event.characters);
  for (const auto& [letter, command] : kKeys)
    if (c == letter) return command;
  return std::nullopt;
}

}  // namespace menu_keys
