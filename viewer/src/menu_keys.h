// The keys of the application menu that this desktop has no menu for: Quit, Close Window and
// Minimize, on Control (or Super, which plays the platform's Command key) with the letter the
// key types. A window acts on them only when its page left the key alone.
#pragma once

#include <optional>

#include "mac.h"

namespace menu_keys {

enum class Command { Quit, CloseWindow, Minimize };

// The command of a key press; none for any other key, for a press with Shift or Alt besides,
// and for an auto-repeat (a held key asks once).
std::optional<Command> command(const mac::KeyEvent& event);

}  // namespace menu_keys
