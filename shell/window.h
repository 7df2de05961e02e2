// One application window holding one web view. A Window is a main-thread object: create,
// use and release it only on the event loop (workers hold a MainToken<Window>).
//
// The page talks to the program through a bridge of its top frame, on a page of the
// program's own scheme in a window configured for it:
//   call:   window.webkit.messageHandlers.vellmar.postMessage({cmd, args}) answers a promise
//           of the JSON result; a failure rejects it with the error value (a text). Frames
//           inside the page are refused. The answer comes back as a call of the bridge's own
//           (never as the message's reply), whenever it comes. A call the program cannot
//           read (not JSON, a lone surrogate, nested too deep) is refused in words.
//   event:  the shell calls window.__vellmarEvent(name, payload); for a files' drop its answer
//           (true: taken) is what the drag's source hears
//   bytes:  fetch("/ipc/<cmd>", {method: "POST", body: bytes}) answers status 200 with the
//           JSON result, or 400 with the error text as the body
//   paced:  an answer among a flood of large ones is taken once the bridge's call that hands
//           it returned, and the next is handed on then
// Raw bytes never travel through script messages (they are slow there); a command that
// takes bytes is called with fetch.
//
// A page whose web process ends (killed, as the out-of-memory killer does, or crashed) is
// loaded again, and the window says so under it once it is back, with what the page has back
// (Window::page_keeps), until the page goes elsewhere. One that keeps ending as it loads
// is not loaded again: a panel of the shell's own takes its place (and the bar's) and says so,
// with a reload and a way out of the program (the web engine may be what fails, so it draws
// nothing of it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace shell {

// One thing a page loaded again has back from its program (Window::page_keeps).
struct PageKept {
  std::string key;
  std::string words;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Position {
  int x = 0;
  int y = 0;
};

// Who draws the window's frame.
enum class Frame {
  System,  // the window manager: title bar, buttons and borders
  // No title bar at all: the page draws its own header and window buttons. The window keeps
  // its resizing edges (client-side decoration with an empty title bar, and its shadow);
  // without a compositor it has no decorations and the shell lays resize edges of its own
  // along its sides.
  Page,
  // As Page, with the window buttons (close, minimise, maximise) in a transparent bar laid
  // over the page's top edge. The page gets every press but those on the buttons, with its
  // drags and double presses: it moves and maximises the window from its own drag regions
  // (window.start_dragging, window.internal_toggle_maximize). In fullscreen there is no bar.
  Overlay,
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page = "index.html";  // under the program's own scheme
  int width = 800;                  // inner size, logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<Rgba> background;  // none: the theme's window colour, following the theme
  Frame frame = Frame::System;
  Position buttons;  // Overlay: the first button's top-left corner in the window, logical
  bool visible = false;
  bool bridge = false;  // the page of this window may call native commands
  std::string user_agent;            // empty: the web view's own
  std::optional<Position> position;  // top-left corner, logical; none: centred
  // A load whose page has not begun to show within this is stopped and reaches
  // on_load_failed as a failed one. Zero: no limit.
  std::chrono::milliseconds load_limit{0};
  // Frame::Overlay: a spinner says that a load runs (in the middle of a window that has shown
  // no page yet, beside the window buttons later), and until the first page has shown, a band
  // along the top edge moves the window as a title bar does (the page draws its own after).
  bool loading_sign = false;
};

struct Size {
  double width = 0;
  double height = 0;
};

// One answer per call, from any thread; the answer reaches the page on the event loop.
// A reply dropped unanswered answers the error "the command gave no answer".
class Reply {
 public:
  using Deliver = std::function<void(bool ok, std::string json)>;
  // An answer that is one of a flood of large ones (disk answers): the page is handed it once
  // it took those handed before, and `held` (its share of a bound of the sender's) is kept until
  // then, so that what the page has not taken yet stays within that bound as well.
  using DeliverPaced = std::function<void(bool ok, std::string json, std::shared_ptr<void> held)>;
  explicit Reply(Deliver deliver, DeliverPaced paced = nullptr);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();
  void ok(std::string json);             // a JSON text
  void error(std::string_view text);     // sent as a JSON string
  void error_json(std::string json);     // a JSON text as the error value
  // As ok() or error_json(), paced where the caller's way to the page paces answers; elsewhere
  // `held` goes once the answer was handed on.
  void paced(bool ok, std::string json, std::shared_ptr<void> held);

 private:
  std::unique_ptr<Deliver> deliver_;
  std::unique_ptr<DeliverPaced> paced_;
};

struct Bytes {
  std::string data;
};

// A question of the program's own, drawn by the toolkit over a window whose page may be gone:
// a title, the words that say what hangs on it, and the two answers.
struct Question {
  std::string title;
  std::string words;
  std::string yes;
  std::string no;
};

struct Call {
  std::string window;  // the calling window's label
  std::string name;
  std::variant<std::string, Bytes> body;  // the argument object's JSON text, or raw bytes
  Reply reply;
};

struct Keystroke {
  std::uint32_t keyval = 0;   // X keysym
  std::uint32_t modifiers = 0;  // bit 0 shift, 1 control, 2 alt, 3 super
  std::uint16_t keycode = 0;  // the physical key (X key code)
  std::uint64_t press = 0;    // the press's order number in the program, kept when it comes back
  std::string text;           // the keysym's character (UTF-8), empty when it has none
  // The Latin letter (a to z) of the key: the one it types, or where it types none (another
  // script's layout), the one it bears in the first of the keyboard's groups that has one, so
  // that shortcuts are found as on a Latin layout. Empty for keys without one.
  std::string latin;
  bool repeat = false;        // the key's auto-repeat: pressed again while held
};

// The error of a script whose window went away before its page answered: the page was handed
// the script, and what became of it is not known.
inline constexpr std::string_view kScriptWindowGone = "the window went away before its page answered";

// A window manager that minimises does so at once; one that has not after this never will.
inline constexpr std::chrono::milliseconds kMinimizeWait{3000};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual void show() = 0;  // shows, raises and focuses
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  virtual bool maximized() const = 0;
  virtual bool minimized() const = 0;
  virtual double scale_factor() const = 0;
  virtual Size inner_size() const = 0;  // logical
  virtual void set_inner_size(Size logical) = 0;
  virtual void center() = 0;
  virtual void maximize() = 0;
  virtual common::Status<std::string> set_background(Rgba colour) = 0;  // frame and web view
  virtual std::string uri() const = 0;
  virtual void load(std::string_view uri) = 0;  // also in place of that panel
  // Shows `html` as the page at `uri` (nothing is fetched), in place of a load that failed.
  virtual void load_alternate_html(std::string_view html, std::string_view uri) = 0;

  // Sends an event to the page's bridge; refused while the page is not one of ours.
  virtual common::Status<std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // Runs a script function body in the page's own world with `args_json` (an object) as
  // its named arguments; `done` gets the JSON text of its (awaited) result or the error
  // (kScriptWindowGone when the window was destroyed before the answer came back).
  virtual void run_script(std::string_view body, std::string_view args_json,
                          std::function<void(common::Result<std::string, std::string>)> done) = 0;
  // The frame's top-left corner in physical pixels.
  virtual Position outer_position() const = 0;
  virtual void unminimize() = 0;
  // Minimises the window: it stays in the task bar or window list. Where no window manager
  // runs that can minimise it, or the one that runs has not done so within `within`, the
  // window is hidden instead and `hidden` runs (on the event loop). A show() in between
  // ends the wait.
  virtual void minimize_or_hide(std::chrono::milliseconds within, std::function<void()> hidden) = 0;
  // The minimise of the window's own buttons and of its page: as minimize_or_hide, with
  // on_hidden_for_minimize when the window was hidden instead. A minimise that does nothing
  // would only look as if the press went unheard.
  void minimize() {
    minimize_or_hide(kMinimizeWait, [this] {
      if (on_hidden_for_minimize) on_hidden_for_minimize(*this);
    });
  }
  // Brings a hidden window up minimised, so that it is never seen on the screen until the
  // person picks it from the task bar or window list. Where no window manager runs that can
  // minimise it, it stays hidden and `hidden` runs at once; where the one that runs has not
  // taken the window in within `within` (the window is up then, as nothing held it back),
  // the window is hidden and `hidden` runs (on the event loop); where it has, `kept` runs then,
  // the window minimised or up as the manager left it. A show() or hide() in between ends the
  // wait, and neither runs. A window that is up already is only minimised (minimize_or_hide).
  virtual void show_minimized_or_hide(std::chrono::milliseconds within, std::function<void()> hidden,
                                      std::function<void()> kept = nullptr) = 0;
  virtual bool fullscreen() const = 0;
  // Asks the window manager to put the window in fullscreen or take it out; on_fullscreen
  // follows once it has.
  virtual void set_fullscreen(bool on) = 0;
  // The X window id of the toplevel (0 before it is realised).
  virtual std::uint64_t native_id() const = 0;
  // Ends the page's web process at once, for a window about to be closed whose page is stuck
  // (a script that never returns would keep it running without its window): nothing loads
  // the page again.
  virtual void end_web_process() = 0;
  // The page kept ending as it loaded: the panel stands in its place until the person asks
  // for it again.
  virtual bool page_given_up() const = 0;
  // Asks `question` in a dialog of the toolkit's own over the window, which holds the window
  // until it is answered: `answer` hears true for `yes`, false for `no` or a close (on the
  // event loop). Asked while one stands, the one standing is brought up again and this
  // `answer` is dropped.
  virtual void ask(const Question& question, std::function<void(bool)> answer) = 0;

  // Hooks, called on the event loop.
  std::function<void(Window&)> on_close_requested;            // the close is always prevented
  std::function<void(Window&)> on_hidden_for_minimize;        // see minimize()
  std::function<void(Window&, int width, int height)> on_resized;  // physical pixels
  std::function<bool(Window&, const Keystroke&)> on_key;       // true: the web view never sees it
  // A key press that nothing in the window took: the page had it first (one that handles it,
  // as with preventDefault, keeps it), then the focused widget. True: taken. Presses the page
  // has not given back yet are remembered, each until it comes back (the page answers them in
  // order, so one that comes back tells that those before it were taken).
  std::function<bool(Window&, const Keystroke&)> on_key_unclaimed;
  std::function<void(Window&, const std::string& uri)> on_new_window;  // no window is ever opened
  std::function<bool(Window&, const std::string& uri)> allow_navigation;  // default: own scheme only
  std::function<void(Window&, bool fullscreen)> on_fullscreen;
  // The page shown until now went: another document took its place, or its process ended.
  std::function<void(Window&)> on_page_gone;
  // What the page has back when it is loaded again after its web process ended, because its
  // program keeps it for the page: asked as the process ends, each thing a phrase the window's
  // words put in a sentence ("Back with it: …"), lower-case, under a key of the program's (the
  // same thing keeps its key as its words change: a report being written that is then held).
  // None, or empty: nothing; the page starts afresh. Asked again while the bar names
  // something: what is no longer kept (sent, saved, called off) is no longer named, and a bar
  // left naming nothing goes.
  std::function<std::vector<PageKept>(Window&)> page_keeps;
  // The panel's way out of the program was chosen; none: the program exits with 0.
  std::function<void(Window&)> on_quit;
  // A page failed to load (cancelled loads are not failures), with the reason; true when the
  // hook showed something else instead.
  std::function<bool(Window&, const std::string& uri, const std::string& error)> on_load_failed;
};

}  // namespace shell
