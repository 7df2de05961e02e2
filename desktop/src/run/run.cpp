#include "run/run.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include "applog/applog.h"
#include "awake/awake.h"
#include "commands/table.h"
#include "common/json.h"
#include "common/text.h"
#include "config/config.h"
#include "config/permissions.h"
#include "assets.h"  // the management page (desktop/front)
#include "paths/paths.h"
#include "pid_file/pid_file.h"
#include "shell/file_log.h"
#include "run/tray.h"
#include "shell/main_thread.h"
#include "shell/tray.h"
#include "sys/fs.h"


namespace run {

using common::format;
namespace json = common::json;

namespace {

// Each command runs at once on a thread of its own (kept warm: a few); a page flooding the
// handler is refused past the cap rather than given threads without end.
constexpr std::size_t kCommandWorkersKept = 4;
constexpr std::size_t kCommandWorkersMax = 256;
constexpr shell::Rgba kDarkFrame{2, 11, 22, 255};
constexpr shell::Rgba kLightFrame{244, 247, 251, 255};
const std::string kMain(config::MainWindow::kLabel);
constexpr int kIconSide = 32;

// The default window icon, 32 × 32 RGBA: the page's eye (a light disc with a small hole up
// and left of its centre) on a dark rounded square of the page's background.
std::vector<std::uint8_t> window_icon() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kIconSide) * kIconSide * 4);
  const double s = kIconSide, c = s / 2;
  auto cover = [](double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); };
  for (int y = 0; y < kIconSide; ++y)
    for (int x = 0; x < kIconSide; ++x) {
      double fx = x + 0.5, fy = y + 0.5;
      double dx = std::max(std::abs(fx - c) - (s * 0.47 - 6), 0.0), dy = std::max(std::abs(fy - c) - (s * 0.47 - 6), 0.0);
      double square = cover(std::hypot(dx, dy) - 6);
      double disc = cover(std::hypot(fx - c, fy - c) - s * 0.34);
      double hole = cover(std::hypot(fx - (c - s * 0.1), fy - (c - s * 0.12)) - s * 0.09);
      double eye = disc * (1 - hole) * square;
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kIconSide + x) * 4];
      const std::uint8_t dark[3] = {2, 11, 22}, light[3] = {244, 247, 251};
      for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(std::lround(dark[i] * (1 - eye) + light[i] * eye));
      p[3] = static_cast<std::uint8_t>(std::lround(square * 255));
    }
  return px;
}

// ---------------------------------------------------------------- keep-awake

// The session's idle hold through the shell (the loop's thread does it).
class ShellPower final : public awake::Power {
 public:
  explicit ShellPower(shell::App& app) : app_(app) {}
  common::Result<std::uint32_t, std::uint32_t> create() override {
    unsigned cookie = 0;
    try {
      cookie = shell::run_on_main([this] { return app_.inhibit_idle("vellmar keep screens awake"); }).get();
    } catch (const std::exception&) {
    }
    if (cookie == 0) return common::err(std::uint32_t{1});
    return std::uint32_t{cookie};
  }
  // The screen saver's idle time starts again, as after a key press.
  std::uint32_t declare() override {
    try {
      return shell::run_on_main([this] { return app_.declare_activity(); }).get() ? 0 : 1;
    } catch (const std::exception&) {
      return 1;
    }
  }
  void release(std::uint32_t id) override {
    shell::post_to_main([this, id] { app_.uninhibit(id); });
  }

 private:
  shell::App& app_;
};

// ---------------------------------------------------------------- markers

// On the marker worker. Each marker is removed from the folder it was written in: the root's
// path may name another folder by then.
void write_marker_now(Desktop& d, const std::string& name, const std::string& what) {
  const std::filesystem::path& root = d.root;  // set before the first marker is queued
  auto r = d.written.write(root, name);
  if (r) {
    sys::place_reached(*r);
    applog::info(format("wrote {}", r->string()));
    return;
  }
  // A refusal that stands, or a root that cannot be worked in, is told once until the
  // marker is written again: the window is shown again and again meanwhile.
  bool stands = sys::refused(r.error()) || paths::root_problem(root);
  if (!stands || sys::refusal_is_news(root / name))
    applog::warn(format("could not write the {} pid file: {}", what, paths::write_error(root, r.error())));
}

void write_marker(Desktop& d, std::string name, std::string what) {
  d.markers->spawn([&d, name = std::move(name), what = std::move(what)] { write_marker_now(d, name, what); });
}

// The tray's marker, and the window's while it is shown, written again (into a folder made
// again, or another in the place of the one they were in).
void write_markers(Desktop& d) {
  write_marker(d, "tmp/tray.pid", "tray");
  d.markers->spawn([&d] {
    if (d.gui_shown.load()) write_marker_now(d, "tmp/gui.pid", "gui");
  });
}

void remove_marker(Desktop& d, std::string name) {
  d.markers->spawn([&d, name = std::move(name)] { d.written.remove(name); });
}

// ---------------------------------------------------------------- appearance

void paint_frame(shell::Window& w, bool dark) {
  if (auto r = w.set_background(dark ? kDarkFrame : kLightFrame); !r)
    applog::warn(format("could not paint the window background: {}", r.error()));
}

void show_theme(Desktop& d, shell::Window& w, bool dark) {
  paint_frame(w, dark);
  d.app->emit("appearance-resolved", dark ? "\"dark\"" : "\"light\"");
}

void apply_theme(Desktop& d, shell::Window& w, window_state::ThemeChoice choice) {
  using window_state::ThemeChoice;
  d.app->set_forced_theme(choice == ThemeChoice::System ? std::nullopt
                                                        : std::optional<bool>(choice == ThemeChoice::Dark));
  show_theme(d, w, d.app->draws_dark());
}

// ---------------------------------------------------------------- layout

std::unique_ptr<window_state::LayoutState> restore(Desktop& d) {
  using namespace window_state;
  std::optional<std::filesystem::path> path;
  if (auto dir = d.app->data_dir()) path = *dir / "layout.json";
  else applog::warn(format("no per-user app data directory ({}) — layout memory is off", "no home directory"));
  auto w = d.app->window(kMain);
  if (!w) {
    applog::warn("no main window to restore a layout onto");
    return std::make_unique<LayoutState>(path, WindowLayout{});
  }
  ThemeChoice choice = path ? load_theme(*path) : ThemeChoice::System;
  if (choice != ThemeChoice::System) apply_theme(d, *w, choice);
  else paint_frame(*w, d.app->draws_dark());
  shell::Size size = w->inner_size();
  WindowLayout current{size.width, size.height, false};
  if (!path) return std::make_unique<LayoutState>(path, current);
  auto stored = stored_window(read_document(*path));
  if (!stored) return std::make_unique<LayoutState>(path, current);
  w->set_inner_size({stored->width, stored->height});
  w->center();
  if (stored->maximized) w->maximize();
  applog::info(format("restored window layout {}x{} maximized={}", stored->width, stored->height, stored->maximized));
  return std::make_unique<LayoutState>(path, *stored);
}

// ---------------------------------------------------------------- commands

class CommandContext final : public commands::Context {
 public:
  explicit CommandContext(Desktop& d) : d_(d) {}
  std::shared_ptr<host::Host> host() override { return d_.host; }
  agent_cli::Runs* runs() override { return d_.runs.get(); }
  window_state::LayoutState* layout() override { return d_.layout.get(); }
  std::string resolved_appearance() override {
    try {
      return shell::run_on_main([this]() -> std::string {
               if (!d_.app->window(kMain)) return "dark";
               return d_.app->draws_dark() ? "dark" : "light";
             }).get();
    } catch (const std::exception&) {
      return "dark";
    }
  }
  bool apply_theme(window_state::ThemeChoice choice) override {
    try {
      return shell::run_on_main([this, choice] {
               auto w = d_.app->window(kMain);
               if (!w) return false;
               run::apply_theme(d_, *w, choice);
               return true;
             }).get();
    } catch (const std::exception&) {
      return false;
    }
  }
  void refresh_tray() override { d_.tray_refresh->store(true); }
  const std::vector<std::string>& launch_args() override { return d_.argv; }
  tcc::ScreenAccess& screen() override { return *d_.screen; }
  bool tray_host_present() override {
    try {
      return shell::run_on_main([] { return shell::tray_item_shown(); }).get();
    } catch (const std::exception&) {
      return false;
    }
  }
  common::Status<std::string> exit_app(std::optional<bool> confirmed) override {
    if (confirmed == false) {
      d_.exit_asked.store(false);
      return common::ok;
    }
    exit_as_from_menu(d_, "page", confirmed == true);
    return common::ok;
  }
  commands::Kept* kept() override { return d_.kept.get(); }

 private:
  Desktop& d_;
};

void handle_command(Desktop& d, shell::Call call) {
  if (!commands::known(call.name)) return call.reply.error(commands::not_found(call.name));
  auto task = std::make_shared<shell::Call>(std::move(call));
  auto spawned = d.commands->spawn([&d, task] {
    commands::Body body;
    if (auto* bytes = std::get_if<shell::Bytes>(&task->body)) {
      body = std::move(bytes->data);
    } else {
      auto parsed = json::parse(std::get<std::string>(task->body));
      body = parsed ? std::move(parsed).value() : json::Value::object();
    }
    CommandContext ctx(d);
    commands::Answer answer = common::err(std::string("the command failed"));
    try {
      answer = commands::call(ctx, task->name, body);
    } catch (const std::exception& e) {
      answer = common::err(format("the command failed: {}", e.what()));
    }
    if (answer) task->reply.ok(json::write(*answer));
    else task->reply.error_json(answer.error().to_json());
  });
  if (spawned == shell::TaskPool::Spawned::Busy)
    task->reply.error(format("{} commands are running already; {} was not started", kCommandWorkersMax, task->name));
  else if (spawned == shell::TaskPool::Spawned::Stopping)
    task->reply.error("the application is shutting down");
}

// ---------------------------------------------------------------- the data root

watchers::Callback file_changed(Desktop& d) {
  return [host = d.host](const watchers::FileChange& change) {
    if (auto r = host->emit("vellmar://file-changed", change.to_json()); !r)
      applog::warn(format("could not emit a file-changed event: {}", r.error()));
  };
}

// Watches the root (again): a watch on a folder that went is replaced. False when watching
// could not start (the root gone again before the watch was set, within one of quick swaps):
// the old watch then stays, since it still sees the root's name come back. The old watch is
// dropped outside the lock (dropping waits for its thread).
bool start_watchers(Desktop& d) {
  watchers::Options options;
  // The markers stand in whatever folder stands at their folder's name.
  options.replaced = [&d](std::string_view folder) {
    if (folder == "tmp") write_markers(d);
  };
  auto watching = watchers::spawn(d.root, file_changed(d), std::move(options));
  if (!watching) {
    applog::error(format("could not watch {}: {}", d.root.string(), watching.error()));
    return false;
  }
  std::unique_ptr<watchers::WatchHandle> old;
  {
    std::lock_guard lock(d.watchers_mu);
    old = std::move(d.watchers);
    d.watchers = std::move(watching).value();
  }
  old.reset();
  return true;
}

// Watches the root again and tells the page that each of its documents changed: they are
// those of the folder as it stands now. False when watching could not start.
bool watch_and_reread(Desktop& d) {
  if (!start_watchers(d)) return false;
  std::set<watchers::VellmarFile> all = {watchers::VellmarFile::Config, watchers::VellmarFile::AppStates,
                                         watchers::VellmarFile::ServiceStatus};
  watchers::flush(all, watchers::targets(d.root), file_changed(d));
  return true;
}

// The page's notice about the root follows the follower: each time it sees what keeps this
// user from the root change (it arrives, goes, or one problem becomes another), the page is
// told what it saw, so that a window that keeps the focus meanwhile (while an installer makes
// the folder or opens it to this user) says what is wrong now, and after quick changes ends on
// the follower's last word rather than on a state it read in passing. A root that can be read
// but not written never arrives, yet what the service changes in it is read: it is watched
// from here.
void root_changed(Desktop& d, const std::optional<std::string>& problem) {
  json::Value payload = json::Value::object().set("problem", problem ? json::Value(*problem) : json::Value());
  if (auto r = d.host->emit("vellmar://data-root-changed", payload); !r)
    applog::warn(format("could not tell the page that the data folder changed: {}", r.error()));
  if (!problem) return;
  if (auto now = paths::check_root(d.root); now && now->kind == paths::RootProblem::Kind::Unwritable) watch_and_reread(d);
}

// The root became a folder that can be worked in (on the follower's thread): the markers,
// the watchers and the screen and keep-awake reports, which would otherwise wait for the
// window, a new start or the next minute (keep-awake's next pass, within seconds, writes
// it). The job runner sweeps on its own. The page is told its documents changed. False when
// the root went again before it could be watched: the follower takes it up again at its next
// look that finds it usable.
bool root_arrived(Desktop& d) {
  applog::info(format("vellmar's data folder {} can be worked in now", d.root.string()));
  write_markers(d);
  const bool watched = watch_and_reread(d);
  d.awake_report_due->store(true);
  if (!d.report_queued.exchange(true))
    d.reports->spawn([&d, root = d.root, screen = d.screen] {
      d.report_queued.store(false);
      tcc::report_once(root, *screen);
    });
  return watched;
}

// ---------------------------------------------------------------- start-up

void say_hidden_for_minimize() {
  applog::info("this desktop cannot minimise the window, so it is hidden; vellmar keeps running — "
               "start vellmar again to show it");
}

// A start in the notification area where none shows the icon (the login item's, on a desktop
// that shows no tray icons, or whose area does not list it): an icon that is never seen would
// leave the program running with no way to reach it but a second start. The window comes up
// minimised instead, as closing it does there, and keeps its marker as a minimised window
// does; where nothing can minimise it, it stays hidden. The log says which, once it is known:
// at once where no window manager runs, else when the manager has had its time. A
// notification area that comes later is followed as the close button follows it: the
// window, once closed, goes to it.
void start_minimised(Desktop& d) {
  auto w = d.app->window(kMain);
  if (!w) {
    applog::warn("no main window to show");
    return;
  }
  const std::string start = format("started with {}, but no notification area shows vellmar's icon", "--tray");
  w->show_minimized_or_hide(
      shell::kMinimizeWait,
      [&d, start] {
        applog::info(format("{}, and this desktop cannot minimise the window, so it is hidden; vellmar keeps "
                            "running — start vellmar again to show it",
                            start));
        hide_main_window(d);
      },
      // The window manager has had its time: the window is as it left it.
      [&d, start] {
        auto w = d.app->window(kMain);
        if (!w) return;
        if (w->minimized()) applog::info(format("{} — vellmar starts minimised and keeps running", start));
        else if (w->visible()) applog::info(format("{} — the window is up; vellmar keeps running", start));
        else applog::info(format("{} — the window is hidden; vellmar keeps running", start));
      });
  if (w->visible()) {
    d.gui_shown.store(true);
    write_marker(d, "tmp/gui.pid", "gui");
  }
}

// The icon a hidden window went to is no longer seen (the area ended, a panel crashed, a
// desktop without one took over): a window left hidden could be reached only by a second
// start. It comes back minimised, as a start with no area does; where nothing minimises it,
// it is shown. A close hides it to the icon again once an area lists it.
void come_back_from_the_icon(Desktop& d) {
  auto w = d.app->window(kMain);
  if (!w) return;
  const std::string gone = "the notification area no longer shows vellmar's icon";
  auto shown = [&d, gone] {
    applog::info(format("{}, and this desktop cannot minimise the window, so it is shown; vellmar keeps running", gone));
    show_main_window(d);
  };
  w->show_minimized_or_hide(shell::kMinimizeWait, shown, [&d, gone] {
    auto w = d.app->window(kMain);
    if (!w) return;
    if (w->minimized()) applog::info(format("{} — the window is back, minimised; vellmar keeps running", gone));
    else if (w->visible()) applog::info(format("{} — the window is back; vellmar keeps running", gone));
  });
  if (w->visible() && !d.gui_shown.exchange(true)) write_marker(d, "tmp/gui.pid", "gui");
}

// Follows whether the notification area shows the icon. A start with "--tray" stays in the
// area once it is known to show the icon, and starts minimised once it is known not to (the
// window stays hidden meanwhile); a second start that showed the window in between has
// decided already. From then on, a window hidden to the icon comes back when the icon goes;
// a window hidden while no icon was ever listed (where nothing minimises) was not hidden to it.
void follow_the_icon(Desktop& d, bool tray_start) {
  d.tray->on_shown = [&d, decided = !tray_start, listed = false](bool shown) mutable {
    const bool went = std::exchange(listed, shown) && !shown;
    d.icon_listed.store(shown);
    if (shown) applog::info("the notification area shows vellmar's icon: closing the window hides it there");
    if (!std::exchange(decided, true) && !d.gui_shown.load()) {
      if (shown) applog::info(format("started with {} — staying in the notification area", "--tray"));
      else start_minimised(d);
      return;
    }
    if (went && !d.gui_shown.load()) come_back_from_the_icon(d);
  };
}

common::Status<std::string> setup(Desktop& d, const shell::Launch& launch) {
  auto log = shell::FileLog::open({d.app->log_dir(), std::string(config::kLogName)});
  if (!log) return common::err(log.error());
  common::log::replace(*log);
  common::log::set_max_level(common::log::Level::Info);

  // No Dock on this desktop: the accessory policy has nothing to switch.
  d.root = paths::data_root();
  d.argv = launch.argv;
  d.runs = std::make_unique<agent_cli::Runs>();
  agent_cli::take_up(d.host, *d.runs);
  // What lives on the root starts whatever state the root is in, each part meeting its own
  // failures (said once); the follower starts again what must be when the root becomes a
  // folder that can be worked in. The root as it stands now is taken first, so that a root
  // made while the parts start is taken up once more.
  auto found = paths::root_folder(d.root);
  d.jobs.emplace(jobrunner::spawn(d.host, d.root));
  d.tcc_reporter = tcc::spawn(d.root, d.screen);
  awake::spawn(d.root, std::make_shared<ShellPower>(*d.app), d.awake_report_due);
  write_marker(d, "tmp/tray.pid", "tray");
  d.layout = restore(d);

  if (auto w = d.app->window(kMain)) {
    w->on_close_requested = [&d](shell::Window& win) {
      d.layout->persist();
      // The tray's own word stands where the area is slow to answer the close's short
      // question; an area that went meanwhile is heard by the tray, which brings the window
      // back. The question still counts, for an area that lists the icon before the tray has
      // looked again.
      if (d.icon_listed.load() || shell::tray_item_shown()) return hide_main_window(d);
      // The program runs the service's jobs (remote viewing among them), so closing the
      // window must not end it. With no icon to come back from, the window stays where the
      // desktop lists its windows, minimised; a start of the program shows it again.
      applog::info("no notification area shows vellmar's icon: closing the window minimises vellmar, which keeps running");
      win.minimize();
    };
    // Where nothing minimises the window (closed as above, or minimised from the page), it
    // goes as a close hides it: a start of the program, or the icon's menu, shows it again.
    w->on_hidden_for_minimize = [&d](shell::Window&) {
      d.layout->persist();
      if (!shell::tray_item_shown()) say_hidden_for_minimize();
      hide_main_window(d);
    };
    w->on_resized = [&d](shell::Window& win, int width, int height) {
      d.layout->record_resize(width, height, win.scale_factor(), win.maximized(), win.minimized());
    };
    // What the program keeps for the page where its process cannot take it comes back with a
    // page loaded again after its process ended; the window names what that is.
    w->page_keeps = [&d](shell::Window&) {
      // The reports the data folder holds for this user come back too: the page offers them.
      std::vector<std::string> in_folder;
      if (auto held = commands::read_held_reports(); held && held->get("reports") && held->get("reports")->is_array())
        for (const auto& r : held->get("reports")->as_array())
          if (const json::Value* key = r.is_object() ? r.get("key") : nullptr; key && key->is_string())
            in_folder.push_back(key->as_string());
      std::vector<std::string> going;
      bool restart_done = false;
      if (d.runs) {
        const json::Value runs = agent_cli::in_flight(*d.runs);
        for (const auto& run : runs.as_array()) {
          const json::Value* code = run.get("code");
          const std::string& mode = run.get("mode")->as_string();
          if (!code) going.push_back(mode);
          else if (code->as_i64() == 0 && (mode == "reboot-now" || mode == "dismiss-reboot")) restart_done = true;
        }
      }
      std::vector<shell::PageKept> kept;
      for (auto& item : d.kept->back_items(going, restart_done, in_folder))
        kept.push_back({std::move(item.key), std::move(item.words)});
      return kept;
    };
    // The exit question belongs to the page that asked it: a page that went answers nothing.
    w->on_page_gone = [&d](shell::Window&) { d.exit_asked.store(false); };
    // The way out of the panel that stands for a page that kept dying is the menu's exit: it
    // asks first where the program keeps what was written on that page.
    w->on_quit = [&d](shell::Window&) { exit_as_from_menu(d, "quit"); };
  }
  // A forced theme does not follow the desktop, so only a window that follows it changes.
  d.app->on_system_theme = [&d](shell::App&, bool dark) {
    if (auto w = d.app->window(kMain); w && !d.app->forced_theme()) show_theme(d, *w, dark);
  };

  if (!tray_only(launch.argv)) show_main_window(d);
  if (auto t = tray_init(d); !t) return common::err(t.error());
  follow_the_icon(d, tray_only(launch.argv));

  start_watchers(d);
  auto following = paths::RootFollower::start(
      d.root, found, [&d] { return root_arrived(d); }, [](const std::string& why) { applog::warn(why); },
      [&d](const std::optional<std::string>& problem) { root_changed(d, problem); });
  if (following) d.follower = std::move(following).value();
  else applog::error(format("could not follow {}: {}", d.root.string(), following.error()));
  return common::ok;
}

void second_instance(Desktop& d, const shell::Launch& launch) {
  if (tray_only(launch.argv)) {
    applog::debug("second instance asked for the tray only; staying hidden");
    d.tray_refresh->store(true);
  } else {
    show_main_window(d);
  }
  json::Value argv = json::Value::array();
  std::vector<std::string> texts;
  for (const auto& a : launch.argv) texts.push_back(sys::lossy_utf8(a));
  for (const auto& a : texts) argv.push(json::Value(a));
  // Kept by the program before the page hears it: a page that goes before the dialog's close
  // (its process killed, a reload) opens it again as it comes back.
  d.kept->arm(texts);
  // A restart asked anew: how an earlier one ended no longer stands in its countdown's place.
  if (d.runs && std::find(texts.begin(), texts.end(), "--restart-prompt") != texts.end()) agent_cli::forget_restart(*d.runs);
  json::Value payload = json::Value::object().set("argv", std::move(argv)).set("cwd", sys::lossy_utf8(launch.cwd));
  if (auto r = d.host->emit("vellmar://second-instance", payload); !r)
    applog::warn(format("could not forward the second instance argv: {}", r.error()));
}

void leave(Desktop& d) {
  // Nothing is started again on the root from here on, and no report is queued: the one
  // under way ends before what it uses (the root's files, the log) goes with the exit.
  d.follower.reset();
  d.reports->stop();
  if (d.layout) d.layout->persist();
  d.tray_stop->store(true);
  if (d.runs) agent_cli::cancel_all(*d.runs);
  std::unique_ptr<watchers::WatchHandle> watching;
  {
    std::lock_guard lock(d.watchers_mu);
    watching = std::move(d.watchers);
  }
  // The last changes are flushed into the loop's queue; they reach the page before the
  // host closes (after that, queued events are dropped).
  watching.reset();
  shell::run_queued();
  d.host->close();
  // Marker removal is file work: the marker worker does it, the loop only waits for it.
  std::promise<void> done;
  auto cleared = done.get_future();
  bool queued = d.markers->spawn([&d, &done] {
    d.written.remove("tmp/gui.pid");
    d.written.remove("tmp/tray.pid");
    done.set_value();
  }) == shell::TaskPool::Spawned::Started;
  if (queued) cleared.wait();
  d.jobs.reset();  // stops the job runner
  d.tcc_reporter.reset();
  common::log::flush();
}

// The context is built on its own thread with a large stack.
shell::AppConfig build_context() {
  shell::AppConfig out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  auto body = +[](void* p) -> void* {
    try {
      *static_cast<shell::AppConfig*>(p) = app_config();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vellmar-desktop: could not build the application context: %s\n", e.what());
      std::_Exit(101);
    }
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, &out) != 0) {
    std::fprintf(stderr, "vellmar-desktop: could not start the context thread\n");
    std::abort();
  }
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return out;
}

}  // namespace

// The management page's table, as the shell serves it.
shell::AssetTable page_assets() {
  static const std::vector<shell::Asset> table = [] {
    std::vector<shell::Asset> out;
    for (const auto& e : front::assets::table())
      out.push_back({e.key, {reinterpret_cast<const char*>(e.brotli.data()), e.brotli.size()}});
    return out;
  }();
  return table;
}

bool tray_only(const std::vector<std::string>& argv) {
  for (const auto& a : argv)
    if (a == "--tray") return true;
  return false;
}

shell::AppConfig app_config() {
  shell::AppConfig c;
  c.id = std::string(config::kIdentifier);
  c.name = std::string(config::kProductName);
  c.version = std::string(config::kVersion);
  c.scheme = "vellmar";
  c.assets = page_assets();
  shell::WindowConfig w;
  w.label = kMain;
  w.title = std::string(config::MainWindow::kTitle);
  w.page = std::string(config::MainWindow::kPage);
  w.width = config::MainWindow::kWidth;
  w.height = config::MainWindow::kHeight;
  w.min_width = config::MainWindow::kMinWidth;
  w.min_height = config::MainWindow::kMinHeight;
  const auto* bg = config::MainWindow::kBackground;
  w.background = shell::Rgba{bg[0], bg[1], bg[2], bg[3]};
  // The page's header is the window's only chrome, its own buttons included.
  w.frame = shell::Frame::Page;
  w.visible = false;
  w.bridge = true;
  c.windows.push_back(std::move(w));
  // The built-in commands the page may use, from the main window only.
  c.permissions.windows = {kMain};
  for (auto name : config::kGrantedBuiltins) c.permissions.commands.emplace_back(name);
  for (auto pattern : config::kFsAllow) c.permissions.fs_scope.allow.emplace_back(pattern);
  c.icon_rgba = window_icon();
  c.icon_size = kIconSide;
  return c;
}

void show_main_window(Desktop& d) {
  auto w = d.app->window(kMain);
  if (!w) {
    applog::warn("no main window to show");
    return;
  }
  // A minimised window is brought back first: raising and focusing it alone may leave it
  // in the task bar.
  w->unminimize();
  w->show();
  d.gui_shown.store(true);
  write_marker(d, "tmp/gui.pid", "gui");
}

void hide_main_window(Desktop& d) {
  if (auto w = d.app->window(kMain)) w->hide();
  d.gui_shown.store(false);
  remove_marker(d, "tmp/gui.pid");
}

int run(int argc, char** argv, Hooks hooks) {
  // Lives as long as the process: job, seam and command threads may outlast the loop.
  auto* app = new shell::App(build_context());
  auto* d = new Desktop;
  d->app = app;
  d->host = std::make_shared<ShellHost>(*app);
  d->commands = std::make_unique<shell::TaskPool>("vellmar-cmd", kCommandWorkersKept, kCommandWorkersMax);
  d->markers = std::make_unique<shell::TaskPool>("vellmar-pid", 1);
  d->reports = std::make_unique<shell::TaskPool>("vellmar-rpt", 1);
  if (hooks.screen) d->screen = hooks.screen;
  app->on_setup = [d, hooks](shell::App&, const shell::Launch& launch) {
    auto r = setup(*d, launch);
    if (r && hooks.after_setup) hooks.after_setup(*d);
    return r;
  };
  app->on_second_instance = [d](shell::App&, const shell::Launch& launch) { second_instance(*d, launch); };
  app->on_command = [d](shell::Call call) { handle_command(*d, std::move(call)); };
  app->on_exit = [d](shell::App&) { leave(*d); };
  // A logout, a shutdown or `kill` ends the program by the menu's exit, unasked: a kill or
  // restart under way is finished and its end said, as there.
  app->on_stop_signal = [d](shell::App&, const char* signal) {
    applog::info(format("{} asked vellmar to end: it exits as from its menu once what is under way has finished (a second "
                        "{} ends it at once)",
                        signal, signal));
    exit_as_from_menu(*d, "signal", true);
  };
  return app->run(argc, argv);
}

}  // namespace run
