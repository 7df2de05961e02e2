#include "menu_keys.h"

#include <algorithm>
#include <utility>

namespace menu_keys {

namespace {

constexpr struct {
  std::string_view letter;
  Command command;
  std::string_view name;
} kKeys[] = {
    {"q", Command::Quit, "quit"},
    {"w", Command::CloseWindow, "close window"},
    {"m", Command::Minimize, "minimize"},
};

std::optional<Command> of_letter(std::string_view letter) {
  for (const auto& k : kKeys)
    if (letter == k.letter) return k.command;
  return std::nullopt;
}

}  // namespace

std::optional<Command> command(const mac::KeyEvent& event) {
  if (event.repeat) return std::nullopt;
  const std::uint64_t held = event.modifier_flags & (mac::kCommand | mac::kControl | mac::kShift | mac::kOption);
  if (held != mac::kCommand && held != mac::kControl) return std::nullopt;
  if (auto c = of_letter(mac::full_lower(event.characters))) return c;
  return of_letter(event.latin);
}

std::string_view name(Command command) {
  for (const auto& k : kKeys)
    if (k.command == command) return k.name;
  return {};
}

void Unanswered::watch(Press press, Command command) { out_.push_back(Out{std::move(press), command}); }

void Unanswered::page_answered(const Press& press) {
  for (auto& o : out_)
    if (o.press == press) o.page_answered = true;
}

std::optional<Command> Unanswered::bound_passed(const Press& press) {
  auto it = std::find_if(out_.begin(), out_.end(), [&](const Out& o) { return o.press == press; });
  if (it == out_.end() || it->acted) return std::nullopt;
  // The page kept it: what is given back later asks as any press does.
  if (it->page_answered) {
    out_.erase(it);
    return std::nullopt;
  }
  it->acted = true;
  return it->command;
}

bool Unanswered::given_back(const Press& press) {
  auto it = std::find_if(out_.begin(), out_.end(), [&](const Out& o) { return o.press == press; });
  if (it == out_.end()) return false;
  bool acted = it->acted;
  out_.erase(it);
  return acted;
}

std::vector<Command> Unanswered::forget(std::string_view window) {
  std::vector<Command> left;
  std::erase_if(out_, [&](const Out& o) {
    if (o.press.window != window) return false;
    if (!o.acted && !o.page_answered) left.push_back(o.command);
    return true;
  });
  return left;
}

}  // namespace menu_keys
