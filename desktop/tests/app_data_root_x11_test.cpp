// A data folder that is not there when the program starts (missing, or a file in its place)
// and appears later: what lives on it is taken up without a new start (the markers, the
// screen and keep-awake reports, the job intake, the watchers), the page's notice follows the
// folder while the window keeps the focus and is read again when it gets it, and where no
// notification area runs the page's menu offers the icon menu's exit. A root path turned into
// a link to another folder and back leaves no marker behind in either. Pictures at 1280 x 800 and 780 x 540 go to <build>/artifacts. The shell
// runs once per process: the in-process test is the only one here; the others start the
// program as a process of its own.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_page.h"
#include "common/text.h"
#include "run/run.h"
#include "shell/main_thread.h"
#include "tcc/tcc.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::Page;
using testsupport::slurp;
using testsupport::x11::activate;

int count_in(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The superuser's way past every folder's mode, given up for good by this thread and by every
// thread it starts from here on (the program's, when it runs in this process): the program
// then meets a folder of another account as an ordinary user does. Programs started from here
// get theirs back as they start. False when the system refused.
bool give_up_folder_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    const unsigned bit = 1u << (cap % 32);
    caps[cap / 32].effective &= ~bit;
    caps[cap / 32].permitted &= ~bit;
    caps[cap / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, caps) == 0;
}

// The root missing, or a file where it should be, as the program starts; made a folder once
// the program has started everything: all of it runs within seconds.
TEST(AppDataRoot, ARootThatAppearsAfterTheStartIsTakenUpWithoutANewStart) {
  for (bool file_in_place : {false, true}) {
    SCOPED_TRACE(file_in_place ? "a file in its place" : "missing");
    AppEnv env;
    const auto shown = env.dir() / "notifications.jsonl";
    vellmar::testing::dbus::PyService notifications(AppEnv::script("fake_notifications.py"), {shown.native()},
                                                    (env.dir() / "notifications.log").native());
    ASSERT_TRUE(notifications.ready()) << notifications.log();
    const auto root = env.dir() / "late-root";
    if (file_in_place) testsupport::write_file(root, "not yet");
    env.session().set("VELLMAR_DATA_ROOT", root.native());

    testsupport::DesktopProcess app({});
    const std::string me = std::to_string(app.pid);
    // Everything started and met the missing root once: what follows is the root taken up.
    const std::vector<std::string> failures = {"could not write the tray pid file: ", "could not watch " + root.native(),
                                               "could not write the screen recording report: ",
                                               "could not write the keep-awake report: "};
    for (const auto& failed : failures)
      ASSERT_TRUE(eventually([&] { return slurp(env.log()).find(failed) != std::string::npos; }))
          << failed << "\n" << slurp(env.log());
    EXPECT_EQ(file_in_place ? slurp(root) : std::string(std::filesystem::exists(root) ? "made" : ""),
              file_in_place ? "not yet" : "");

    std::filesystem::remove(root);
    std::filesystem::create_directory(root);
    EXPECT_TRUE(eventually([&] { return slurp(root / "tmp/tray.pid") == me; })) << slurp(env.log());
    EXPECT_TRUE(eventually([&] { return slurp(root / "tmp/gui.pid") == me; })) << slurp(env.log());
    EXPECT_TRUE(eventually([&] { return slurp(root / "ipc/tcc.json").starts_with("{\"screen_recording\":"); }))
        << slurp(env.log());
    EXPECT_TRUE(eventually([&] { return slurp(root / "ipc/keep_awake.json").starts_with("{\"held\":"); }))
        << slurp(env.log());

    // Jobs are served: the service makes its folder and hands one over.
    const std::string id = "abcdef00000000000000000000000003";
    std::filesystem::create_directories(root / "ipc" / "jobs");
    testsupport::write_file(root / "job.tmp", R"({"id":")" + id + R"(","type":"notify","title":"vellmar — late","body":"b"})");
    std::filesystem::rename(root / "job.tmp", root / "ipc" / "jobs" / (id + ".json"));
    EXPECT_TRUE(eventually([&] { return slurp(root / "ipc" / "results" / id / "result.json") == "{}"; }))
        << slurp(env.log());
    EXPECT_NE(slurp(shown).find("vellmar \\u2014 late"), std::string::npos) << slurp(shown);

    // Each failure was said once, and the root's arrival once.
    const std::string log = slurp(env.log());
    for (const auto& failed : failures) EXPECT_EQ(count_in(log, failed), 1) << failed << "\n" << log;
    EXPECT_EQ(count_in(log, "vellmar's data folder " + root.native() + " can be worked in now"), 1) << log;
    EXPECT_EQ(app.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "tmp/tray.pid"));
    EXPECT_FALSE(std::filesystem::exists(root / "tmp/gui.pid"));
  }
}

// The root's path turned into a link to another folder while the program runs, and back:
// each marker goes at the exit from the folder it was written in, so neither folder keeps
// one naming the ended process.
TEST(AppDataRoot, MarkersGoFromTheFolderTheyWereWrittenIn) {
  AppEnv env;
  const auto root = env.dir() / "root", kept = env.dir() / "root-kept", other = env.dir() / "other";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(other);
  env.session().set("VELLMAR_DATA_ROOT", root.native());
  testsupport::DesktopProcess app({});
  const std::string me = std::to_string(app.pid);
  auto marked = [&](const std::filesystem::path& dir) {
    return slurp(dir / "tmp/tray.pid") == me && slurp(dir / "tmp/gui.pid") == me;
  };
  auto arrivals = [&] { return count_in(slurp(env.log()), "vellmar's data folder " + root.native() + " can be worked in now"); };
  ASSERT_TRUE(eventually([&] { return marked(root); })) << slurp(env.log());

  std::filesystem::rename(root, kept);
  std::filesystem::create_directory_symlink(other, root);
  ASSERT_TRUE(eventually([&] { return arrivals() == 1 && marked(other); })) << slurp(env.log());
  std::filesystem::remove(root);
  std::filesystem::rename(kept, root);
  ASSERT_TRUE(eventually([&] { return arrivals() == 2 && marked(root); })) << slurp(env.log());

  EXPECT_EQ(app.stop(), 0);
  for (const auto& dir : {root, other}) {
    SCOPED_TRACE(dir.native());
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp/tray.pid"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp/gui.pid"));
  }
}

// In the real window, with no notification area and a screen this program cannot read: the
// notice and the screen banner say what to do and that vellmar picks it up; while the window
// keeps the focus, the notice says what is wrong now through every change of the root (a file
// in its place, the file gone, a folder of the service's that this account cannot read, then
// one it can only read, which takes no write either); the root made (holding the service's
// configuration), the page shows that configuration and no notice; the root gone and made
// again, the same once more. The notice stays right when the window gets the focus back. The
// page's menu then ends the program as the icon's menu would. The program runs in this
// process without the superuser's way past folders' modes, so that a folder of another
// account keeps it out as it keeps out an ordinary user; this test is the last in the process.
TEST(AppDataRoot, ThePageFollowsTheRootAndItsMenuExitsWithoutANotificationArea) {
  ASSERT_TRUE(give_up_folder_override());
  AppEnv env({.width = 1600, .height = 1000, .window_manager = true}, false);
  const auto root = env.dir() / "late-root";
  env.session().set("VELLMAR_DATA_ROOT", root.native());
  const std::string me = std::to_string(::getpid());
  // The service's account: another one where this test runs as the superuser.
  const uid_t service = ::geteuid() == 0 ? testsupport::kNobody : ::geteuid();
  const mode_t closed = ::geteuid() == 0 ? 0700 : 0000, read_only = 0755 & ~(::geteuid() == 0 ? 0 : 0200);
  // What the service makes, made beside the root and put in its place in one step (the
  // program never sees it half made).
  auto put_in_place = [&](bool folder, mode_t mode) {
    const auto made = env.dir() / "made-by-the-service";
    if (folder) {
      std::filesystem::create_directory(made);
      if (::chown(made.c_str(), service, static_cast<gid_t>(-1)) != 0 || ::chmod(made.c_str(), mode) != 0) return false;
    } else {
      testsupport::write_file(made, "not a folder");
    }
    std::filesystem::rename(made, root);
    return true;
  };
  const std::string fix =
      "vellmar picks it up as soon as the folder is there; to use another folder, point VELLMAR_DATA_ROOT at the "
      "vellmar service's data folder, then exit vellmar from its menu and start it again.\"";
  const std::string missing = "\"vellmar's data folder " + root.native() +
                              " does not exist, so nothing here can be changed — " + fix;
  const std::string not_a_folder = "\"vellmar's data folder " + root.native() + " is not a folder — " + fix;
  const std::string access = "give your user access to it (the vellmar service's installer sets this up); vellmar picks "
                             "it up as soon as it can ";
  const std::string unreadable =
      "\"vellmar cannot read its data folder " + root.native() + ": permission denied — " + access + "read it.\"";
  const std::string unwritable =
      "\"vellmar cannot write to its data folder " + root.native() + ": permission denied — " + access + "write to it.\"";
  const std::string screen_banner =
      "\"vellmar cannot capture this screen: remote screenshots and kavro see nothing, because the x display it runs on "
      "could not be read. let vellmar read that display (a trusted x connection, inside your desktop session); vellmar "
      "checks again each time this window gets the focus.\"";
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.screen = std::make_shared<tcc::FakeScreenAccess>(false);
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      auto finish = [&] { dp->app->exit(0); };
      const std::string notice =
          R"(const n = document.querySelector('[data-testid="data-root-problem"]'); return n ? n.innerText.trim() : '';)";
      const std::string banner =
          R"(const n = document.querySelector('[data-testid="screen-recording-banner"]'); return n ? n.innerText.trim() : '';)";
      const std::string rows =
          R"(return [...document.querySelectorAll('[data-testid="process-row"]')].map((r) => r.dataset.processId).join(' ');)";
      const std::string exit_item = R"(return !!document.querySelector('[data-testid="menu-exit"]');)";
      const std::string open_menu = R"(if (!document.querySelector('[data-testid="menu-exit"]'))
                                         document.querySelector('[data-testid="app-menu-trigger"]').click();
                                       return 1;)";
      const std::string close_menu = R"(if (document.querySelector('[data-testid="menu-exit"]'))
                                          document.querySelector('[data-testid="app-menu-trigger"]').click();
                                        return 1;)";
      // The focus events the page received, counted by the page itself.
      const std::string count_focus = R"(if (window.focusRounds === undefined) {
                                           window.focusRounds = 0;
                                           window.addEventListener('focus', () => { window.focusRounds += 1; });
                                         }
                                         return 1;)";
      const std::string focus_rounds = "return window.focusRounds;";
      // A write of the configuration as the page's own changes make it: what it was refused with.
      const std::string write_config = R"(return await window.webkit.messageHandlers.vellmar.postMessage({
                                            cmd: 'write_vellmar_json', args: { path: 'config/config.json', json: {} }
                                          }).then(() => 'written', (e) => String(e));)";
      if (page.until(R"(return !!document.querySelector('[data-testid="app-menu-trigger"]');)", "true") != "true" ||
          page.script(count_focus) != "1")
        return finish();
      Window w = static_cast<Window>(shell::run_on_main([dp] { return dp->app->window("main")->native_id(); }).get());
      Display* xd = XOpenDisplay(env.x().display().c_str());
      if (!xd || !w) return finish();
      testsupport::x11::ignore_x_errors();
      Window other = testsupport::x11::other_program(xd);
      // The window loses the focus to another program and gets it back, until the page has
      // seen a focus event of its own: true once it has. A round that did not reach the page is
      // tried once more, and the test's output says how often it was tried.
      auto refocus = [&] {
        const std::string before = page.script(focus_rounds);
        for (int round = 0; round < 2; ++round) {
          if (round > 0) {
            std::printf("focus round: tried again (%d of 2)\n", round + 1);
            std::fflush(stdout);
          }
          activate(xd, other);
          if (!eventually([&] { return testsupport::x11::active_window(xd) == other; }, 20s)) continue;
          activate(xd, w);
          if (!eventually([&] { return testsupport::x11::active_window(xd) == w; }, 20s)) continue;
          if (eventually([&] { return page.script(focus_rounds) != before; }, 20s)) {
            std::printf("focus round: seen by the page after %d round(s), %d retried\n", round + 1, round);
            std::fflush(stdout);
            return true;
          }
        }
        std::printf("focus round: not seen by the page after 2 rounds, 1 retried\n");
        std::fflush(stdout);
        return false;
      };

      for (auto [width, height] : {std::pair{1280, 800}, std::pair{780, 540}}) {
        const std::string size = common::format("{}x{}", width, height);
        page.size_window(width, height);
        got["size " + size] = eventually([&] {
          auto g = testsupport::x11::geometry(xd, w);
          return g.width == unsigned(width) && g.height == unsigned(height);
        }) ? "reached" : "not reached";
        // From here to the folder taken up the window keeps the focus.
        std::string focused = page.script(focus_rounds);
        // The root goes away under the running program (missing since the start before).
        if (width == 780) std::filesystem::remove_all(root);
        got["notice " + size] = page.until(notice, missing);
        got["banner " + size] = page.until(banner, screen_banner);
        std::this_thread::sleep_for(500ms);
        got["shot missing " + size] = testsupport::capture_screen("desktop-data-root-missing-" + size + ".png");
        // One problem becoming another: the notice says each as it comes.
        put_in_place(false, 0);
        got["notice file " + size] = page.until(notice, not_a_folder);
        std::filesystem::remove(root);
        got["notice file gone " + size] = page.until(notice, missing);
        // The service makes its folder, closed to this account; then opens it for reading only.
        got["closed made " + size] = put_in_place(true, closed) ? "made" : "not made";
        got["notice closed " + size] = page.until(notice, unreadable);
        std::this_thread::sleep_for(500ms);
        got["shot closed " + size] = testsupport::capture_screen("desktop-data-root-closed-" + size + ".png");
        ::chmod(root.c_str(), read_only);
        got["notice read-only " + size] = page.until(notice, unwritable);
        got["write read-only " + size] = page.script(write_config);
        std::this_thread::sleep_for(500ms);
        got["shot read-only " + size] = testsupport::capture_screen("desktop-data-root-read-only-" + size + ".png");
        std::filesystem::remove(root);  // empty: nothing was written in it
        got["notice read-only gone " + size] = page.until(notice, missing);
        got["focus rounds through the changes " + size] = page.script(focus_rounds) == focused ? "none" : "some";
        if (width == 1280) {
          // The focus back: the notice is read again and stays right.
          got["focus round"] = refocus() ? "seen" : "not seen";
          got["notice after focus"] = page.until(notice, missing);
          focused = page.script(focus_rounds);
        }

        // The service makes the root, its configuration already in it.
        const auto made = env.dir() / "made";
        std::filesystem::remove_all(made);
        std::filesystem::create_directories(made / "config");
        testsupport::write_file(made / "config" / "config.json",
                                R"({"processes":[{"id":"from-the-new-root","name":"made after the start"}]})");
        std::filesystem::rename(made, root);
        got["tray marker " + size] =
            eventually([&] { return slurp(root / "tmp/tray.pid") == me; }) ? "written" : "missing: " + slurp(env.log());
        got["gui marker " + size] = eventually([&] { return slurp(root / "tmp/gui.pid") == me; }) ? "written" : "missing";
        got["reports " + size] = eventually([&] {
          return std::filesystem::exists(root / "ipc/tcc.json") && std::filesystem::exists(root / "ipc/keep_awake.json");
        }) ? "written" : "missing";
        got["rows " + size] = page.until(rows, "\"from-the-new-root\"");
        got["notice taken up " + size] = page.until(notice, "\"\"");
        got["focus rounds meanwhile " + size] = page.script(focus_rounds) == focused ? "none" : "some";
        std::this_thread::sleep_for(500ms);
        got["shot taken up " + size] = testsupport::capture_screen("desktop-data-root-taken-up-" + size + ".png");


        // No notification area: the page's menu holds the exit.
        page.script(open_menu);
        got["exit item " + size] = page.until(exit_item, "true");
        std::this_thread::sleep_for(500ms);
        got["shot menu " + size] = testsupport::capture_screen("desktop-menu-exit-" + size + ".png");
        if (width == 780) break;
        page.script(close_menu);
        page.until(exit_item, "false");
      }
      XCloseDisplay(xd);
      // The same exit as the icon menu's: the window hides and the program ends with 0.
      got["tray host"] = page.call("tray_host_present");
      if (got["exit item 780x540"] != "true") return finish();
      page.click("menu-exit");
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  for (const char* size : {"1280x800", "780x540"}) {
    SCOPED_TRACE(size);
    auto at = [&](const std::string& key) { return got[key + " " + size]; };
    EXPECT_EQ(at("size"), "reached");
    EXPECT_EQ(at("notice"), missing);
    EXPECT_EQ(at("banner"), screen_banner);
    EXPECT_EQ(at("notice file"), not_a_folder);
    EXPECT_EQ(at("notice file gone"), missing);
    EXPECT_EQ(at("closed made"), "made");
    EXPECT_EQ(at("notice closed"), unreadable);
    EXPECT_EQ(at("notice read-only"), unwritable);
    EXPECT_EQ(at("write read-only"), unwritable);
    EXPECT_EQ(at("notice read-only gone"), missing);
    EXPECT_EQ(at("focus rounds through the changes"), "none");
    EXPECT_EQ(at("tray marker"), "written");
    EXPECT_EQ(at("gui marker"), "written");
    EXPECT_EQ(at("reports"), "written");
    EXPECT_EQ(at("rows"), "\"from-the-new-root\"");
    EXPECT_EQ(at("notice taken up"), "\"\"");
    EXPECT_EQ(at("focus rounds meanwhile"), "none");
    EXPECT_EQ(at("exit item"), "true");
    for (const char* shot : {"shot missing", "shot closed", "shot read-only", "shot taken up", "shot menu"})
      EXPECT_FALSE(at(shot).empty()) << shot;
  }
  EXPECT_EQ(got["focus round"], "seen");
  EXPECT_EQ(got["notice after focus"], missing);
  EXPECT_EQ(got["tray host"], R"({"ok":false})");
  const std::string log = slurp(env.log());
  EXPECT_EQ(count_in(log, "vellmar's data folder " + root.native() + " can be worked in now"), 2) << log;
  // The icon menu's exit: the service stop refused and logged, the layout written, the markers gone.
  EXPECT_EQ(count_in(log, "could not stop the service on exit: "), 1) << log;
  EXPECT_NE(slurp(env.layout()).find("\"window\": {"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root / "tmp/tray.pid"));
  EXPECT_FALSE(std::filesystem::exists(root / "tmp/gui.pid"));
}

}  // namespace
