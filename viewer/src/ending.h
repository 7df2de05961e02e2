// The close handshake: a window's first close request is held back, its page gets the DOM
// event "vellmar:close" and 300 ms to end its session, then the window is asked to close
// again and that request goes through. The 300 ms are the page's own: they begin once it has
// run the event (a busy machine may take longer than that to get the script to it). Whatever
// the page does, the window goes kCloseBound after its first close request: a page that has
// not run the event by then is stuck, and its web process goes with the window.
// `Ending` holds the windows between their first close request and their destruction.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "launch_routing.h"

namespace viewer {

inline constexpr std::string_view kCloseScript = "window.dispatchEvent(new Event('vellmar:close'))";
inline constexpr std::chrono::milliseconds kCloseGrace{300};
inline constexpr std::chrono::milliseconds kCloseBound{1000};

class Ending {
 public:
  // One window's handshake, shared with its workers.
  struct Handshake;
  // The window's handshake: a new one on its first close request (`first`), else the one
  // begun then.
  struct Begun {
    std::shared_ptr<Handshake> handshake;
    bool first = false;
  };
  Begun begin(std::string_view label);
  void destroyed(std::string_view label);
  bool contains(std::string_view label) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Handshake>, std::less<>> labels_;
};

// What the handshake needs of one window, on the event loop.
struct ClosingWindow {
  std::string label;
  std::function<void()> prevent;
  // Runs the script in the window's page and hands `done` the outcome, once, when the page has
  // run it: its error when the page could not be told, success when it was told, also when the
  // window went before the page's answer, and at once when the window has no page to tell.
  // The event loop goes on meanwhile.
  using Evaluated = std::function<void(common::Status<std::string>)>;
  std::function<void(std::string_view script, Evaluated done)> evaluate;
  // Sends the window's close request from any thread; the error once the loop has ended.
  std::function<common::Status<std::string>()> send_close;
};

enum class CloseRequest {
  Held,     // the window's first: its page ends the session first
  Through,  // a later one: the window goes
  // A later one while the page has not run the event: the window goes, and the page's web
  // process with it (a page stuck in a script would otherwise run on without its window).
  ThroughStuck,
};

// A close request, on the event loop.
CloseRequest on_close_requested(Ending& ending, const ClosingWindow& window, Delay grace = kCloseGrace,
                                Delay bound = kCloseBound);

}  // namespace viewer
