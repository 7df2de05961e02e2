#include "run/tray.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <thread>

#include "agent_cli/agent_cli.h"
#include "applog/applog.h"
#include "common/text.h"
#include "config/config.h"
#include "process_ctl/process_ctl.h"
#include "service_ctl/service_ctl.h"
#include "shell/main_thread.h"
#include "shell/tray.h"
#include "startup_link/startup_link.h"
#include "tray/hostname.h"
#include "tray/monitor.h"
#include "tray/position.h"
#include "tray/restart.h"
#include "tray/status.h"
#include "viewer_launch/viewer_launch.h"

namespace run {

using namespace std::chrono_literals;
using common::format;

namespace {

constexpr int kIconSize = 36;
// The longest an exit waits for a pairing cancel under way to be answered.
constexpr common::clock::Duration kExitWaitsForCancels = 2s;

// The three icons: an eye (a disc with a small hole up and left of its centre), the same
// disc hollow, and the eye in red; each inside a faint outline.
shell::TrayImage icon(tray::Tone tone) {
  shell::TrayImage img{kIconSize, std::vector<unsigned char>(kIconSize * kIconSize * 4, 0)};
  const double c = kIconSize / 2.0;
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x) {
      double dx = x + 0.5 - c, dy = y + 0.5 - c;
      double r = std::sqrt(dx * dx + dy * dy);
      double hx = x + 0.5 - (c - 5), hy = y + 0.5 - (c - 5);
      bool hole = std::sqrt(hx * hx + hy * hy) < 4;
      unsigned char* p = &img.rgba[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      bool disc = r < 14 && (tone == tray::Tone::Pending ? r > 9 : !hole);
      if (disc) {
        bool red = tone == tray::Tone::Alert;
        p[0] = red ? 255 : 0, p[1] = red ? 59 : 0, p[2] = red ? 48 : 0, p[3] = 255;
      } else if (r >= 16 && r < 17) {
        p[0] = p[1] = p[2] = 0, p[3] = 60;
      }
    }
  return img;
}

bool restart_offered(const tray::TrayView& view) { return view.status.service != tray::kNotInstalledLine; }

std::vector<shell::TrayItem> menu_items(Desktop& d, const tray::TrayView& view) {
  std::vector<shell::TrayItem> items = {
      {"version", format("vellmar v{}", tray::agent_version(d.root / "runtime")), false},
      {"hostname", format("hostname: {}", tray::hostname()), false},
      {"service", view.status.service, false},
      {"status", view.status.status, false},
  };
  if (view.status.health) items.push_back({"health", *view.status.health, false});
  if (view.viewing) items.push_back({"kavro", view.viewing->line, false});
  items.push_back({});
  items.push_back({"open_kavro", "kavro", viewer_launch::viewer_installed()});
  items.push_back({"open", "open vellmar"});
  // A service that is not installed has nothing to restart: the service line above says so.
  items.push_back({"restart", "restart service", restart_offered(view)});
  items.push_back({"start_on_login", "start on login", true, true, view.start_on_login});
  items.push_back({"exit", "exit"});
  return items;
}

void notify(Desktop& d, std::string_view title, const std::string& body) {
  if (auto r = d.host->notify(title, body); !r) applog::warn(format("could not show the tray notification: {}", r.error()));
}

// A failure of an action chosen from the icon's menu. Where no notification can be shown (no
// notification server), the window shows it instead: unseen, the person would take the
// action for done.
void tell_failure(Desktop& d, std::string_view title, const std::string& body) {
  auto shown = d.host->notify(title, body);
  if (shown) return;
  applog::warn(format("could not show the tray notification: {}; the window shows it", shown.error()));
  shell::post_to_main([&d] { show_main_window(d); });
  auto event = common::json::Value::object().set("title", std::string(title)).set("description", body);
  if (auto sent = d.host->emit(kTrayFailureEvent, event); !sent)
    applog::warn(format("could not show the tray action's failure in the window: {}", sent.error()));
}

// Whether the window's page kept dying and the panel stands in its place.
bool page_given_up(Desktop& d) {
  try {
    return shell::run_on_main([&d] {
             auto w = d.app->window(config::MainWindow::kLabel);
             return w && w->page_given_up();
           }).get();
  } catch (const std::exception&) {
    return false;
  }
}

// With no page to ask, the window asks in words of its own what the program keeps for the
// page: a page loaded again comes back with it, an exit throws it away.
void ask_without_page(Desktop& d, const std::string& what) {
  applog::info("exit asked while the window's page could not be loaded again and vellmar keeps what was written on it: the window asks first");
  shell::post_to_main([&d, what] {
    show_main_window(d);
    auto w = d.app->window(config::MainWindow::kLabel);
    if (!w) return;
    w->ask({"exit vellmar?",
            format("Exiting throws away what vellmar keeps for its page only while it runs: {}. Reload loads the page "
                   "again with it.",
                   what),
            "exit anyway", "cancel"},
           [&d](bool go) {
             if (go) exit_as_from_menu(d, "exit", true);
             else applog::info("exit called off in the window");
           });
  });
}

void handle_menu_event(Desktop& d, const std::string& id) {
  if (id == "open") {
    shell::post_to_main([&d] { show_main_window(d); });
  } else if (id == "exit" || id == "exit-confirmed") {
    // What the person wrote and did not save or send lives only as long as the program: the
    // window comes up and asks first. Only the answer to that question lets the exit go on
    // ("exit-confirmed"); an exit chosen again while it stands brings it up again. Where the
    // page could not be loaded again, a draft it alone held went with it: what the program
    // keeps is what is left to lose.
    const bool holds = id == "exit" && d.kept->holds_drafts();
    const bool no_page = holds && page_given_up(d);
    if (no_page) {
      if (std::string what = d.kept->draft_words(); !what.empty()) return ask_without_page(d, what);
    } else if (holds) {
      if (d.exit_asked.exchange(true))
        applog::info("exit chosen again while the window asks about unsaved words: the question is shown again");
      else
        applog::info("exit asked while the window keeps unsaved words: the window asks first");
      shell::post_to_main([&d] { show_main_window(d); });
      if (auto sent = d.host->emit(kExitAskedEvent, common::json::Value()); !sent) {
        d.exit_asked.store(false);
        applog::warn(format("could not ask the window before the exit: {}", sent.error()));
      }
      return;
    }
    d.exit_asked.store(false);
    shell::post_to_main([&d] { hide_main_window(d); });
    // A service that is not installed leaves nothing to stop: no failure to report.
    if (std::string why = service_ctl::not_ours("stop"); why == service_ctl::kNotInstalled)
      applog::info(format("{}: nothing to stop on exit", why));
    else
      applog::error(format("could not stop the service on exit: {}", why));
    // What the exit waits for: a pairing's cancel under way, which the service would not hear
    // if the program went first; at most as long as the pause that once stood here, and no
    // longer than it takes.
    if (d.runs && !agent_cli::settle_cancels(*d.runs, kExitWaitsForCancels))
      applog::warn(format("a pairing's cancel had no answer from the vellmar service within {} s: the program exits "
                          "without it",
                          std::chrono::duration_cast<std::chrono::seconds>(kExitWaitsForCancels).count()));
    // A kill or restart asked in the window is marked for the service before its first signal:
    // cut off halfway, the record would speak of a stop that never came. Each is waited for as
    // long as its grace and its wait after the kill signal, and its end is said here, since
    // the page that asked goes with the exit.
    for (const auto& line : process_ctl::settle_terminations()) applog::info(line);
    d.app->exit(0);
  } else if (id == "restart") {
    auto r = service_ctl::restart();
    if (r)
      applog::info(format("service restart issued ({})", r->method));
    else if (r.error().under_way)
      applog::info("service restart not asked again: one asked earlier is under way");
    else
      applog::error(format("could not restart the service: {}", r.error().text));
    tray::RestartNotice notice = tray::restart_notice(r);
    if (notice.failure)
      tell_failure(d, notice.title, notice.body);
    else
      notify(d, notice.title, notice.body);
  } else if (id == "open_kavro") {
    if (auto r = viewer_launch::open_picker(); !r) applog::warn(format("could not open vellmar kavro: {}", r.error()));
  } else if (id == "start_on_login") {
    std::optional<std::string> failure;
    if (startup_link::is_enabled()) {
      if (auto r = startup_link::disable(); !r) failure = r.error();
    } else if (auto r = startup_link::enable(); r) {
      applog::info(format("wrote {}", r->string()));
    } else {
      failure = r.error();
    }
    if (failure) {
      applog::error(format("could not change the start-on-login shortcut: {}", *failure));
      tell_failure(d, "vellmar — start on login", *failure);
    }
    bool now = startup_link::is_enabled();
    shell::post_to_main([&d, now] {
      if (d.tray) d.tray->set_checked("start_on_login", now);
    });
    d.tray_refresh->store(true);
  } else {
    applog::debug(format("unhandled tray menu id: {}", id));
  }
}

void spawn_action(Desktop& d, const std::string& name, std::string id) {
  try {
    std::thread([&d, name, id = std::move(id)] {
      pthread_setname_np(pthread_self(), ("vellmar-tray-" + name).substr(0, 15).c_str());
      try {
        handle_menu_event(d, id);
      } catch (const std::exception& e) {
        applog::error(format("the {} tray action failed: {}", name, e.what()));
      }
    }).detach();
  } catch (const std::system_error& e) {
    applog::error(format("could not run the {} tray action: {}", name, e.what()));
  }
}

// A manager that cannot be asked counts as a stopped service.
tray::Service service_state(const std::filesystem::path& root) {
  auto s = service_ctl::status(root, std::chrono::system_clock::now());
  if (!s) return tray::Service::Stopped;
  if (!s->installed) return tray::Service::NotInstalled;
  return s->running ? tray::Service::Running : tray::Service::Stopped;
}

tray::Status seed_status(const std::filesystem::path& root) {
  auto promise = std::make_shared<std::promise<tray::Status>>();
  auto answer = promise->get_future();
  try {
    std::thread([root, promise] {
      pthread_setname_np(pthread_self(), "vellmar-tray-see");
      try {
        promise->set_value(tray::determine_status(tray::read_status_doc(root, std::chrono::system_clock::now()),
                                                  service_state(root)));
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    applog::warn(format("could not spawn the tray seed read: {}", e.what()));
    return tray::checking_status();
  }
  if (answer.wait_for(500ms) != std::future_status::ready) {
    applog::warn(format("the tray seed read did not answer in {} ms; building the tray from a placeholder", 500));
    return tray::checking_status();
  }
  try {
    return answer.get();
  } catch (...) {
    return tray::checking_status();
  }
}

std::optional<std::chrono::seconds> marker_age(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  auto now = std::chrono::system_clock::now();
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  if (mtime > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - mtime);
}

// Runs a tray call on the loop and waits for its answer.
common::Status<std::string> on_tray(Desktop& d, std::function<common::Status<std::string>(shell::Tray&)> fn) {
  try {
    return shell::run_on_main([&d, fn]() -> common::Status<std::string> {
             if (!d.tray) return common::err(std::string("no tray icon to paint"));
             return fn(*d.tray);
           }).get();
  } catch (const std::exception&) {
    return common::err(std::string("no tray icon to paint"));
  }
}

}  // namespace

void exit_as_from_menu(Desktop& d, const std::string& from, bool confirmed) {
  spawn_action(d, from, confirmed ? "exit-confirmed" : "exit");
}

common::Status<std::string> tray_init(Desktop& d) {
  tray::Status status = seed_status(d.root);
  bool login = startup_link::is_enabled();
  tray::seed_position(config::kIdentifier, d.layout.get());
  tray::TrayView first{status, std::nullopt, login};

  std::vector<shell::TrayImage> icons = {icon(tray::Tone::Ok), icon(tray::Tone::Pending), icon(tray::Tone::Alert)};
  auto made = shell::Tray::create(*d.app, "vellmar", icons);
  if (!made) return common::err(made.error());
  d.tray = std::move(made).value();
  d.tray->set_menu(menu_items(d, first));
  (void)d.tray->set_icon(static_cast<std::size_t>(status.tone));
  (void)d.tray->set_tooltip(tray::tooltip(d.root / "runtime", first));
  d.tray->on_choice = [&d](const std::string& id) { spawn_action(d, "menu", id); };

  tray::MonitorIo io;
  std::filesystem::path root = d.root;
  io.service = [root] { return service_state(root); };
  io.read_doc = [root] { return tray::read_status_doc(root, std::chrono::system_clock::now()); };
  io.start_on_login = [] { return startup_link::is_enabled(); };
  io.update_marker_age = [root] { return marker_age(root / "logs" / "update_in_progress.json"); };
  io.tooltip = [root](const tray::TrayView& v) { return tray::tooltip(root / "runtime", v); };
  // Whether the menu offers the restart now: touched on the main loop only.
  auto restart_shown = std::make_shared<bool>(restart_offered(first));
  io.show_view = [&d, restart_shown](const tray::TrayView& v) {
    shell::post_to_main([&d, v, restart_shown] {
      if (!d.tray) return;
      if (d.tray->has_item("health") != v.status.health.has_value() ||
          d.tray->has_item("kavro") != v.viewing.has_value() || *restart_shown != restart_offered(v)) {
        *restart_shown = restart_offered(v);
        d.tray->set_menu(menu_items(d, v));
        return;
      }
      d.tray->set_label("service", v.status.service);
      d.tray->set_label("status", v.status.status);
      if (v.status.health) d.tray->set_label("health", *v.status.health);
      if (v.viewing) d.tray->set_label("kavro", v.viewing->line);
      d.tray->set_checked("start_on_login", v.start_on_login);
    });
  };
  io.write_icon = [&d](int index) {
    return on_tray(d, [index](shell::Tray& t) { return t.set_icon(static_cast<std::size_t>(index)); });
  };
  io.write_tooltip = [&d](const std::string& text) {
    return on_tray(d, [text](shell::Tray& t) { return t.set_tooltip(text); });
  };
  io.notify = [&d](std::string_view title, const std::string& body) { notify(d, title, body); };
  tray::run_monitor(std::move(io), d.tray_stop, d.tray_refresh);
  return common::ok;
}

}  // namespace run
