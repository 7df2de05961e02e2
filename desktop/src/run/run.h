// vellmar-desktop as a running application: the shell's facilities, the setup hook, the
// native command handler, the window and run events, and the clean-up at exit.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_cli/agent_cli.h"
#include "commands/kept.h"
#include "jobrunner/intake.h"
#include "paths/follow.h"
#include "pid_file/pid_file.h"
#include "run/shell_host.h"
#include "shell/app.h"
#include "shell/tasks.h"
#include "shell/tray.h"
#include "tcc/tcc.h"
#include "watchers/watchers.h"
#include "window_state/window_state.h"

namespace run {

// The application's registered states; lives until the process ends (worker threads may
// still hold it after the loop).
struct Desktop {
  shell::App* app = nullptr;
  std::shared_ptr<ShellHost> host;
  std::filesystem::path root;
  std::vector<std::string> argv;
  std::shared_ptr<tcc::ScreenAccess> screen = std::make_shared<tcc::LinuxScreenAccess>();
  std::unique_ptr<agent_cli::Runs> runs;
  // What the page keeps where its going cannot take it (drafts, dialogs later starts armed).
  std::unique_ptr<commands::Kept> kept = std::make_unique<commands::Kept>();
  // The page was asked before an exit and has not answered yet. Only its answer lets the exit
  // go on; the mark goes with the answer (or a dismissal) and with the page that was asked.
  std::atomic<bool> exit_asked{false};
  std::optional<jobrunner::JobRunner> jobs;
  std::unique_ptr<tcc::Reporter> tcc_reporter;  // stopped at the exit, before the process may change under it
  std::unique_ptr<window_state::LayoutState> layout;
  // The menu-bar monitor's flags: stop at exit, refresh to repaint and re-read the login item.
  std::shared_ptr<std::atomic<bool>> tray_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> tray_refresh = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<shell::Tray> tray;
  std::mutex watchers_mu;  // the follower replaces the handle; the exit takes it out exactly once
  std::unique_ptr<watchers::WatchHandle> watchers;
  std::unique_ptr<shell::TaskPool> commands;  // native command bodies
  // Where each marker was written, so that it goes from there (the marker worker's).
  pid_file::Markers written;
  std::unique_ptr<shell::TaskPool> markers;  // pid marker writes and removals, in order
  // Whether the main window counts as shown (its marker is due): set before the marker's
  // write or removal is queued, read by the marker worker.
  std::atomic<bool> gui_shown{false};
  // The tray's last word on whether the notification area lists the icon (the loop's).
  std::atomic<bool> icon_listed{false};
  // Starts again what lives on the root whenever it becomes a usable folder; stopped at exit
  // before the watchers are taken down.
  std::unique_ptr<paths::RootFollower> follower;
  // What a report task uses stands before its pool, which the exit stops first.
  std::atomic<bool> report_queued{false};    // at most one waits
  std::unique_ptr<shell::TaskPool> reports;  // a screen report asked for out of turn
  std::shared_ptr<std::atomic<bool>> awake_report_due = std::make_shared<std::atomic<bool>>(false);
};

// Whether the argument vector asks for a start in the menu bar only.
bool tray_only(const std::vector<std::string>& argv);

struct Hooks {
  // Runs on the main thread right after the setup hook (tests drive the application here).
  std::function<void(Desktop&)> after_setup;
  // The screen-recording grant in place of the X display's own answer.
  std::shared_ptr<tcc::ScreenAccess> screen;
};

// The shell's configuration for this program (identity, window "main", page assets).
shell::AppConfig app_config();

int run(int argc, char** argv, Hooks hooks = {});

// Main-window visibility with the "tmp/gui.pid" marker (main thread).
void show_main_window(Desktop& d);
void hide_main_window(Desktop& d);

}  // namespace run
