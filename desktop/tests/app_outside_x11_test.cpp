// What the running desktop hands to programs outside it, and what it shows of them: the viewer
// started from the page's menu and from the tray (the real viewer, whose window maps with the
// address), the service on a machine without a service manager (page footer and tray alike),
// the platform the page is told, a settings banner's advice where the desktop has no such pane,
// and the machine's name read afresh for the menu. Pictures under <build>/artifacts.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "run/run.h"
#include "shell/main_thread.h"
#include "app_page.h"
#include "sys/tools.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"
#include <X11/Xatom.h>

namespace {

using namespace std::chrono_literals;
using sys::tools::Tool;
using testsupport::AppEnv;
using testsupport::Page;
using testsupport::eventually;
using testsupport::slurp;
using testsupport::write_file;
using testsupport::write_script;

std::string count_lines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return std::to_string(n);
}

// The managed window with this title (the window manager frames it), 0 when none.
Window client_window(Display* d, const char* title) {
  testsupport::x11::ignore_x_errors();
  Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 1024, False, XA_WINDOW, &type, &format, &n, &after, &data) !=
          Success ||
      !data)
    return 0;
  Window found = 0;
  for (unsigned long i = 0; i < n && !found; ++i) {
    Window w = reinterpret_cast<Window*>(data)[i];
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name && std::string(name) == title) found = w;
    if (name) XFree(name);
  }
  XFree(data);
  return found;
}

// The namespace's loopback, up (it starts down).
bool loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Our own children running the viewer: the desktop starts it and does not end it.
void end_viewers() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(vellmar-kavro-v") == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == ::getpid())
      ::kill(std::stoi(e.path().filename().native()), SIGTERM);
  }
}

TEST(AppOutside, ViewerServiceAndSettingsFromThePageAndTheTray) {
  // The viewer loads the service's web page: in a network namespace of the test's own, with
  // no way out, no request leaves this machine (the viewer then shows its test page).
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
  // The machine's name is the system's own: a name space of the test's own lets it rename
  // the machine while the program runs.
  if (::unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no host name of our own: " << std::strerror(errno);
  auto rename = [](const std::string& name) { return ::sethostname(name.data(), name.size()) == 0; };
  ASSERT_TRUE(rename("studio-1")) << std::strerror(errno);
  ASSERT_TRUE(loopback_up()) << std::strerror(errno);
  AppEnv env({.width = 1280, .height = 800, .window_manager = true});
  const std::string bin = std::getenv("VELLMAR_BIN_DIR");
  const auto app = env.dir() / "app";
  std::filesystem::create_directories(app);
  // This program's folder: the real viewer, and a streamer whose self-check reports neither
  // input posting nor pasting, so the banners stand.
  // Without the real viewer the page offers no viewer and the waits for its window and its log
  // below would each run out: said now instead.
  ASSERT_TRUE(std::filesystem::is_regular_file(bin + "/vellmar-kavro-viewer"))
      << bin << "/vellmar-kavro-viewer is missing (scripts/build builds it): this test waits for its window and its log";
  std::filesystem::create_symlink(bin + "/vellmar-kavro-viewer", app / "vellmar-kavro-viewer");
  std::filesystem::create_symlink(testsupport::fakes_dir() / "selfcheck-deny", app / "vellmar-kavro");
  sys::override_self_exe_for_tests(app / "vellmar-desktop");
  write_file(env.dir() / "viewer-page.html", "<!doctype html><body style=\"font:32px sans-serif\">the kavro page</body>");
  env.session().set("VELLMAR_VIEWER_TEST_PAGE", (env.dir() / "viewer-page.html").native());
  // No service manager at all on this machine (the environment's answer for Systemctl).
  const auto viewer_log = env.session().data_home() / "app.vellmar.kavro.viewer" / "logs" / "vellmar-kavro-viewer.log";
  // The address as the viewer opens it (its picker would be "... (home)").
  const std::string opened = "opening https://kavro.vellmar.app/kavro\n";
  Display* x = env.x().connect();

  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  // A machine whose X display this program cannot read (the test's own display it can): the
  // screen banner stands too.
  hooks.screen = std::make_shared<tcc::FakeScreenAccess>(false);
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      got["ready"] = page.until("return !!document.querySelector('[data-testid=\"footer-status\"]');", "true");
      got["platform"] = page.call("shell:app.platform");
      got["footer"] = page.until("return document.querySelector('[data-testid=\"footer-status\"]').innerText.trim();",
                                 R"("service not installed on studio-1")");
      got["start button"] = page.script("return document.querySelectorAll('.footer button').length;");
      std::string menu;
      if (!eventually([&] { return (menu = env.tray_menu()).find("label service: not installed") != std::string::npos; }))
        menu += "\n(not within the wait)";
      got["tray"] = menu;
      got["shot footer"] = testsupport::capture_screen("desktop-service-not-installed.png");
      {
        write_file(env.dir() / "tray.dump", menu);
        vellmar::testing::dbus::PyService picture(std::string(std::getenv("VELLMAR_SOURCE_DIR")) +
                                                      "/desktop/tests/tray_menu_window.py",
                                                  {(env.dir() / "tray.dump").native()}, (env.dir() / "menu.log").native());
        std::this_thread::sleep_for(1s);
        got["shot tray"] = testsupport::capture_screen("desktop-tray-not-installed.png");
      }

      // The banners: no settings pane to open here, so no button; the text says what to do.
      got["banners"] = page.until(
          "return [...document.querySelectorAll('.banner')].map((b) => b.dataset.testid + ': ' + b.innerText.trim() + ' ' + "
          "b.querySelectorAll('button').length).join('\\n');",
          "\"screen-recording-banner: vellmar cannot capture this screen: remote screenshots and kavro see nothing, "
          "because the x display it runs on could not be read. let vellmar read that display (a trusted x connection, "
          "inside your desktop session); vellmar checks again each time this window gets the focus. 0\\n"
          "accessibility-banner: kavro can show this screen but cannot control it: the x server vellmar runs on offers "
          "no xtest extension for input. start vellmar inside your desktop session, on an x server with xtest. 0\\n"
          "clipboard-banner: clipboard sharing is unavailable for vellmar on this machine: a kavro viewer gets nothing "
          "you copy here. start vellmar inside your desktop session. 0\"");
      got["shot banners"] = testsupport::capture_screen("desktop-permission-banners-1280.png");

      // The page's menu item starts the viewer at the service's page.
      got["menu trigger"] = page.until("return !!document.querySelector('[data-testid=\"app-menu-trigger\"]');", "true");
      page.click("app-menu-trigger");
      got["menu item"] = page.until("return !!document.querySelector('[data-testid=\"menu-kavro\"]');", "true");
      // A notification area runs: its icon's menu ends the program, the page's menu does not.
      got["tray host"] = page.call("tray_host_present");
      got["exit item"] = page.script("return !!document.querySelector('[data-testid=\"menu-exit\"]');");
      page.click("menu-kavro");
      got["viewer window"] = eventually([&] { return client_window(x, "vellmar kavro") != 0; }) ? "mapped" : "none";
      got["page opened"] = eventually([&] { return slurp(viewer_log).find(opened) != std::string::npos; })
                               ? count_lines(slurp(viewer_log), opened)
                               : "none within the wait";
      std::this_thread::sleep_for(1s);
      got["shot viewer"] = testsupport::capture_screen("desktop-viewer-from-page.png");

      // The tray's action does the same; the running viewer takes the address over.
      env.tray_click("kavro");
      got["tray opened"] = eventually([&] { return count_lines(slurp(viewer_log), opened) == "2"; })
                               ? "2"
                               : count_lines(slurp(viewer_log), opened);

      // The machine renamed, then a service that runs and reports a problem: the rebuilt
      // menu names the machine as it is called now.
      rename("studio-2");
      write_script(env.dir() / "systemctl", "printf 'MainPID=9\\nLoadState=loaded\\nActiveState=active\\n'");
      sys::tools::override_for_tests(Tool::Systemctl, (env.dir() / "systemctl").native());
      std::filesystem::create_directories(env.root() / "tmp");
      write_file(env.root() / "tmp/service_status.json",
                 R"({"health":{"status":"error","error_code":"network_error","error_message":"offline"}})");
      if (!eventually([&] { return (menu = env.tray_menu()).find("label   offline") != std::string::npos; }))
        menu += "\n(not within the wait)";
      got["renamed"] = menu;

      // Without the viewer the page's command answers why.
      std::filesystem::remove(app / "vellmar-kavro-viewer");
      got["no viewer"] = page.call("open_kavro_viewer");
      dp->app->exit(0);
    });
  };
  std::string exe = bin + "/vellmar-desktop";
  char* argv[] = {exe.data(), nullptr};
  int code = run::run(1, argv, hooks);
  if (driver.joinable()) driver.join();
  end_viewers();
  EXPECT_EQ(code, 0);

  EXPECT_EQ(got["ready"], "true");
  EXPECT_EQ(got["tray host"], R"({"ok":true})");
  EXPECT_EQ(got["exit item"], "false");
  EXPECT_EQ(got["platform"], R"({"ok":"linux"})");
  EXPECT_EQ(got["footer"], R"("service not installed on studio-1")");
  EXPECT_EQ(got["start button"], "0");
  EXPECT_NE(got["tray"].find("label hostname: studio-1\nlabel service: not installed\nlabel status: unknown\n"),
            std::string::npos)
      << got["tray"];
  EXPECT_EQ(got["banners"].substr(0, 41), R"("screen-recording-banner: vellmar cannot )") << got["banners"];
  EXPECT_EQ(got["banners"].find("on this mac:"), std::string::npos) << got["banners"];
  EXPECT_EQ(got["banners"].find("system settings"), std::string::npos) << got["banners"];
  EXPECT_EQ(got["viewer window"], "mapped");
  EXPECT_EQ(got["menu trigger"], "true");
  EXPECT_EQ(got["menu item"], "true");
  EXPECT_EQ(got["page opened"], "1") << slurp(viewer_log);
  EXPECT_EQ(got["tray opened"], "2") << slurp(viewer_log);
  EXPECT_NE(got["renamed"].find("label hostname: studio-2\nlabel service: error\n"), std::string::npos) << got["renamed"];
  EXPECT_EQ(got["no viewer"], R"({"error":"vellmar kavro is not installed"})");
  for (const char* shot : {"shot footer", "shot tray", "shot banners", "shot viewer"}) EXPECT_FALSE(got[shot].empty()) << shot;
}

}  // namespace
