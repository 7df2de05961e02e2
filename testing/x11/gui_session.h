// The surroundings of one run of a GTK/WebKit program under test: a private X server, a
// private session bus, a temporary home with its XDG folders and a data root, a folder of
// fake tools first on the search path, the environment that keeps GTK and WebKit quiet and
// software-drawn, and optionally a window manager (openbox). Everything is undone on
// destruction (environment variables the session set are put back as they were).
//
//   vellmar::testing::x11::GuiSession s({.width = 800, .height = 600});
//   s.tool("open", "#!/bin/sh\necho \"$*\" >> \"$VELLMAR_FAKE_LOG\"\n");
//   ... start the program: DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_*, VELLMAR_DATA_ROOT
//   and PATH name the session's own.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/child/child.h"
#include "testing/dbus/session_bus.h"
#include "testing/x11/xvfb.h"

namespace vellmar::testing::x11 {

struct GuiSessionOptions {
  uint32_t width = 800;
  uint32_t height = 600;
  bool window_manager = false;  // openbox, waited for until it manages the screen
};

class GuiSession {
 public:
  explicit GuiSession(GuiSessionOptions o = {}) : x_(o.width, o.height) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellmar-gui-XXXXXX").native();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder for the session");
    dir_ = tmpl;
    for (const char* d : {"home", "data", "config", "cache", "runtime", "root", "bin"})
      std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    set("DISPLAY", x_.display());
    set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    set("HOME", (dir_ / "home").native());
    set("XDG_DATA_HOME", (dir_ / "data").native());
    set("XDG_CONFIG_HOME", (dir_ / "config").native());
    set("XDG_CACHE_HOME", (dir_ / "cache").native());
    set("XDG_RUNTIME_DIR", (dir_ / "runtime").native());
    set("VELLMAR_DATA_ROOT", (dir_ / "root").native());
    set("NO_AT_BRIDGE", "1");
    set("GDK_BACKEND", "x11");
    set("GTK_A11Y", "none");
    set("LIBGL_ALWAYS_SOFTWARE", "1");
    set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    const char* path = getenv("PATH");
    set("PATH", (dir_ / "bin").native() + ":" + (path && *path ? path : "/usr/bin:/bin"));
    if (o.window_manager) start_window_manager();
  }
  ~GuiSession() {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      reap(wm_);
    }
    x_.disconnect();
    for (const auto& [name, before] : saved_) {
      if (before) setenv(name.c_str(), before->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data_home() const { return dir_ / "data"; }  // XDG_DATA_HOME
  std::filesystem::path root() const { return dir_ / "root"; }        // VELLMAR_DATA_ROOT
  std::filesystem::path bin() const { return dir_ / "bin"; }          // first on PATH
  Xvfb& x() { return x_; }
  dbus::SessionBus& bus() { return bus_; }

  // An executable script in the fake tools' folder.
  void tool(const std::string& name, const std::string& script) const {
    const auto p = bin() / name;
    std::ofstream(p, std::ios::trunc) << script;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // Sets a variable for the session's lifetime (the old value comes back at the end).
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* before = getenv(name.c_str());
      saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  void start_window_manager() {
    wm_ = child::spawn({"openbox", "--sm-disable"}, {.out = STDOUT_FILENO, .err = STDERR_FILENO});
    Display* d = x_.connect();
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      Atom type;
      int format;
      unsigned long n = 0, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                         &data);
      if (data) XFree(data);
      if (n > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("openbox did not start");
  }

  static void reap(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path dir_;
  Xvfb x_;
  dbus::SessionBus bus_;
  pid_t wm_ = -1;
};

}  // namespace vellmar::testing::x11
