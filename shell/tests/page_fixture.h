// What the shell's real-window tests share: a home of their own under /tmp with the XDG
// folders and toolkit settings a test window needs, the one-page asset set, and a page that
// runs scripts in a window and waits for their answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "shell/app.h"
#include "shell/main_thread.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace shell_test {

using namespace std::chrono_literals;

// Brotli of "<p>hi</p>" (one stored meta-block).
inline const char kIndex[] = "\x0b\x04\x80\x3c\x70\x3e\x68\x69\x3c\x2f\x70\x3e\x03";
inline const shell::Asset kAssets[] = {{"/index.html", {kIndex, sizeof kIndex - 1}}};

// The page's way to call the application; a test's own prelude adds to it.
inline constexpr std::string_view kInvoke = R"JS(
const invoke = (cmd, a) => window.webkit.messageHandlers.vellmar.postMessage({ cmd, args: a })
  .then((ok) => ({ ok }), (error) => ({ error }));
)JS";

inline std::string json_string(std::string_view s) {
  std::string out;
  common::json::write_string(out, s);
  return out;
}

// A call's answer as the page gets it: the error value, or the result.
// Asks `done` every 50 ms until it holds, for as long as a loaded machine may need (60 s);
// whether it held.
inline bool polled(const std::function<bool()>& done, std::chrono::seconds within = 60s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A text of `size` bytes made of `n` in base 36 and a colon, over and over: the page makes the
// same with kBigText's bigText, so that it checks each large answer itself.
inline std::string big_text(std::uint64_t n, std::size_t size) {
  std::string unit;
  for (std::uint64_t v = n;; v /= 36) {
    unit.insert(unit.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    if (v < 36) break;
  }
  unit += ':';
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}
inline constexpr std::string_view kBigText = R"JS(
const bigText = (n, size) => {
  const unit = n.toString(36) + ':';
  return unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
};
const intact = (r, n, size) => r.ok === bigText(n, size);
)JS";

inline std::string error_of(std::string_view text) { return R"({"error":)" + json_string(text) + "}"; }
inline std::string ok_of(std::string_view json) { return R"({"ok":)" + std::string(json) + "}"; }

// Writes a side × side PNG of opaque pixels (a gradient) to `path`; false when it could not.
inline bool write_png(const std::filesystem::path& path, int side) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  if (!p) return false;
  int stride = gdk_pixbuf_get_rowstride(p);
  guchar* px = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      guchar* at = px + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3;
      at[0] = static_cast<guchar>(x);
      at[1] = static_cast<guchar>(y);
      at[2] = static_cast<guchar>(x ^ y);
    }
  bool saved = gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  return saved;
}

// A fresh folder (`stem` names it) with home, data, config, cache and runtime folders, made
// this process's XDG places, plus the toolkit settings for a software-drawn X11 window with
// no accessibility bus. Removed with everything in it at the end.
class TestHome {
 public:
  explicit TestHome(const std::string& stem) {
    std::string tmpl = "/tmp/" + stem + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temp folder");
    dir_ = std::filesystem::canonical(tmpl);
    for (const char* d : {"home", "data", "config", "cache", "runtime"}) std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  }
  ~TestHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// An application of one 400×300 window "main" with the bridge on, the one-page assets, and
// the given built-in commands and file-system reach.
inline shell::AppConfig one_page_config(const std::string& id, const std::string& title, const std::string& version,
                                        std::vector<std::string> commands, std::vector<std::string> allow) {
  shell::AppConfig c;
  c.id = id;
  c.name = title + "test";
  c.version = version;
  c.assets = kAssets;
  shell::WindowConfig w;
  w.label = "main";
  w.title = title;
  w.width = 400;
  w.height = 300;
  w.bridge = true;
  c.windows.push_back(w);
  c.permissions.windows = {"main"};
  c.permissions.commands = std::move(commands);
  c.permissions.fs_scope.allow = std::move(allow);
  return c;
}

// Runs the application on this thread, its main window shown, with `drive` on a thread of
// its own from the setup step on (`drive` ends the application); the exit code.
inline int run_driven(shell::App& app, const std::string& name, std::function<void()> drive) {
  std::thread driver;
  app.on_setup = [&](shell::App& a, const shell::Launch&) -> common::Result<common::Ok, std::string> {
    a.window("main")->show();
    driver = std::thread(std::move(drive));
    return common::ok;
  };
  std::string arg0 = name;
  char* argv[] = {arg0.data(), nullptr};
  int code = app.run(1, argv);
  if (driver.joinable()) driver.join();
  return code;
}

// A window's page: runs `prelude` and a script body with its arguments, and waits up to
// `wait` for the answer ("timeout" when none came).
struct Page {
  shell::App& app;
  std::string label;
  std::string prelude = std::string(kInvoke);
  std::chrono::seconds wait = 60s;  // the general minute: a loaded machine's answers come late

  std::string script(const std::string& body, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    shell::post_to_main([this, body, args, promise] {
      app.window(label)->run_script(prelude + body, args, [promise](auto r) {
        promise->set_value(r ? *r : "script error: " + r.error());
      });
    });
    if (fut.wait_for(wait) != std::future_status::ready) return "timeout";
    return fut.get();
  }
  // A built-in command's answer as the page got it: {"ok":…} or {"error":…}.
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    return script("return await invoke(args.cmd, args.a);", R"({"cmd":"shell:)" + cmd + R"(","a":)" + args + "}");
  }
  // The page's answer to `cmd` that is a number (a resource id) or a list that starts with
  // one; 0 when it is something else.
  unsigned rid(const std::string& cmd, const std::string& args) {
    auto v = common::json::parse(call(cmd, args));
    const auto* ok = v ? v->get("ok") : nullptr;
    if (ok && ok->is_array() && !ok->as_array().empty()) ok = &ok->as_array().front();
    return ok && ok->as_u64() ? static_cast<unsigned>(*ok->as_u64()) : 0;
  }
  bool wait_loaded() {
    return polled([&] { return script("return location.protocol + document.readyState;") == R"("vellmar:complete")"; });
  }
};

}  // namespace shell_test
