// The keys of the application menu that this desktop has no menu for: Quit, Close Window and
// Minimize, on Control (or Super, which plays the platform's Command key) with the key's
// letter. A window acts on them only when its page left the key alone, or when its page has
// not answered the key at all by a short bound (a page stuck in a script answers nothing, and
// its window is where the keys are needed most).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mac.h"

namespace menu_keys {

enum class Command { Quit, CloseWindow, Minimize };

// The command of a key press; none for any other key, for a press with Shift or Alt besides,
// and for an auto-repeat (a held key asks once). The letter is the one the key types, or on a
// layout of another script, the key's Latin letter.
std::optional<Command> command(const mac::KeyEvent& event);

// As the log says it: "close window", "minimize", "quit".
std::string_view name(Command command);

// A page that has not answered a menu key after this, nor a call sent after the key, is stuck.
inline constexpr std::chrono::milliseconds kAnswerBound{1000};

// One key press in one window: its order number in the program, which it keeps when its page
// gives it back.
struct Press {
  std::string window;
  std::uint64_t number = 0;
  bool operator==(const Press&) const = default;
};

// The menu-key presses whose page has not given them back yet. A page that takes a key answers
// nothing back, but answers what is sent after it; a stuck page answers neither. A press still
// out at its bound whose page answered nothing sent after it acts then, once: given back later,
// it acts no more. Event loop only.
class Unanswered {
 public:
  void watch(Press press, Command command);
  // The page answered a call sent after the press: it is not stuck, it kept the key.
  void page_answered(const Press& press);
  // The press's bound passed: its command when it acts now.
  std::optional<Command> bound_passed(const Press& press);
  // The press came back from the page: true when it acted at its bound already.
  bool given_back(const Press& press);
  // The window went: the commands of its presses that its page never answered, which have not
  // acted yet (a quit still stands without the window).
  std::vector<Command> forget(std::string_view window);
  std::size_t size() const { return out_.size(); }

 private:
  struct Out {
    Press press;
    Command command;
    bool page_answered = false;
    bool acted = false;
  };
  std::vector<Out> out_;
};

}  // namespace menu_keys
