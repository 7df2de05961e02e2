// The shell's built-in commands ("shell:<family>.<action>"), inside the shell only: one
// table per family, one gate in front of all of them (app.cpp). A handler runs on the event
// loop with the calling window; it answers at once or hands slow work to the disk pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "shell/app.h"
#include "shell/fs_scope.h"
#include "shell/tasks.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell::builtin {

inline constexpr std::string_view kPrefix = "shell:";

// The text of a call the shell does not serve: a built-in that has no meaning on this
// platform answers it as well.
std::string not_found(std::string_view command);
std::string not_allowed(std::string_view command);

// One load of one window's page: a number the application never gives twice (a reload, a
// navigation or another window is another page). What a page makes is that page's own.
using PageId = std::uint64_t;

// An object a page made (image, menu or menu item, tray icon), addressed by number.
struct Resource {
  virtual ~Resource() = default;
  // The bytes it holds (pixels), for the application's own figures.
  virtual std::size_t bytes() const { return 0; }
};

// The objects the pages made. A number is not given again before the 32-bit count wraps
// (never one still held), and a page reaches only its own: another page's number, or one of
// an earlier load, is as unknown as one never given.
class Resources {
 public:
  std::uint32_t add(PageId page, std::shared_ptr<Resource> r);
  template <class T>
  std::shared_ptr<T> get(PageId page, std::uint32_t rid) const {
    auto it = table_.find(rid);
    return it == table_.end() || it->second.page != page ? nullptr : std::dynamic_pointer_cast<T>(it->second.object);
  }
  std::shared_ptr<Resource> take(PageId page, std::uint32_t rid);
  std::optional<std::uint32_t> find(PageId page, const Resource* r) const;
  // Everything `page` made, out of the table (the caller lets it go on the loop).
  std::vector<std::shared_ptr<Resource>> take_page(PageId page);
  std::size_t size() const { return table_.size(); }
  std::size_t bytes() const;

 private:
  struct Held {
    PageId page;
    std::shared_ptr<Resource> object;
  };
  std::map<std::uint32_t, Held> table_;
  std::uint32_t next_ = 1;
};

// One window as the built-ins see it.
struct WindowView {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  Window* shell = nullptr;
  PageId page = 0;  // the page it shows now
};

// What the application lends the built-ins (main thread).
struct Host {
  App& app;
  Resources& resources;
  const fs_scope::Scope& fs_scope;
  std::function<std::vector<WindowView>()> windows;
  // Places a menu bar (nullptr: none) above a window's web view.
  std::function<void(const std::string& label, GtkWidget* menu_bar)> set_menu_bar;
  // Native event listeners the pages registered, by id.
  struct Listener {
    PageId page = 0;
    std::string event;
  };
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_listener = 1;
  // The menu shown as each window's menu bar, and the pages' tray icons by id (each also in
  // `resources`, under the page that made it).
  std::map<std::string, std::shared_ptr<Resource>> window_menus;
  std::map<std::string, std::shared_ptr<Resource>> trays;
  // Disk questions and image reads, made on first use, and the bytes of image answers on the
  // way to the loop (see off_loop).
  std::unique_ptr<TaskPool> disk = nullptr;
  std::shared_ptr<HandOver> disk_answers = nullptr;
  // Each page's disk calls (see off_loop): those not started yet, in arrival order, how many
  // run, and the bytes of its answers that reached the loop and were not taken by the page yet.
  struct DiskCall {
    std::shared_ptr<Reply> reply;
    std::function<void(Reply&)> work;
    std::string command;
  };
  struct DiskLine {
    std::deque<DiskCall> unstarted;
    std::size_t running = 0;
    std::size_t untaken = 0;
  };
  std::map<PageId, DiskLine> disk_lines;
  std::size_t disk_calls = 0;  // taken and not answered yet, every page's
};

struct Ctx {
  Host& host;
  WindowView caller;
  std::string command;  // "window.minimize"
};

// The answer of a call whose page went before it was answered: it carries nothing else, as
// nothing made for the page that went may reach it.
inline constexpr std::string_view kCallingPageGone = "the page that made the call is gone";

// Whether a window shows `page` still: an answer for a page that is gone is dropped.
bool page_live(Host& host, PageId page);
// A window's page went (a new document replaced it, its web process ended, or the window
// closed): what it made is released, its tray icons and listeners end, the menu bar it set
// leaves the window, and its disk calls not started yet are answered as gone.
void end_page(Host& host, const std::string& window, PageId page);

// Answers the page's disk calls not started yet with `why`; they never run.
void drop_disk_calls(Host& host, PageId page, std::string_view why);

// The arguments of one call, read key by key; the first problem is kept. Handlers run on the
// event loop, so a call's input is bounded before any of it is read: arguments past
// kMaxArgsBytes of text or kMaxArgsValues values, or a path past kMaxPathBytes, are refused
// with a text that names the bound.
inline constexpr std::size_t kMaxArgsBytes = 32u << 20;
inline constexpr std::size_t kMaxArgsValues = 1u << 24;
inline constexpr std::size_t kMaxPathBytes = 64 * 1024;

class Args {
 public:
  Args(const common::json::Value& v, std::string_view command);
  const std::string* text(std::string_view key, bool required = true);
  // A text that names a path: no NUL byte.
  const std::string* path(std::string_view key, bool required = true);
  std::optional<double> number(std::string_view key, bool required = true);
  std::optional<bool> flag(std::string_view key, bool required = true);
  std::optional<std::uint32_t> rid(std::string_view key, bool required = true);
  const common::json::Value* any(std::string_view key, bool required = true);
  // A list of byte values (0..255).
  std::optional<std::string> bytes(std::string_view key, bool required = true);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string_view key, std::string_view reason);

 private:
  const common::json::Value* member(std::string_view key, bool required);
  const common::json::Value& v_;
  std::string command_;
  std::string error_;
};

using Handler = void (*)(Ctx& ctx, Args& args, Reply reply);

struct Entry {
  std::string_view name;  // "<family>.<action>"
  Handler run;
};

// The families, each in a file of its own.
std::span<const Entry> app_family();
std::span<const Entry> event_family();
std::span<const Entry> image_family();
std::span<const Entry> menu_family();
std::span<const Entry> path_family();
std::span<const Entry> resource_family();
std::span<const Entry> tray_family();
std::span<const Entry> webview_family();
std::span<const Entry> window_family();
std::span<const Entry> dialog_family();
std::span<const Entry> fs_family();

// The handler of one name, or none.
Handler find(std::string_view command);

// Helpers shared by the families.
std::string json_text(const common::json::Value& v);
void answer(Reply& reply, bool b);
// Runs `work` with the call's reply off the event loop, on the host's disk pool (disk
// questions may wait on the disk): a few threads that end when quiet. Each page's calls wait
// in a line of its own, in arrival order, and start while fewer than kDiskThreads of them run
// and the answers the page was given and has not taken yet stay below kPageAnswerBytes (each
// counted with kDiskAnswerCost for what it holds beside its text): a page that stops taking
// its answers holds back only its own calls, never the pool's threads nor another page's
// calls, and what waits for it on the loop stays within that bound. A page is handed at most
// kPageDiskBytes of them that it has not taken yet (and always one; the rest wait on the
// loop's side), so that an answer that is not paced (a quick one) never waits in the page
// behind more than that, whatever the size of each, and however long the page is busy. When
// the page goes, its calls not started yet never run. A call that finds kDiskThreads + kDiskWaiting calls
// running or waiting is answered with a refusal that names the bound, so a flood of calls
// costs neither threads nor the loop. The pool's threads run below the loop's priority.
inline constexpr std::size_t kDiskThreads = 4;
inline constexpr std::size_t kDiskWaiting = 4096;
inline constexpr std::size_t kDiskAnswerBytes = 8u << 20;
inline constexpr std::size_t kDiskAnswerCost = 256;
inline constexpr std::size_t kPageAnswerBytes = 8u << 20;
inline constexpr std::size_t kPageDiskBytes = 2u << 20;
void off_loop(Ctx& ctx, Reply reply, std::function<void(Reply&)> work);
// A bound of kDiskAnswerBytes, for work that hands the loop more than its answer (made with
// the pool): held until the loop took it.
std::shared_ptr<HandOver> disk_answers(Host& host);
// The bytes of answers on their way to the pages and not taken yet.
std::size_t untaken_bytes(const Host& host);
// The command answers a built-in that has no meaning here.
void unsupported(Ctx& ctx, Args& args, Reply reply);

// An RGBA image resource (also the icon of menu items and tray icons).
struct Image : Resource {
  int width = 0;
  int height = 0;
  std::string rgba;
  GdkPixbuf* pixbuf() const;  // a new reference
  std::size_t bytes() const override { return rgba.size(); }
};
// The pixels of an encoded image (PNG, JPEG, ...); the decoder's error otherwise.
common::Result<std::shared_ptr<Image>, std::string> decode_image(const std::string& bytes);

// The GtkMenu of a page's menu or submenu resource (borrowed), for the tray.
GtkWidget* menu_widget(Host& host, PageId page, std::uint32_t rid);

}  // namespace shell::builtin
