// A data folder that is not there when the program starts (missing, or a file in its place)
// and appears later: what lives on it is taken up without a new start (the markers, the
// screen and keep-awake reports, the job intake, the watchers), the page's notice follows the
// folder while the window keeps the focus and is read again when it gets it, and where no
// notification area runs the page's menu offers the icon menu's exit. A root path turned into
// a link to another folder and back leaves no marker behind in either. Pictures at 1280 x 800 and 780 x 540 go to <build>/artifacts. The shell
// runs once per process: the in-process test is the only one here; the others start the
// program as a process of its own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// `body(dir)` in a child that opened `folder` and then became the account `owner` (where this
// test runs as the superuser), so that the folders above it, which are this test's, need not
// let the owner in; true when the body answered 0. The body makes only calls that are safe
// after a fork of a process with threads.
template <typename Body>
bool as_account(uid_t owner, const std::filesystem::path& folder, Body body) {
  const std::string at = folder.native();
  const pid_t child = ::fork();
  if (child == 0) {
    int dir = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) ::_exit(3);
    if (::geteuid() != owner &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(owner, owner, owner) != 0 || ::setresuid(owner, owner, owner) != 0))
      ::_exit(4);
    ::_exit(body(dir));
  }
  int status = 0;
  if (child < 0) return false;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder `dir` made as the account `owner` makes it. False when it failed.
bool make_folder_as(uid_t owner, const std::filesystem::path& dir) {
  const std::string name = dir.filename().native();
  return as_account(owner, dir.parent_path(), [&](int at) { return ::mkdirat(at, name.c_str(), 0755) == 0 ? 0 : 5; });
}

// `text` written to `file` as the account `owner` writes it: a new file beside it, then put in
// its place. False when it failed.
bool replace_as(uid_t owner, const std::filesystem::path& file, const std::string& text) {
  const std::string name = file.filename().native(), tmp = name + ".tmp";
  return as_account(owner, file.parent_path(), [&](int dir) {
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 5;
    bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !whole || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return 6;
    return 0;
  });
}

// `from` renamed to `to`, in the same folder, as the account `owner` renames it. False when it
// failed.
bool rename_as(uid_t owner, const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string a = from.filename().native(), b = to.filename().native();
  return as_account(owner, from.parent_path(), [&](int dir) { return ::renameat(dir, a.c_str(), dir, b.c_str()) == 0 ? 0 : 5; });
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

// Whether the process `pid` holds a watch on the folder (its notifiers list it by inode).
bool watched_by(pid_t pid, const std::filesystem::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return false;
  char ino[40];
  std::snprintf(ino, sizeof ino, " ino:%llx ", static_cast<unsigned long long>(st.st_ino));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec))
    if (slurp(e.path()).find(ino) != std::string::npos) return true;
  return false;
}

// The root's folders replaced or removed while the program runs: the markers stand in the
// "tmp" standing there, and a folder gone is made again. The root's path turned into a link
// to another folder, and back: each marker goes at the exit from the folder it was written
// in, so neither folder keeps one naming the ended process.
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

  // Its "tmp" renamed away and made again: the markers go into the one standing there, and
  // from the one that went. Both folders removed: made again, as at the start, the markers in
  // "tmp" again.
  const auto tmp_away = env.dir() / "tmp-away";
  ASSERT_TRUE(eventually([&] { return watched_by(app.pid, root / "tmp"); })) << slurp(env.log());
  std::filesystem::rename(root / "tmp", tmp_away);
  std::filesystem::create_directory(root / "tmp");
  ASSERT_TRUE(eventually([&] { return marked(root); })) << slurp(env.log());
  EXPECT_TRUE(eventually([&] {
    return !std::filesystem::exists(tmp_away / "tray.pid") && !std::filesystem::exists(tmp_away / "gui.pid");
  })) << slurp(env.log());
  std::filesystem::remove_all(root / "tmp");
  std::filesystem::remove_all(root / "config");
  ASSERT_TRUE(eventually([&] { return marked(root) && std::filesystem::is_directory(root / "config"); }))
      << slurp(env.log());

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
// one it can only read: its process is listed, a change of it is refused in the root's words
// and changes nothing, and the service's own rewrite of its configuration there is listed as
// it comes, also once the service has renamed that folder away and made it again); the root
// made (holding the service's configuration), the page shows that
// configuration and no notice. Bursts of quick changes of the root, each ending
// usable or missing, leave the notice saying how it ended; a read-only mount of the root is
// said as such. The root gone and made again, the same once more. The notice stays right when
// the window gets the focus back. The page's menu then ends the program as the icon's menu
// would. The program runs in this process without the superuser's way past folders' modes,
// so that a folder of another account keeps it out as it keeps out an ordinary user; this
// test is the last in the process, whose mounts are its own.
TEST(AppDataRoot, ThePageFollowsTheRootAndItsMenuExitsWithoutANotificationArea) {
  // Enough bursts that a list left on a read in passing shows in one of them.
  constexpr int kBursts = 16;
  // Mounts of this process's own, for a root on a read-only mount; where the system refuses
  // them, that step is left out and the test ends as a skip that says so.
  const bool own_mounts = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  ASSERT_TRUE(testsupport::give_up_folder_override());
  AppEnv env({.width = 1600, .height = 1000, .window_manager = true}, false);
  const auto root = env.dir() / "late-root";
  env.session().set("VELLMAR_DATA_ROOT", root.native());
  const std::string me = std::to_string(::getpid());
  // The service's account: another one where this test runs as the superuser.
  const uid_t service = ::geteuid() == 0 ? testsupport::kNobody : ::geteuid();
  const mode_t closed = ::geteuid() == 0 ? 0700 : 0000, read_only = 0755 & ~(::geteuid() == 0 ? 0 : 0200);
  // What the service makes, made beside the root and put in its place in one step (the
  // program never sees it half made); a folder may hold the service's configuration.
  auto put_in_place = [&](bool folder, mode_t mode, const std::string& config = "") {
    const auto made = env.dir() / "made-by-the-service";
    if (folder) {
      std::filesystem::create_directory(made);
      if (!config.empty()) {
        std::filesystem::create_directory(made / "config");
        testsupport::write_file(made / "config" / "config.json", config);
        for (const auto& p : {made / "config" / "config.json", made / "config"})
          if (::chown(p.c_str(), service, static_cast<gid_t>(-1)) != 0) return false;
      }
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
  const std::string not_a_folder = "\"vellmar's data folder " + root.native() +
                                   " is not a folder: a file stands in its place — remove that file; " + fix;
  const std::string access = "give your user access to it (the vellmar service's installer sets this up); vellmar picks "
                             "it up as soon as it can ";
  const std::string unreadable =
      "\"vellmar cannot read its data folder " + root.native() + ": permission denied — " + access + "read it.\"";
  const std::string unwritable =
      "\"vellmar cannot write to its data folder " + root.native() + ": permission denied — " + access + "write to it.\"";
  const std::string mounted_read_only =
      "\"vellmar cannot write to its data folder " + root.native() +
      ": the file system it lies on is mounted read-only — have it mounted read-write (the superuser can remount it); "
      "vellmar picks it up as soon as it can write to it.\"";
  // The service's configuration in the folder this account may only read.
  const std::string kept_process =
      R"({"id":"kept-read-only","name":"kept as it was","exe_path":"/usr/bin/true","launch_mode":"always","autolaunch":true})";
  const std::string kept = R"({"processes":[)" + kept_process + "]}";
  // The same configuration as the service rewrites it, one process added.
  const std::string rewritten = R"({"processes":[)" + kept_process +
                                R"(,{"id":"added-by-the-service","name":"added while read-only","exe_path":"/usr/bin/true"}]})";
  const std::string rewritten_again =
      R"({"processes":[)" + kept_process +
      R"(,{"id":"added-by-the-service","name":"added while read-only","exe_path":"/usr/bin/true"},)"
      R"({"id":"in-a-new-folder","name":"in a folder made again","exe_path":"/usr/bin/true"}]})";
  const std::string edit_unavailable =
      "\"true this process can be changed once vellmar can write to its data folder — see the notice above\"";
  const std::string arrival = "vellmar's data folder " + root.native() + " can be worked in now";
  const std::string save_refused = "\"vellmar cannot save " + (root / "config/config.json").native() +
                                   ": permission denied: your user may not write to it or to the folder " +
                                   (root / "config").native() +
                                   " that holds it — give your user write access to both (the vellmar service's "
                                   "installer sets this up), then try again; config.json was left as it was.\"";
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
      const std::string callout =
          R"(const n = document.querySelector('[data-testid="config-error"]'); return n ? n.innerText.trim() : '';)";
      const std::string toast =
          R"(const t = document.querySelector('[data-testid="toast-description"]'); return t ? t.innerText.trim() : '';)";
      const std::string exists = R"(return !!document.querySelector('[data-testid="$"]');)";
      auto shown = [&](const std::string& test_id) {
        std::string script = exists;
        return page.until(script.replace(script.find('$'), 1, test_id), "true");
      };
      // A line of the page's in the program's log, between the parts of the run.
      auto mark = [&](const std::string& line) {
        page.script("return await window.webkit.messageHandlers.vellmar.postMessage({ cmd: 'log_event', args: "
                    "{ level: 'info', message: '" + line + "' } }).then(() => 1);");
      };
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
          if (!eventually([&] { return testsupport::x11::active_window(xd) == other; })) continue;
          activate(xd, w);
          if (!eventually([&] { return testsupport::x11::active_window(xd) == w; })) continue;
          if (eventually([&] { return page.script(focus_rounds) != before; })) {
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
        // Every arrival of the root from here on is one of this round's.
        if (width == 780) mark("the narrow round");
        got["banner " + size] = page.until(banner, screen_banner);
        std::this_thread::sleep_for(500ms);
        got["shot missing " + size] = testsupport::capture_screen("desktop-data-root-missing-" + size + ".png");
        // One problem becoming another: the notice says each as it comes.
        put_in_place(false, 0);
        got["notice file " + size] = page.until(notice, not_a_folder);
        std::this_thread::sleep_for(500ms);
        got["shot file " + size] = testsupport::capture_screen("desktop-data-root-file-" + size + ".png");
        std::filesystem::remove(root);
        got["notice file gone " + size] = page.until(notice, missing);
        // The service makes its folder with its configuration, closed to this account: what it
        // holds is unknown, said once (the folder's words stand in the notice); then it opens it
        // for reading only: its process is listed.
        got["closed made " + size] = put_in_place(true, closed, kept) ? "made" : "not made";
        got["notice closed " + size] = page.until(notice, unreadable);
        got["callout closed " + size] = page.until(callout, "\"could not read config.json — showing the last copy this window read.\"");
        std::this_thread::sleep_for(500ms);
        got["shot closed " + size] = testsupport::capture_screen("desktop-data-root-closed-" + size + ".png");
        ::chmod(root.c_str(), read_only);
        got["notice read-only " + size] = page.until(notice, unwritable);
        got["rows read-only " + size] = page.until(rows, "\"kept-read-only\"");
        got["callout read-only " + size] = page.until(callout, "\"\"");
        got["write read-only " + size] = page.script(write_config);
        // The process can be selected, but its launch mode is not offered: the pane says why.
        page.script(R"(document.querySelector('[data-testid="process-row"][data-process-id="kept-read-only"]').click(); return 1;)");
        got["edit read-only " + size] =
            shown("launch-mode-off") == "true"
                ? page.until(R"(const why = document.querySelector('[data-testid="detail-blocked"]');
                               return document.querySelector('[data-testid="launch-mode-off"]').disabled + ' ' +
                                      (why ? why.innerText.trim() : '');)",
                             edit_unavailable)
                : "no launch mode";
        got["config read-only " + size] = slurp(root / "config" / "config.json") == kept ? "kept" : slurp(root / "config" / "config.json");
        // The service rewrites its configuration there: listed as it comes, with no focus
        // change or reload.
        got["rewrite read-only " + size] =
            replace_as(service, root / "config" / "config.json", rewritten) ? "rewritten" : "not rewritten";
        got["rows rewritten read-only " + size] = page.until(rows, "\"kept-read-only added-by-the-service\"");
        std::this_thread::sleep_for(500ms);
        got["shot read-only " + size] = testsupport::capture_screen("desktop-data-root-read-only-" + size + ".png");
        // Taken away whole; nothing was written in it.
        const auto gone = env.dir() / ("gone-" + size);
        std::filesystem::rename(root, gone);
        ::chmod(gone.c_str(), 0755);
        got["written read-only " + size] = std::filesystem::exists(gone / "tmp") ? "something" : "nothing";
        got["notice read-only gone " + size] = page.until(notice, missing);
        if (width == 1280) {
          // The service's folder, read-only to this account, made before its configuration's
          // folder: that folder, made later, is followed as any other.
          got["late made"] = put_in_place(true, read_only) ? "made" : "not made";
          got["notice late"] = page.until(notice, unwritable);
          std::this_thread::sleep_for(500ms);
          got["shot late"] = testsupport::capture_screen("desktop-data-root-read-only-empty-1280x800.png");
          got["late config"] = make_folder_as(service, root / "config") &&
                                       replace_as(service, root / "config" / "config.json", kept)
                                   ? "made"
                                   : "not made";
          got["rows late"] = page.until(rows, "\"kept-read-only\"");
          got["late rewrite"] = replace_as(service, root / "config" / "config.json", rewritten) ? "rewritten" : "not rewritten";
          got["rows late rewritten"] = page.until(rows, "\"kept-read-only added-by-the-service\"");
          // The service renames its configuration's folder away and makes it again with one
          // more process: followed as well.
          got["late renamed"] = rename_as(service, root / "config", root / "config.old") &&
                                        make_folder_as(service, root / "config") &&
                                        replace_as(service, root / "config" / "config.json", rewritten_again)
                                    ? "made again"
                                    : "not made again";
          got["rows late made again"] = page.until(rows, "\"kept-read-only added-by-the-service in-a-new-folder\"");
          // The service renames its whole folder away and makes it again, its configuration in
          // it: the list follows the folder standing there now, also through a later write, and
          // not the one that went.
          const auto late_old = env.dir() / "late-root.old";
          std::filesystem::rename(root, late_old);
          got["late root made again"] =
              put_in_place(true, read_only, R"({"processes":[)" + kept_process + R"(,{"id":"in-the-remade-root","name":"remade"}]})")
                  ? "made"
                  : "not made";
          got["rows late root made again"] = page.until(rows, "\"kept-read-only in-the-remade-root\"");
          got["late root old written"] =
              replace_as(service, late_old / "config" / "config.json", R"({"processes":[{"id":"in-the-old-root"}]})")
                  ? "written"
                  : "not written";
          // What that write made the page read again has passed: only a watch on the folder
          // standing there now brings the next write to the list.
          std::this_thread::sleep_for(1s);
          got["late root new written"] =
              replace_as(service, root / "config" / "config.json",
                         R"({"processes":[)" + kept_process +
                             R"(,{"id":"in-the-remade-root","name":"remade"},{"id":"written-later","name":"later"}]})")
                  ? "written"
                  : "not written";
          got["rows late root rewritten"] = page.until(rows, "\"kept-read-only in-the-remade-root written-later\"");
          ::chmod(late_old.c_str(), 0755);
          const auto late_gone = env.dir() / "gone-late";
          std::filesystem::rename(root, late_gone);
          ::chmod(late_gone.c_str(), 0755);
          got["notice late gone"] = page.until(notice, missing);
        }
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

        if (width == 1280) {
          // The configuration's folder renamed away and made again, its configuration holding
          // more each time: the list follows the folder standing at the name, with no focus
          // change. The first folder moved back in ends it as it was.
          const auto config_dir = root / "config", old_dir = root / "config.old";
          std::filesystem::rename(config_dir, old_dir);
          std::filesystem::create_directory(config_dir);
          const std::string process = R"({"id":"from-the-new-root","name":"made after the start"})";
          testsupport::write_file(config_dir / "config.json",
                                  R"({"processes":[)" + process + R"(,{"id":"in-the-new-folder","name":"new folder"}]})");
          got["rows new config folder"] = page.until(rows, "\"from-the-new-root in-the-new-folder\"");
          testsupport::write_file(config_dir / "config.json",
                                  R"({"processes":[)" + process +
                                      R"(,{"id":"in-the-new-folder","name":"new folder"},{"id":"written-later","name":"later"}]})");
          got["rows new config folder rewritten"] = page.until(rows, "\"from-the-new-root in-the-new-folder written-later\"");
          std::filesystem::remove_all(config_dir);
          std::filesystem::rename(old_dir, config_dir);
          got["rows config folder back"] = page.until(rows, "\"from-the-new-root\"");
          got["focus rounds through the config folders"] = page.script(focus_rounds) == focused ? "none" : "some";
        }

        if (width == 1280) {
          // The configuration's folder and file handed to the service's account: a change from
          // the page is refused in words that name config.json, and the file stays as it was.
          const auto config_dir = root / "config", config_file = config_dir / "config.json";
          const std::string before = slurp(config_file);
          for (const auto& p : {config_file, config_dir}) ::chown(p.c_str(), service, static_cast<gid_t>(-1));
          page.script(R"(document.querySelector('[data-testid="process-row"][data-process-id="from-the-new-root"]').click(); return 1;)");
          // The name typed in and the field left, as a person renames it.
          page.until(R"(return !!document.querySelector('#detail-name');)", "true");
          page.script(R"(const f = document.querySelector('#detail-name');
                         f.focus();
                         f.value = 'renamed where it may not be';
                         f.dispatchEvent(new Event('input', { bubbles: true }));
                         f.blur();
                         return 1;)");
          got["save refused"] = page.until(toast, save_refused);
          got["save refused field"] = page.until(R"(return document.querySelector('#detail-name').value;)",
                                                 "\"made after the start\"");
          got["save refused file"] = slurp(config_file) == before ? "as it was" : slurp(config_file);
          std::this_thread::sleep_for(500ms);
          got["shot save refused"] = testsupport::capture_screen("desktop-data-root-save-refused-1280x800.png");
          for (const auto& p : {config_file, config_dir}) ::chown(p.c_str(), ::geteuid(), static_cast<gid_t>(-1));
        }

        if (width == 1280) {
          // Bursts of quick changes: the root swapped with nothing about 600 times a second,
          // over more than one of the program's looks, ending usable or missing in turn. The
          // notice ends on how it ended, and the list, once the root is usable, on what its
          // configuration holds (not on a read that met the root away), while the window keeps
          // the focus.
          mark("the bursts");
          const auto aside = env.dir() / "aside";
          bool present = true;
          for (int burst = 0; burst < kBursts; ++burst) {
            const bool end_present = burst % 2 == 0;
            const auto swapping = std::chrono::steady_clock::now() + 1500ms;
            while (std::chrono::steady_clock::now() < swapping || present != end_present) {
              std::filesystem::rename(present ? root : aside, present ? aside : root);
              present = !present;
              std::this_thread::sleep_for(std::chrono::microseconds(1600));
            }
            got[common::format("burst {}", burst)] = page.until(notice, end_present ? "\"\"" : missing);
            if (end_present) got[common::format("burst {} rows", burst)] = page.until(rows, "\"from-the-new-root\"");
          }
          std::filesystem::rename(aside, root);
          got["notice after the bursts"] = page.until(notice, "\"\"");
          got["focus rounds through the bursts"] = page.script(focus_rounds) == focused ? "none" : "some";
          // The root's own folder mounted read-only: said as such, and taken up once more when it
          // can be written again.
          if (own_mounts) {
            bool mounted = ::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                           ::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
            got["notice mounted read-only"] = mounted ? page.until(notice, mounted_read_only) : "not mounted";
            got["rows mounted read-only"] = page.until(rows, "\"from-the-new-root\"");
            std::this_thread::sleep_for(500ms);
            got["shot mounted read-only"] = testsupport::capture_screen("desktop-data-root-mounted-read-only-" + size + ".png");
            ::umount2(root.c_str(), MNT_DETACH);
            got["notice unmounted"] = page.until(notice, "\"\"");
          }
        }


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
    EXPECT_EQ(at("callout closed"), "\"could not read config.json — showing the last copy this window read.\"");
    EXPECT_EQ(at("notice read-only"), unwritable);
    EXPECT_EQ(at("rows read-only"), "\"kept-read-only\"");
    EXPECT_EQ(at("callout read-only"), "\"\"");
    EXPECT_EQ(at("write read-only"), unwritable);
    EXPECT_EQ(at("edit read-only"), edit_unavailable);
    EXPECT_EQ(at("config read-only"), "kept");
    EXPECT_EQ(at("rewrite read-only"), "rewritten");
    EXPECT_EQ(at("rows rewritten read-only"), "\"kept-read-only added-by-the-service\"");
    EXPECT_EQ(at("written read-only"), "nothing");
    EXPECT_EQ(at("notice read-only gone"), missing);
    EXPECT_EQ(at("focus rounds through the changes"), "none");
    EXPECT_EQ(at("tray marker"), "written");
    EXPECT_EQ(at("gui marker"), "written");
    EXPECT_EQ(at("reports"), "written");
    EXPECT_EQ(at("rows"), "\"from-the-new-root\"");
    EXPECT_EQ(at("notice taken up"), "\"\"");
    EXPECT_EQ(at("focus rounds meanwhile"), "none");
    EXPECT_EQ(at("exit item"), "true");
    for (const char* shot : {"shot missing", "shot file", "shot closed", "shot read-only", "shot taken up", "shot menu"})
      EXPECT_FALSE(at(shot).empty()) << shot;
  }
  for (int burst = 0; burst < kBursts; ++burst) {
    EXPECT_EQ(got[common::format("burst {}", burst)], burst % 2 == 0 ? "\"\"" : missing) << burst;
    if (burst % 2 == 0) {
      EXPECT_EQ(got[common::format("burst {} rows", burst)], "\"from-the-new-root\"") << burst;
    }
  }
  EXPECT_EQ(got["notice after the bursts"], "\"\"");
  EXPECT_EQ(got["focus rounds through the bursts"], "none");
  if (own_mounts) {
    EXPECT_EQ(got["notice mounted read-only"], mounted_read_only);
    EXPECT_EQ(got["rows mounted read-only"], "\"from-the-new-root\"");
    EXPECT_FALSE(got["shot mounted read-only"].empty());
    EXPECT_EQ(got["notice unmounted"], "\"\"");
  }
  EXPECT_EQ(got["late made"], "made");
  EXPECT_EQ(got["notice late"], unwritable);
  EXPECT_FALSE(got["shot late"].empty());
  EXPECT_EQ(got["save refused"], save_refused);
  EXPECT_EQ(got["save refused file"], "as it was");
  EXPECT_EQ(got["save refused field"], "\"made after the start\"");
  EXPECT_FALSE(got["shot save refused"].empty());
  EXPECT_EQ(got["late config"], "made");
  EXPECT_EQ(got["rows late"], "\"kept-read-only\"");
  EXPECT_EQ(got["late rewrite"], "rewritten");
  EXPECT_EQ(got["rows late rewritten"], "\"kept-read-only added-by-the-service\"");
  EXPECT_EQ(got["late renamed"], "made again");
  EXPECT_EQ(got["rows late made again"], "\"kept-read-only added-by-the-service in-a-new-folder\"");
  EXPECT_EQ(got["late root made again"], "made");
  EXPECT_EQ(got["rows late root made again"], "\"kept-read-only in-the-remade-root\"");
  EXPECT_EQ(got["late root old written"], "written");
  EXPECT_EQ(got["late root new written"], "written");
  EXPECT_EQ(got["rows late root rewritten"], "\"kept-read-only in-the-remade-root written-later\"");
  EXPECT_EQ(got["rows new config folder"], "\"from-the-new-root in-the-new-folder\"");
  EXPECT_EQ(got["rows new config folder rewritten"], "\"from-the-new-root in-the-new-folder written-later\"");
  EXPECT_EQ(got["rows config folder back"], "\"from-the-new-root\"");
  EXPECT_EQ(got["focus rounds through the config folders"], "none");
  EXPECT_EQ(got["notice late gone"], missing);
  EXPECT_EQ(got["focus round"], "seen");
  EXPECT_EQ(got["notice after focus"], missing);
  EXPECT_EQ(got["tray host"], R"({"ok":false})");
  // The root's arrival said once in each round, outside the bursts and the mount (whose
  // arrivals are as many as the program's looks happened to see).
  const std::string log = slurp(env.log());
  const auto bursts = log.find("[ui] the bursts"), narrow = log.find("[ui] the narrow round");
  ASSERT_NE(bursts, std::string::npos);
  ASSERT_NE(narrow, std::string::npos);
  EXPECT_EQ(count_in(log.substr(0, bursts), arrival), 1) << log;
  EXPECT_EQ(count_in(log.substr(narrow), arrival), 1) << log;
  // The folder the service had not made in the root it let this account only read, once in
  // each round and twice in the late one (the root made again there is another folder, watched
  // anew): the rest of that root was watched all the same, and
  // so was the configuration's folder from the moment it came (said once: made anew, it was
  // followed without a word).
  const std::string tmp = (root / "tmp").native(), config_dir = (root / "config").native();
  const std::string watched_later = " does not exist — it is watched from the moment it appears\n";
  EXPECT_EQ(count_in(log, "not watching " + tmp + " in a data folder vellmar can only read: " + tmp + watched_later), 4)
      << log;
  EXPECT_EQ(count_in(log, "not watching " + config_dir + " in a data folder vellmar can only read: " + config_dir +
                              watched_later),
            1)
      << log;
  EXPECT_EQ(count_in(log, "watching " + config_dir + ", which appeared in a data folder vellmar can only read"), 1) << log;
  // That folder's lock, in words too (as is the read-only mount's, where the folder is there).
  EXPECT_GE(count_in(log, "could not open the vellmar json lock " + tmp + "/json.lock (" + tmp +
                              " does not exist; vellmar can only read its data folder) — json access will proceed unlocked"),
            1)
      << log;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    if (line.find("json.lock") != std::string::npos || line.find("not watching") != std::string::npos) {
      EXPECT_EQ(line.find("os error"), std::string::npos) << line;
    }
  }
  // The icon menu's exit: no service here, so nothing to stop; the layout written, the markers gone.
  EXPECT_EQ(count_in(log, "the vellmar service is not installed on this machine: nothing to stop on exit"), 1) << log;
  EXPECT_EQ(count_in(log, "could not stop the service"), 0) << log;
  EXPECT_NE(slurp(env.layout()).find("\"window\": {"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root / "tmp/tray.pid"));
  EXPECT_FALSE(std::filesystem::exists(root / "tmp/gui.pid"));
  // The rest held; the step the system left out is said as a skip, not a pass.
  if (!own_mounts) GTEST_SKIP() << "not tried: a root on a read-only mount (no mounts of this process's own)";
}

}  // namespace
