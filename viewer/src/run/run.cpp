#include "run/run.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "common/json.h"
#include "common/log.h"
#include "ending.h"
#include "host.h"
#include "launch_routing.h"
#include "link_opener.h"
#include "new_window.h"
#include "origin.h"
#include "shell/app.h"
#include "shell/file_log.h"
#include "run/loop_wait.h"
#include "shell/main_thread.h"
#include "windows/pages.h"

namespace run {

namespace {

constexpr const char* kIdentifier = "app.vellmar.kavro.viewer";
constexpr const char* kProductName = "vellmar kavro";
constexpr const char* kTitle = "vellmar kavro";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "vellmar-kavro-viewer/4.1.24 (keys)";
constexpr int kMinWidth = 780, kMinHeight = 540;
constexpr std::string_view kLog = "vellmar_kavro_viewer";
constexpr std::string_view kMacLog = "vellmar_kavro_viewer::mac";

class Viewer;

// Tests run without the service's web origins: with VELLMAR_VIEWER_TEST_PAGE naming an
// HTML file, a page of an accepted origin that fails to load shows that file at its own
// address instead.
const std::optional<std::string>& test_page() {
  static const std::optional<std::string> page = []() -> std::optional<std::string> {
    const char* path = std::getenv("VELLMAR_VIEWER_TEST_PAGE");
    if (!path || !*path) return std::nullopt;
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return page;
}

class ShellOps final : public windows::Ops {
 public:
  explicit ShellOps(Viewer& v) : v_(v) {}
  bool exists(std::string_view label) override;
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

// Fullscreen key capture: session windows in fullscreen take Super-Q, -W, -H and -M (the
// platform's Command shortcuts) for their page. Main thread only.
struct Capture {
  std::set<const shell::Window*> windows;
};

class Viewer final : public viewer::Host, public std::enable_shared_from_this<Viewer> {
 public:
  explicit Viewer(shell::App& app) : app(app), ops_(*this) {}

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
    c.user_agent = kUserAgent;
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
    std::lock_guard lock(labels_mu_);
    labels_.erase(label);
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
    w.on_load_failed = [](shell::Window& win, const std::string& uri) {
      if (!test_page() || !origin::allowed_origin(uri)) return false;
      win.load_alternate_html(*test_page(), uri);
      return true;
    };
    w.on_key = [self](shell::Window& win, const shell::Keystroke& k) {
      auto v = self.lock();
      return v && v->key(win, k);
    };
  }

  void close_requested(shell::Window& win) {
    std::weak_ptr<shell::Window> weak = app.window(win.label());
    std::weak_ptr<Viewer> self = weak_from_this();
    viewer::ClosingWindow closing{
        win.label(), [] {},
        [&win](std::string_view script) -> std::optional<common::Status<std::string>> {
          win.run_script(std::string(script) + ";\nreturn null;", "{}", [](auto) {});
          return common::Status<std::string>(common::ok);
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
    if (viewer::on_close_requested(ending_, closing)) {
      release(win);
      app.close_window(win);
    }
  }

  void capture(shell::Window& win) {
    auto url = common::url::parse(win.uri());
    if (!url || !windows::is_session_page(*url)) return;
    if (!capture_.windows.insert(&win).second) return;
    common::log::info(kMacLog, "capturing keys in fullscreen on {}", origin::redacted(*url));
  }

  void release(shell::Window& win) {
    if (capture_.windows.erase(&win) && capture_.windows.empty()) common::log::info(kMacLog, "released keys");
  }

  bool key(shell::Window& win, const shell::Keystroke& k) {
    if (!capture_.windows.count(&win)) return false;
    constexpr std::uint32_t kSuper = 8, kControl = 2;
    if ((k.modifiers & (kSuper | kControl)) != kSuper) return false;
    std::uint32_t c = k.keyval;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != 'q' && c != 'w' && c != 'h' && c != 'm') return false;
    std::string name = "Key";
    name += static_cast<char>(std::toupper(static_cast<int>(c)));
    win.run_script("window.__vellmarNativeKey?.('" + name + "', true);\nreturn null;", "{}", [](auto) {});
    return true;
  }

  ShellOps ops_;
  windows::Cascade cascade_;
  viewer::Ending ending_;
  Capture capture_;
  std::mutex labels_mu_;
  std::set<std::string> labels_;
};

bool ShellOps::exists(std::string_view label) { return v_.has(label); }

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
    return w ? std::optional<bool>(w->minimized()) : std::nullopt;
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

common::Status<std::string> setup(const std::shared_ptr<Viewer>& v, const shell::Launch& launch) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return common::err(std::string("error while running vellmar kavro: no home directory"));
  auto log = shell::FileLog::open({std::filesystem::path(home) / "Library" / "Logs" / kIdentifier, "vellmar-kavro-viewer"});
  if (!log) return common::err("error while running vellmar kavro: " + log.error());
  common::log::install(*log);
  common::log::set_max_level(common::log::Level::Info);
  auto r = viewer::setup(v, launch.argv, v->app.hold());
  if (!r) return common::err(std::move(r.error()));
  return common::ok;
}

}  // namespace

int run(int argc, char** argv) {
  shell::AppConfig config;
  config.id = kIdentifier;
  config.name = kProductName;
  config.scheme = "vellmar-kavro-viewer";
  config.stay_without_windows = false;
  // Lives as long as the process: detached workers may outlast the loop.
  auto* app = new shell::App(std::move(config));
  auto* holder = new std::shared_ptr<Viewer>(std::make_shared<Viewer>(*app));
  auto v = *holder;
  app->on_setup = [v](shell::App&, const shell::Launch& launch) { return setup(v, launch); };
  app->on_second_instance = [v](shell::App&, const shell::Launch& launch) {
    viewer::on_second_instance(v, launch.argv);
  };
  app->on_open = [v](shell::App&, const std::vector<std::string>& uris) { viewer::on_open_urls(v, links_payload(uris)); };
  app->on_window_destroyed = [v](shell::App&, const std::string& label) { v->destroyed(label); };
  return app->run(argc, argv);
}

}  // namespace run
