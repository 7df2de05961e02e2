// vellmar-desktop as a process: start in the menu bar, a second start that shows the window,
// closing that hides it and saves the layout, and an explicit exit that clears the markers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Last: the X headers' macros would break project headers.
#include "app_env.h"
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;

std::string exe() { return std::string(std::getenv("VELLMAR_BIN_DIR")) + "/vellmar-desktop"; }

pid_t start(std::vector<std::string> args) {
  args.insert(args.begin(), exe());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit code, or -1 when the process did not end in time (it is killed then).
int wait_exit(pid_t pid, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 15s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return ok();
}

std::string slurp(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? testsupport::read_file(p) : std::string();
}

// The top-level window with this title, 0 when none is mapped.
Window find_window(Display* d, const char* title) {
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(d, kids[i], &name) && name && std::string(name) == title && XGetWindowAttributes(d, kids[i], &a) &&
        a.map_state == IsViewable)
      found = kids[i];
    if (name) XFree(name);
  }
  if (kids) XFree(kids);
  return found;
}

unsigned long pixel_at_centre(Display* d, Window w) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

void request_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

TEST(AppLifecycle, TrayStartSecondStartCloseAndExit) {
  AppEnv env;
  Display* x = env.x().connect();
  const auto tray_pid = env.root() / "tmp" / "tray.pid";
  const auto gui_pid = env.root() / "tmp" / "gui.pid";

  pid_t first = start({"--tray"});
  const std::string me = std::to_string(first);
  ASSERT_TRUE(eventually([&] { return slurp(tray_pid) == me; })) << slurp(env.log());
  ASSERT_TRUE(eventually([&] { return slurp(env.log()).find("started with --tray — staying in the notification area") !=
                                      std::string::npos; }));
  EXPECT_EQ(slurp(gui_pid), "");
  EXPECT_EQ(find_window(x, "vellmar"), 0u);

  // The icon registered with the notification area; its menu reads back as built, and a
  // status code keeps its underscore (no fake "launchctl" answer: the service reads as stopped).
  std::string menu;
  EXPECT_TRUE(eventually([&] { return (menu = env.tray_menu()).find("label exit") != std::string::npos; })) << menu;
  EXPECT_NE(menu.find("label vellmar v4.1.24\nlabel hostname: fakehost\nlabel service: stopped\n"
                      "label status: unknown\n"),
            std::string::npos)
      << menu;
  EXPECT_NE(menu.find("label kavro\nlabel open vellmar\nlabel restart service\nlabel start on login\nlabel exit"),
            std::string::npos)
      << menu;

  // Arguments that only look like "--tray" do not keep the window hidden.
  pid_t second = start({"--tray=1", "--TRAY"});
  EXPECT_EQ(wait_exit(second, 15s), 0);
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = find_window(x, "vellmar")) != 0; }));
  EXPECT_TRUE(eventually([&] { return slurp(gui_pid) == me; }));
  // The frame is painted in the appearance's colour before and under the page (the desktop
  // states no preference here: light).
  EXPECT_TRUE(eventually([&] { return pixel_at_centre(x, w) == 0xf4f7fb; })) << std::hex << pixel_at_centre(x, w);

  // Closing only hides, saves the layout and drops the window's marker.
  request_close(x, w);
  EXPECT_TRUE(eventually([&] { return find_window(x, "vellmar") == 0; }));
  EXPECT_TRUE(eventually([&] { return slurp(gui_pid).empty(); }));
  EXPECT_TRUE(eventually([&] { return slurp(env.layout()).find("\"window\": {") != std::string::npos; }));
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "closing the window ended the program";

  // An explicit exit: the markers go, the process ends with 0.
  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, 15s), 0);
  EXPECT_FALSE(std::filesystem::exists(tray_pid));
  EXPECT_FALSE(std::filesystem::exists(gui_pid));
}

}  // namespace
