#include "run/run.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "ending.h"
#include "host.h"
#include "identity.h"
#include "launch_routing.h"
#include "link_opener.h"
#include "mac.h"
#include "menu_keys.h"
#include "new_window.h"
#include "origin.h"
#include "run/context.h"
#include "run/loop_wait.h"
#include "shell/app.h"
#include "shell/file_log.h"
#include "shell/main_thread.h"
#include "windows/pages.h"

// The placeholder page of viewer/dist, compiled in.
shell::AssetTable viewer_assets();

namespace run {

namespace {

constexpr const char* kTitle = "vellmar kavro";
constexpr int kMinWidth = 780, kMinHeight = 540;
constexpr shell::Position kButtons{17, 26};
constexpr std::string_view kLog = "vellmar_kavro_viewer";

const std::string& user_agent() {
  static const std::string ua = common::format(
      "{} {}{}", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)",
      common::format("{}/{}", identity::kProgram, identity::kVersion), " (keys)");
  return ua;
}

class Viewer;

// The times the viewer runs by. Tests set them through the environment, so that a wait of
// seconds is short or a short one long: a count of milliseconds, 1 to 600000; anything else
// leaves the time as it is.
struct Settings {
  std::chrono::milliseconds close_bound = viewer::kCloseBound;
  std::chrono::milliseconds key_bound = menu_keys::kAnswerBound;
  // A page that has not begun to show by then is given up as one that could not be reached.
  std::chrono::milliseconds load_limit{30000};
};

std::optional<std::chrono::milliseconds> setting_ms(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  std::uint32_t ms = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
  if (ec != std::errc() || *end != '\0' || ms < 1 || ms > 600000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

Settings settings_from_env() {
  Settings s;
  if (auto ms = setting_ms("VELLMAR_VIEWER_CLOSE_BOUND_MS")) s.close_bound = *ms;
  if (auto ms = setting_ms("VELLMAR_VIEWER_KEY_BOUND_MS")) s.key_bound = *ms;
  if (auto ms = setting_ms("VELLMAR_VIEWER_LOAD_LIMIT_MS")) s.load_limit = *ms;
  return s;
}

// Text for an HTML page of our own: markup characters become references.
std::string html_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// What a window shows in place of a page that could not be loaded: which host could not be
// reached and why, in the theme's colours, with a retry (a reload loads the failed address
// again). Its header, under the window buttons, moves the window as a page's title bar does:
// a press starts a move, a double press maximises or restores. The page stands at the failed
// address and may call what a page there may: the service's pages may move their window.
std::string unreachable_page(std::string_view host, std::string_view why, bool dark) {
  return common::format(R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>{}</title><style>
html {{ color-scheme: {}; background: {}; color: {}; font: 15px/1.5 system-ui, sans-serif; height: 100%; }}
body {{ margin: 0; height: 100%; display: flex; align-items: center; justify-content: center; }}
header {{ position: fixed; top: 0; left: 0; right: 0; height: 52px; border-bottom: 1px solid {};
          -webkit-user-select: none; cursor: default; }}
main {{ max-width: 32rem; padding: 2rem; }}
h1 {{ font-size: 20px; font-weight: 600; margin: 0 0 .5rem; }}
p {{ margin: 0 0 1.25rem; color: {}; overflow-wrap: anywhere; }}
button {{ font: inherit; padding: .4rem 1.1rem; border-radius: 6px; border: 1px solid {}; background: none; color: inherit; }}
</style></head><body><header id="bar"></header><main><h1>could not reach {}</h1><p>the page could not be loaded: {}</p>
<button id="retry" autofocus onclick="location.reload()">retry</button></main>
<script>
document.getElementById('bar').addEventListener('mousedown', (e) => {{
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellmar;
  if (e.button !== 0 || !bridge) return;
  const cmd = e.detail === 2 ? 'shell:window.internal_toggle_maximize' : 'shell:window.start_dragging';
  bridge.postMessage({{ cmd, args: {{}} }}).catch(() => {{}});
}});
</script></body></html>)HTML",
                        html_text(host), dark ? "dark" : "light", dark ? "#020b16" : "#f4f7fb",
                        dark ? "#f4f7fb" : "#020b16", dark ? "#3a4556" : "#c5ccd6", dark ? "#9aa4b2" : "#4a5565",
                        dark ? "#3a4556" : "#c5ccd6", html_text(host), html_text(why));
}

class ShellOps final : public windows::Ops {
 public:
  explicit ShellOps(Viewer& v) : v_(v) {}
  bool exists(std::string_view label) override;
  bool closing(std::string_view label) override;
  common::Result<common::url::Url, windows::Error> address(std::string_view label) override;
  windows::Status navigate(std::string_view label, const common::url::Url& url) override;
  common::Result<bool, windows::Error> minimized(std::string_view label) override;
  common::Result<double, windows::Error> scale_factor(std::string_view label) override;
  common::Result<windows::PhysicalPosition, windows::Error> outer_position(std::string_view label) override;
  windows::Status unminimize(std::string_view label) override;
  windows::Status show(std::string_view label) override;
  windows::Status focus(std::string_view label) override;
  windows::Status build(std::string_view label, const common::url::Url& url, double width, double height,
                        std::optional<windows::Point> position) override;

 private:
  Viewer& v_;
};

// The presentation options have no counterpart on an X desktop: a fullscreen window covers
// the panels by itself, and no client may forbid switching to other applications. The
// options are kept as set, so that a release puts back what the first capture found.
class DesktopPresentation final : public mac::Presentation {
 public:
  std::uint64_t options() override { return options_; }
  std::optional<std::string> set(std::uint64_t options) override {
    options_ = options;
    return std::nullopt;
  }

 private:
  std::uint64_t options_ = 0;
};

// F11, the full screen key of this desktop's programs; with no modifier held.
constexpr std::uint32_t kFullScreenKey = 0xffc8;
constexpr std::uint32_t kAnyModifier = 1 | 2 | 4 | 8;

mac::KeyEvent key_event(const shell::Keystroke& k) {
  // Super plays the platform's Command key.
  constexpr std::uint32_t kShift = 1, kControl = 2, kAlt = 4, kSuper = 8;
  mac::KeyEvent e{k.text, k.keycode, 0, k.repeat, k.latin};
  if (k.modifiers & kSuper) e.modifier_flags |= mac::kCommand;
  if (k.modifiers & kControl) e.modifier_flags |= mac::kControl;
  if (k.modifiers & kShift) e.modifier_flags |= mac::kShift;
  if (k.modifiers & kAlt) e.modifier_flags |= mac::kOption;
  return e;
}

class Viewer final : public viewer::Host, public std::enable_shared_from_this<Viewer> {
 public:
  Viewer(shell::App& app, const Settings& settings) : app(app), settings_(settings), ops_(*this) {}

  windows::Ops& ops() override { return ops_; }
  windows::Cascade& cascade() override { return cascade_; }
  common::Result<std::filesystem::path, std::string> data_dir() override {
    auto d = app.data_dir();
    if (!d) return common::err(std::string("no per-user data directory (no home directory)"));
    return *d;
  }
  std::optional<std::vector<std::string>> current_links() override { return app.opened_links(); }
  viewer::Hold hold() override { return app.hold(); }
  std::optional<std::string> start_link_opener(const std::string& link) override {
    return viewer::start_link_opener(link);
  }

  // The registry of labels, readable from any thread without a trip to the loop.
  bool has(std::string_view label) {
    std::lock_guard lock(labels_mu_);
    return labels_.count(std::string(label)) > 0;
  }

  // Whether the window's close handshake has begun; from any thread.
  bool closing(std::string_view label) const { return ending_.contains(label); }

  std::shared_ptr<shell::Window> window(std::string_view label) { return app.window(label); }

  windows::Status build(std::string_view label, const common::url::Url& url, double width, double height,
                        std::optional<windows::Point> position) {
    shell::WindowConfig c;
    c.label = std::string(label);
    c.title = kTitle;
    c.page = url.serialize();
    c.width = static_cast<int>(width);
    c.height = static_cast<int>(height);
    c.min_width = kMinWidth;
    c.min_height = kMinHeight;
    c.visible = true;
    // The title is not shown: the page runs up to the top edge under a transparent bar that
    // holds the window buttons.
    c.frame = shell::Frame::Overlay;
    c.buttons = kButtons;
    c.user_agent = user_agent();
    c.bridge = true;  // what a page may call is the permission table's answer
    c.load_limit = settings_.load_limit;
    c.loading_sign = true;
    if (position) c.position = shell::Position{static_cast<int>(position->x), static_cast<int>(position->y)};
    auto w = app.open_window(c);
    if (!w) return common::err(std::move(w.error()));
    {
      std::lock_guard lock(labels_mu_);
      labels_.insert(c.label);
    }
    hook(**w);
    return common::ok;
  }

  void destroyed(const std::string& label) {
    ending_.destroyed(label);
    reached_.erase(label);
    auto left = unanswered_.forget(label);
    bool last = false;
    {
      std::lock_guard lock(labels_mu_);
      labels_.erase(label);
      last = labels_.empty();
    }
    // A quit asked of a page that went without answering it (stuck, as in its close handshake)
    // stands without the window.
    if (!quitting_ && std::find(left.begin(), left.end(), menu_keys::Command::Quit) != left.end()) {
      common::log::info(kLog, "the page of {} went without answering a menu key: quit goes ahead", label);
      return quit();
    }
    if (last && quitting_) app.exit(0);
  }

  shell::App& app;

 private:
  void hook(shell::Window& w) {
    std::weak_ptr<Viewer> self = weak_from_this();
    w.allow_navigation = [](shell::Window&, const std::string& uri) {
      auto url = common::url::parse(uri);
      return url && windows::navigation_allowed(*url);
    };
    w.on_new_window = [self](shell::Window&, const std::string& uri) {
      auto v = self.lock();
      auto url = common::url::parse(uri);
      if (v && url) windows::new_window_requested(v, std::move(*url));
    };
    w.on_close_requested = [self](shell::Window& win) {
      if (auto v = self.lock()) v->close_requested(win);
    };
    w.on_fullscreen = [self](shell::Window& win, bool on) {
      auto v = self.lock();
      if (!v) return;
      if (on) v->capture(win);
      else v->release(win);
    };
    w.on_load_failed = [self](shell::Window& win, const std::string& uri, const std::string& why) {
      auto v = self.lock();
      auto url = common::url::parse(uri);
      if (!v || !url) return false;
      common::log::warn(kLog, "could not load {} in {}: {}", origin::redacted(*url), win.label(),
                        common::escape_control(why));
      win.load_alternate_html(unreachable_page(url->host.value_or(""), why, v->app.draws_dark()), uri);
      return true;
    };
    // Nothing on this desktop minimises windows, so the shell hid it: a window hidden so is as
    // a minimised one, brought back when it is raised (opened again).
    w.on_hidden_for_minimize = [](shell::Window& win) {
      common::log::info(kLog, "this desktop cannot minimise {}, so it is hidden until it is opened again", win.label());
    };
    w.on_key = [self](shell::Window& win, const shell::Keystroke& k) {
      auto v = self.lock();
      return v && v->key(win, k);
    };
    w.on_key_unclaimed = [self](shell::Window& win, const shell::Keystroke& k) {
      auto v = self.lock();
      return v && v->menu_key(win, k);
    };
  }

  // The application menu's keys, where the page left them: a captured fullscreen window's
  // shortcuts are its page's, as they are with the menu on the platform that has one.
  std::optional<menu_keys::Command> menu_command(shell::Window& win, const shell::Keystroke& k) {
    auto command = menu_keys::command(key_event(k));
    if (!command || capture_.captures(&win)) return std::nullopt;
    return command;
  }

  bool menu_key(shell::Window& win, const shell::Keystroke& k) {
    // Acted on at its bound, while the page held it.
    if (unanswered_.given_back({win.label(), k.press})) return true;
    auto command = menu_command(win, k);
    if (!command) return false;
    menu(win, *command);
    return true;
  }

  // A menu key as the page gets it: watched until the page gives it back or shows it kept it.
  void watch_menu_key(shell::Window& win, const shell::Keystroke& k) {
    auto command = menu_command(win, k);
    if (!command) return;
    menu_keys::Press press{win.label(), k.press};
    unanswered_.watch(press, *command);
    std::weak_ptr<shell::Window> weak = app.window(win.label());
    std::weak_ptr<Viewer> self = weak_from_this();
    // Asked once the press has gone to the page: the page answers it after the key.
    shell::post_to_main([weak, self, press] {
      if (auto w = weak.lock())
        w->run_script("return null;", "{}", [self, press](common::Result<std::string, std::string> r) {
          auto v = self.lock();
          if (v && r) v->unanswered_.page_answered(press);
        });
    });
    viewer::start_worker([weak, self, press, bound = settings_.key_bound] {
      std::this_thread::sleep_for(bound);
      shell::post_to_main([weak, self, press, bound] {
        auto w = weak.lock();
        auto v = self.lock();
        if (!w || !v) return;
        auto command = v->unanswered_.bound_passed(press);
        if (!command) return;
        common::log::info(kLog, "the page of {} has not answered a menu key in {} ms: {} goes ahead", w->label(),
                          bound.count(), menu_keys::name(*command));
        v->menu(*w, *command);
      });
    });
  }

  void menu(shell::Window& win, menu_keys::Command command) {
    switch (command) {
      case menu_keys::Command::CloseWindow:
        close_requested(win);
        break;
      case menu_keys::Command::Minimize:
        win.minimize();
        break;
      case menu_keys::Command::Quit:
        quit();
        break;
    }
  }

  // Every window goes through its close handshake; the program ends once the last is gone,
  // also while a worker would hold it for a window on its way.
  void quit() {
    common::log::info(kLog, "quitting");
    quitting_ = true;
    std::vector<std::string> labels;
    {
      std::lock_guard lock(labels_mu_);
      labels.assign(labels_.begin(), labels_.end());
    }
    if (labels.empty()) return app.exit(0);
    for (const auto& label : labels) {
      auto w = app.window(label);
      // One in its handshake already goes when that is over.
      if (w && !ending_.contains(label)) close_requested(*w);
    }
  }

  void close_requested(shell::Window& win) {
    std::weak_ptr<shell::Window> weak = app.window(win.label());
    std::weak_ptr<Viewer> self = weak_from_this();
    viewer::ClosingWindow closing{
        win.label(), [] {},
        [&win, self](std::string_view script, viewer::ClosingWindow::Evaluated done) {
          // Answered just before the event: the page was free to take it up.
          win.run_script("return null;", "{}", [self, label = win.label()](common::Result<std::string, std::string> r) {
            auto v = self.lock();
            if (v && r && v->ending_.contains(label)) v->reached_.insert(label);
          });
          win.run_script(std::string(script) + ";\nreturn null;", "{}",
                         [done = std::move(done)](common::Result<std::string, std::string> r) {
                           // The page had the event when only its answer went with the
                           // window (closed again, or past its bound, before the page was done).
                           if (r || r.error() == shell::kScriptWindowGone) return done(common::ok);
                           done(common::err(std::move(r.error())));
                         });
        },
        [weak, self]() -> common::Status<std::string> {
          // That very window, never whichever window holds its label by then.
          bool posted = shell::post_to_main([weak, self] {
            auto w = weak.lock();
            auto v = self.lock();
            if (w && v) v->close_requested(*w);
          });
          if (!posted) return common::err(std::string("the event loop has ended"));
          return common::ok;
        }};
    switch (viewer::on_close_requested(ending_, closing, viewer::kCloseGrace, settings_.close_bound)) {
      case viewer::CloseRequest::Held:
        return;
      case viewer::CloseRequest::ThroughStuck:
        if (reached_.count(win.label()))
          common::log::info(kLog, "{} goes while its page is still inside the close event: its page's process ends",
                            win.label());
        else
          common::log::info(kLog, "{} goes before its page ran the close event: its page's process ends", win.label());
        win.end_web_process();
        break;
      case viewer::CloseRequest::Through:
        break;
    }
    release(win);
    app.close_window(win);
  }

  void capture(shell::Window& win) {
    std::shared_ptr<shell::Window> held = app.window(win.label());
    if (held.get() != &win) return;
    mac::Target t;
    t.window = &win;
    t.keep = held;
    t.address = win.uri();
    t.evaluate = [held](const std::string& script) { held->run_script(script + ";\nreturn null;", "{}", [](auto) {}); };
    capture_.capture(std::move(t));
  }

  void release(shell::Window& win) { capture_.release(&win); }

  // The window that takes a key event is the one with the keyboard. The full screen key is the
  // window's before its page's, so that a page that takes every key still lets it leave.
  bool key(shell::Window& win, const shell::Keystroke& k) {
    if (k.keyval == kFullScreenKey && (k.modifiers & kAnyModifier) == 0) {
      if (!k.repeat) win.set_fullscreen(!win.fullscreen());
      return true;
    }
    if (capture_.key_down(&win, key_event(k))) return true;
    watch_menu_key(win, k);
    return false;
  }

  const Settings settings_;
  ShellOps ops_;
  windows::Cascade cascade_;
  viewer::Ending ending_;
  menu_keys::Unanswered unanswered_;
  // The windows in their handshake whose page took up the close event (it answered what was
  // sent just before it): one stuck then is stuck in the event.
  std::set<std::string, std::less<>> reached_;
  DesktopPresentation presentation_;
  mac::Capture capture_{presentation_};
  std::mutex labels_mu_;
  std::set<std::string> labels_;
  bool quitting_ = false;  // event loop only
};

bool ShellOps::exists(std::string_view label) { return v_.has(label); }
bool ShellOps::closing(std::string_view label) { return v_.closing(label); }

common::Result<common::url::Url, windows::Error> ShellOps::address(std::string_view label) {
  std::string l(label);
  auto uri = on_loop([this, l]() -> std::optional<std::string> {
    auto w = v_.window(l);
    if (!w) return std::nullopt;
    return w->uri();
  });
  if (!uri) return common::err(std::move(uri.error()));
  if (!*uri) return common::err("no window " + l);
  auto url = common::url::parse(**uri);
  if (!url) return common::err(std::string("the page address of ") + l + " does not parse");
  return std::move(*url);
}

windows::Status ShellOps::navigate(std::string_view label, const common::url::Url& url) {
  return post([this, l = std::string(label), u = url.serialize()] {
    if (auto w = v_.window(l)) w->load(u);
  });
}

common::Result<bool, windows::Error> ShellOps::minimized(std::string_view label) {
  auto r = on_loop([this, l = std::string(label)]() -> std::optional<bool> {
    auto w = v_.window(l);
    // Hidden where nothing could minimise it: the same to the cascade, which places no window
    // from where nobody sees one.
    return w ? std::optional<bool>(w->minimized() || !w->visible()) : std::nullopt;
  });
  if (!r) return common::err(std::move(r.error()));
  if (!*r) return common::err(std::string("the window is gone"));
  return **r;
}

common::Result<double, windows::Error> ShellOps::scale_factor(std::string_view label) {
  auto r = on_loop([this, l = std::string(label)]() -> std::optional<double> {
    auto w = v_.window(l);
    return w ? std::optional<double>(w->scale_factor()) : std::nullopt;
  });
  if (!r) return common::err(std::move(r.error()));
  if (!*r) return common::err(std::string("the window is gone"));
  return **r;
}

common::Result<windows::PhysicalPosition, windows::Error> ShellOps::outer_position(std::string_view label) {
  auto r = on_loop([this, l = std::string(label)]() -> std::optional<shell::Position> {
    auto w = v_.window(l);
    return w ? std::optional<shell::Position>(w->outer_position()) : std::nullopt;
  });
  if (!r) return common::err(std::move(r.error()));
  if (!*r) return common::err(std::string("the window is gone"));
  return windows::PhysicalPosition{(*r)->x, (*r)->y};
}

windows::Status ShellOps::unminimize(std::string_view label) {
  return post([this, l = std::string(label)] {
    if (auto w = v_.window(l)) w->unminimize();
  });
}

windows::Status ShellOps::show(std::string_view label) {
  return post([this, l = std::string(label)] {
    if (auto w = v_.window(l)) w->show();
  });
}

windows::Status ShellOps::focus(std::string_view label) {
  return post([this, l = std::string(label)] {
    auto w = v_.window(l);
    if (w && w->visible() && !w->minimized()) w->show();
  });
}

windows::Status ShellOps::build(std::string_view label, const common::url::Url& url, double width, double height,
                                std::optional<windows::Point> position) {
  auto r = on_loop([&] { return v_.build(label, url, width, height, position); });
  if (!r) return common::err(std::move(r.error()));
  return std::move(*r);
}

std::string links_payload(const std::vector<std::string>& uris) {
  common::json::Value list = common::json::Value::array();
  for (const auto& u : uris) list.push(common::json::Value(u));
  return common::json::write(list);
}

// The file log: "vellmar-kavro-viewer.log" in the application's log folder under the user's
// data home (where the desktop app keeps its own), info and above, level before target in
// each line.
common::Status<std::string> open_log(const shell::App& app) {
  if (!app.data_dir()) return common::err(std::string("no home directory"));
  shell::FileLogSettings s{app.log_dir(), identity::kProgram};
  s.level_first = true;
  auto log = shell::FileLog::open(std::move(s));
  if (!log) return common::err(std::move(log.error()));
  common::log::install(*log);
  common::log::set_max_level(common::log::Level::Info);
  return common::ok;
}

common::Status<std::string> setup(const std::shared_ptr<Viewer>& v, const shell::Launch& launch) {
  // Nothing of the fullscreen capture is installed here: the window hooks carry it.
  auto r = viewer::setup(v, launch.argv, v->app.hold());
  if (!r) return common::err(std::move(r.error()));
  return common::ok;
}

}  // namespace

int run(int argc, char** argv) {
  Context context;
  switch (run_on_thread("vellmar-context", kContextStack, [&] { context = inner(viewer_assets()); })) {
    case ThreadOutcome::Done:
      break;
    case ThreadOutcome::NotStarted:
      std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
      return 1;
    case ThreadOutcome::Failed:
      std::fprintf(stderr, "%s: the generated application context failed during its creation\n", argv[0]);
      return 101;
  }
  // Lives as long as the process: detached workers may outlast the loop.
  auto* app = new shell::App(std::move(context.config));
  auto* holder = new std::shared_ptr<Viewer>(std::make_shared<Viewer>(*app, settings_from_env()));
  auto v = *holder;
  app->on_init = [](shell::App& a) { return open_log(a); };
  app->on_setup = [v](shell::App&, const shell::Launch& launch) { return setup(v, launch); };
  app->on_second_instance = [v](shell::App&, const shell::Launch& launch) {
    viewer::on_second_instance(v, launch.argv);
  };
  app->on_open = [v](shell::App&, const std::vector<std::string>& uris) { viewer::on_open_urls(v, links_payload(uris)); };
  app->on_window_destroyed = [v](shell::App&, const std::string& label) { v->destroyed(label); };
  return app->run(argc, argv);
}

}  // namespace run
