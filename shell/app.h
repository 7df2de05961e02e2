// The application: one instance per user session (a later start hands its argument vector
// and working directory to the running one and ends with 0), the configured windows, the
// program's own page scheme, native commands from the page, notifications and the file log.
// Every hook runs on the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/assets.h"
#include "shell/fs_scope.h"
#include "shell/window.h"

namespace shell {

struct Launch {
  std::vector<std::string> argv;  // program path first
  std::string cwd;
};

// Which of the shell's built-in commands ("shell:<facility>.<action>") a page may call, and
// from which windows; nothing else reaches them.
struct Permissions {
  std::vector<std::string> windows;   // window labels
  std::vector<std::string> commands;  // e.g. "window.minimize"
  // The paths the file-system commands may reach; empty: none.
  fs_scope::Scope fs_scope;
};

// A page's call of a built-in command, as a permission table decides it: the calling window's
// label, the command ("window.close"), the page's address and whether the page is one of
// the program's own (served from its assets) rather than fetched from the network.
struct CallSite {
  std::string_view window;
  std::string_view command;
  std::string_view page;
  bool local = false;
};

struct AppConfig {
  std::string id;                  // reverse-domain identifier; also the bus name
  std::string name;                // product name, for notifications
  std::string version;             // the program's version, for the page
  std::string scheme = "vellmar";  // pages are served as <scheme>://app/<path>
  AssetTable assets;
  std::vector<WindowConfig> windows;  // created hidden at start
  // Runs on without windows until an explicit exit; otherwise the loop ends once the last
  // window is gone and no hold() is held.
  bool stay_without_windows = true;
  Permissions permissions;
  // The default window icon: icon_size × icon_size pixels of 8-bit RGBA; empty: none.
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
  // When set, decides every built-in call in place of `permissions`, and pages fetched from
  // the network may call too (in windows with `bridge` set).
  std::function<bool(const CallSite&)> permit;
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The first start's own facilities (its log), before the setup step; an error ends the
  // program with "error while running <name>: <error>" (exit code 1). Later starts never
  // reach it.
  std::function<common::Status<std::string>(App&)> on_init;
  // The first start, once the loop runs; an error ends the program with "Failed to setup
  // app: <error>" (exit code 1).
  std::function<common::Status<std::string>(App&, const Launch&)> on_setup;
  // A later start of the program.
  std::function<void(App&, const Launch&)> on_second_instance;
  // Native commands from a window whose config has `bridge` set. The handler must answer
  // every call (from any thread) and must not block the loop.
  std::function<void(Call)> on_command;
  // The loop is ending after an explicit exit; windows still exist.
  std::function<void(App&)> on_exit;
  // SIGTERM or SIGINT ("SIGTERM", "SIGINT") asked the program to end, once the setup step
  // succeeded: the handler ends it (`exit`) when it has finished what it must. A second signal
  // ends it at once. Unset: every such signal ends it at once.
  std::function<void(App&, const char* signal)> on_stop_signal;
  // Addresses the system asked the application to open (org.freedesktop.Application.Open),
  // from the setup step on; earlier ones are only kept in opened_links().
  std::function<void(App&, const std::vector<std::string>& uris)> on_open;
  // A window was destroyed (closed through close_window, or at exit).
  std::function<void(App&, const std::string& label)> on_window_destroyed;
  // The desktop's light/dark preference changed (true: dark).
  std::function<void(App&, bool dark)> on_system_theme;

  // Runs the loop on the calling thread (which becomes the main thread); the exit code.
  int run(int argc, char** argv);
  // An explicit exit with a code, from any thread.
  void exit(int code);

  // Main thread only.
  std::shared_ptr<Window> window(std::string_view label) const;
  // A window made at run time, shown; the error when the label is taken.
  common::Result<std::shared_ptr<Window>, std::string> open_window(const WindowConfig& config);
  // Destroys the window when it is still the one registered under its label.
  void close_window(const Window& window);
  // Sends an event to every window's page.
  void emit(std::string_view event, std::string_view payload_json);
  common::Status<std::string> notify(std::string_view title, std::string_view body);
  // The forced theme of the application's windows: none follows the desktop.
  void set_forced_theme(std::optional<bool> dark);
  std::optional<bool> forced_theme() const;
  // Keeps the session from going idle (screen blanking): through the session manager or
  // portal when there is one, and on X by suspending the server's screen saver. The hold's
  // cookie, 0 when nothing took it.
  unsigned inhibit_idle(std::string_view reason);
  void uninhibit(unsigned cookie);
  // Counts as user activity: the X screen saver's idle time starts again (and a blanked
  // screen comes back). False when there is no X display.
  bool declare_activity();
  // Whether the windows draw dark now.
  bool draws_dark() const;
  // The desktop's preference (none when it states none).
  std::optional<bool> system_prefers_dark() const;
  // What the pages' built-in calls hold now: the objects they made (images, menus, tray
  // icons, event listeners), the bytes of those objects' pixels, and the bytes of disk answers
  // on their way to the page and not taken by it yet. A page's objects go when the page does.
  struct PageHoldings {
    std::size_t objects = 0;
    std::size_t bytes = 0;
    std::size_t answer_bytes = 0;
    std::size_t disk_running = 0;  // disk calls started whose answer has not reached the loop
  };
  PageHoldings page_holdings() const;
  // The pages' disk calls and image reads that the disk pool's own threads took up since the
  // start.
  std::uint64_t disk_tasks_run() const;

  // Any thread.
  const AppConfig& config() const;
  // Keeps the loop running while the token lives (posted to the loop both ways).
  std::shared_ptr<void> hold();
  // The last list of addresses the system asked the application to open; none before the
  // first such request.
  std::optional<std::vector<std::string>> opened_links() const;
  std::optional<std::size_t> display_count() const;  // cached on the loop
  // "<user data dir>/<id>": per-user application data; none without a home.
  std::optional<std::filesystem::path> data_dir() const;
  std::filesystem::path log_dir() const;  // "<data dir>/logs"

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
