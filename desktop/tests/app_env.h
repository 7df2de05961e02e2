// The surroundings of one run of the desktop application under test: the shared GUI test
// session (private X server and session bus, temporary home, XDG folders and data root),
// recording fake tools (the system's opener is never reached) and a notification-area host on
// the private bus.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "sys/tools.h"
#include "testing/child/child.h"
#include "testing/dbus/py_service.h"
#include "testing/x11/gui_session.h"

namespace testsupport {

// The program under test.
inline std::string desktop_exe() { return std::string(std::getenv("VELLMAR_BIN_DIR")) + "/vellmar-desktop"; }

// Starts the program (or `exe`) with the arguments; its pid.
inline pid_t start_desktop(std::vector<std::string> args, std::string exe = desktop_exe()) {
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    vellmar::testing::child::end_with_parent(parent);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit code, or -1 when the process did not end in time (it is killed then).
inline int wait_exit(pid_t pid, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The program started as a process of its own, ended when the test leaves (also after a
// failed assertion: a program left running would hold the test's output open until its
// time-out and stay behind).
struct DesktopProcess {
  pid_t pid;
  explicit DesktopProcess(std::vector<std::string> args, std::string exe = desktop_exe())
      : pid(start_desktop(std::move(args), std::move(exe))) {}
  ~DesktopProcess() { stop(); }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;
  // Its exit code once it ended by itself within `within` (-1: it was killed then).
  int wait(std::chrono::milliseconds within) {
    if (pid <= 0) return -1;
    int code = wait_exit(pid, within);
    pid = -1;
    return code;
  }
  // An explicit exit, as the menu's: its exit code.
  int stop() {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    return wait(std::chrono::seconds(60));
  }
};

// The program gives a window manager 3 s to minimise its window before it hides it instead:
// the least time a test sees between its request and the window going (a busy machine only
// makes it longer).
inline constexpr std::chrono::milliseconds kLeastWaitForAManager{2900};

// The machine's name as the program shows it: the system's host name without ".local".
inline std::string machine_name() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string name(buf);
  if (name.size() > 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

// Waits for the condition with a deadline that leaves a loaded machine room.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ok();
}

// The file's bytes, empty when it does not exist.
inline std::string slurp(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? read_file(p) : std::string();
}

// A picture of the whole test screen under <build>/artifacts; its path, empty when none was taken.
inline std::string capture_screen(const std::string& name) {
  const std::string bin = std::getenv("VELLMAR_BIN_DIR");
  const std::filesystem::path dir = std::filesystem::path(bin).parent_path() / "artifacts";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / name).native();
  // The tool never writes over an existing file; a second run of the same tests in the same
  // build takes the same names, so each picture is taken under a name of this process first.
  const std::string taken = file + "." + std::to_string(getpid()) + ".png";
  std::error_code ec;
  std::filesystem::remove(taken, ec);
  const std::string cmd = bin + "/vellmar-screencapture -x -t png -D 1 '" + taken + "'";
  int status = std::system(cmd.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::filesystem::file_size(taken, ec) == 0 || ec) {
    std::filesystem::remove(taken, ec);
    return "";
  }
  std::filesystem::rename(taken, file, ec);
  return ec ? "" : file;
}

class AppEnv {
 public:
  // Without `tray_host` the bus has no notification area, as on a stock desktop that shows
  // no tray icons.
  explicit AppEnv(vellmar::testing::x11::GuiSessionOptions o = {}, bool tray_host = true) : s_(o) {
    s_.set("VELLMAR_FAKE_LOG", (s_.dir() / "tools.log").native());
    // Each tool records its name and arguments, one line per run.
    for (const char* tool : {"open", "launchctl", "scutil", "defaults"})
      s_.tool(tool, std::string("#!/bin/sh\necho \"") + tool + " $*\" >> \"$VELLMAR_FAKE_LOG\"\n" +
                        (std::string(tool) == "scutil" ? "echo fakehost\n" : "") + "exit 0\n");
    // The desktop's opener is the recording "open"; no service manager runs (tests that need
    // one name their own). The viewers these tests start open no links.
    sys::tools::override_for_tests(sys::tools::Tool::Open, (s_.bin() / "open").native());
    sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (s_.dir() / "no-systemctl").native());
    if (tray_host) start_tray_host();
  }

  // The notification area comes up (in the constructor, or later: a panel that starts after
  // the program).
  // `args` go to the host after the file it writes to (see tray_watcher.py).
  void start_tray_host(std::vector<std::string> args = {}) {
    args.insert(args.begin(), (s_.dir() / "tray.txt").native());
    tray_host_.emplace(script("tray_watcher.py"), std::move(args), (s_.dir() / "tray.txt.log").native());
    // Without the host every tray check would fail later for a reason it cannot show.
    if (!tray_host_->ready()) throw std::runtime_error("the notification-area host did not start: " + tray_host_->log());
  }

  // The notification area ends (a panel that crashed, a desktop without one taking over).
  void stop_tray_host() { tray_host_.reset(); }

  // A test service from testing/dbus/.
  static std::string script(const std::string& name) {
    return std::string(std::getenv("VELLMAR_SOURCE_DIR")) + "/testing/dbus/" + name;
  }

  // What the notification area shows: "item <owner>" and "label <text>" lines.
  std::string tray_menu() {
    std::error_code ec;
    std::filesystem::remove(s_.dir() / "tray.txt", ec);
    if (!tray_host_) return "no tray host";
    if (!tray_host_->send("")) return "no tray host: " + tray_host_->log();
    // As long as any wait of these tests: a busy machine may keep the host's answer a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(s_.dir() / "tray.txt", ec) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(s_.dir() / "tray.txt", ec) ? read_file(s_.dir() / "tray.txt") : "no answer";
  }

  // Asks the host for a read of the menu without waiting for it, as a look at the menu that
  // gave up waiting leaves one asked.
  bool ask_tray_menu() { return tray_host_ && tray_host_->send(""); }

  // Clicks the first item of the menu with this label, as the notification area does; true
  // once the click reached the program. Only a click that met a stale menu (laid out anew
  // between the host's read and its click) is made again, so a busy machine cannot drop it; a
  // call the program left unanswered, or any other failure, ends the click at once: a program
  // that hangs and recovers later must not pass. The test's output says how often each click
  // was made again and why, and holds the program's log when the click failed.
  bool tray_click(const std::string& label) {
    if (!tray_host_) return false;
    const auto outcome = s_.dir() / "tray.txt.click";
    // Stale menus are clicked again until then; each try waits for the host past its own
    // bound on a call (CALL_S in tray_watcher.py), so that the host says which call went
    // unanswered rather than being cut short here.
    const auto retry_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> missed;
    auto report = [&](bool reached) {
      std::string line = "tray click \"" + label + "\": " +
                         (reached ? "made again " + std::to_string(missed.size()) + " times"
                                  : "never reached the program in " + std::to_string(missed.size()) + " tries");
      for (std::size_t i = 0; i < missed.size(); ++i) line += (i ? "; " : " (") + missed[i];
      if (!missed.empty()) line += ")";
      if (!reached) line += "\nthe program's log:\n" + slurp(log());
      std::fprintf(stderr, "%s\n", line.c_str());
      return reached;
    };
    for (;;) {
      std::error_code ec;
      std::filesystem::remove(outcome, ec);
      if (!tray_host_->send("click " + label)) {
        missed.push_back("the host is gone: " + tray_host_->log());
        return report(false);
      }
      const auto answer_until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
      while (!std::filesystem::exists(outcome, ec) && std::chrono::steady_clock::now() < answer_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string got = std::filesystem::exists(outcome, ec) ? read_file(outcome) : "no answer from the host\n";
      if (got == "clicked\n") return report(true);
      if (!got.empty() && got.back() == '\n') got.pop_back();
      missed.push_back(got);
      if (!got.starts_with("stale: ") || std::chrono::steady_clock::now() >= retry_until) return report(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  const std::filesystem::path& dir() const { return s_.dir(); }
  std::filesystem::path root() const { return s_.root(); }
  std::filesystem::path home() const { return s_.home(); }
  std::filesystem::path layout() const { return s_.data_home() / "com.vellmar.desktop" / "layout.json"; }
  std::filesystem::path log() const { return s_.data_home() / "com.vellmar.desktop" / "logs" / "vellmar-desktop.log"; }
  std::string tools_log() const {
    std::error_code ec;
    return std::filesystem::exists(s_.dir() / "tools.log", ec) ? read_file(s_.dir() / "tools.log") : std::string();
  }
  vellmar::testing::x11::Xvfb& x() { return s_.x(); }
  vellmar::testing::x11::GuiSession& session() { return s_; }

 private:
  vellmar::testing::x11::GuiSession s_;
  std::optional<vellmar::testing::dbus::PyService> tray_host_;
};

}  // namespace testsupport
