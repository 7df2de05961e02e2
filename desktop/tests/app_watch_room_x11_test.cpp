// The program started while this account's file watchers are all in use by other programs
// (the system's limit on inotify instances reached), in the real window: the data folder is
// watched from the moment the system has room, and the page's list follows config.json from
// then on, also after the data folder was replaced while there was again no room. Each
// refusal is said once, in the program's own words, and the markers are written once per
// folder. The program runs in this process, in a user namespace of the test's own, where the
// limit is the test's to set (the machine's stays as it is); the shell runs once per process,
// so this is the only test here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "app_page.h"
#include "common/fd.h"
#include "common/text.h"
#include "run/run.h"
#include "tcc/tcc.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;
using testsupport::slurp;

int count_in(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool put(const char* path, const std::string& text) {
  common::Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// This account's limit on notifiers in the test's namespace.
bool limit_notifiers(int n) { return put("/proc/sys/user/max_inotify_instances", std::to_string(n)); }

std::string config_of(const std::vector<std::string>& ids) {
  std::string out = R"({"processes":[)";
  for (std::size_t i = 0; i < ids.size(); ++i)
    out += std::string(i ? "," : "") + R"({"id":")" + ids[i] + R"(","name":")" + ids[i] + R"(","exe_path":"/usr/bin/true"})";
  return out + "]}";
}

std::string ids_text(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return "\"" + out + "\"";
}

// Set in the test's own start inside the user namespace.
constexpr const char* kInside = "VELLMAR_TEST_OWN_USER_NAMESPACE";
// The start inside could not have a namespace of its own.
constexpr int kNoNamespace = 77;

TEST(AppWatchRoom, AWatcherRefusedForWantOfANotifierComesBackOnceThereIsRoom) {
  const std::string self = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                           std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (!std::getenv(kInside)) {
    // The web engine's library starts a thread as it loads, and a process with threads cannot
    // take a user namespace: this test starts again, in one of its own made by a child (one
    // thread after the fork), as its superuser there, where this account's limits are the
    // test's to set (the machine's stay as they are).
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    if (child == 0) {
      if (::unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        ::_exit(kNoNamespace);
      ::setenv(kInside, "1", 1);
      std::string filter = "--gtest_filter=" + self;
      char exe[] = "/proc/self/exe";
      char* argv[] = {exe, filter.data(), nullptr};
      ::execv(exe, argv);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_GT(child, 0);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no user namespace of this test's own";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in its own namespace failed (above)";
    return;
  }

  AppEnv env;
  const auto root = env.dir() / "root";
  std::filesystem::create_directories(root / "config");
  testsupport::write_file(root / "config" / "config.json", config_of({"first", "second"}));
  env.session().set("VELLMAR_DATA_ROOT", root.native());
  const std::string refused = "could not watch " + root.native() +
                              ": the file watchers this account may start are all in use (the system's "
                              "fs.inotify.max_user_instances, which other programs' watchers count towards) — vellmar "
                              "keeps trying, and follows it from the moment it can start its file watcher";
  const std::string back = "watching " + root.native() + " now: the system lets vellmar start its file watcher";
  const std::string tray_marker = "wrote " + (root / "tmp" / "tray.pid").native();

  // The account's notifiers used up: one allowed, and held here (or by a helper of the session).
  ASSERT_TRUE(limit_notifiers(1));
  common::Fd held(::inotify_init1(IN_CLOEXEC));

  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.screen = std::make_shared<tcc::FakeScreenAccess>(true);
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      const std::string rows =
          R"(return [...document.querySelectorAll('[data-testid="process-row"]')].map((r) => r.dataset.processId).join(' ');)";
      auto log_has = [&](const std::string& line, int n) {
        return testsupport::eventually([&] { return count_in(slurp(env.log()), line) >= n; });
      };
      got["rows at the start"] = page.until(rows, ids_text({"first", "second"}));
      got["refused at the start"] = log_has(refused, 1) ? "said" : "not said";

      // Room again: the list follows config.json, each rewrite of it.
      got["room"] = limit_notifiers(128) ? "made" : "not made";
      const std::vector<std::string> four = {"first", "second", "third", "fourth"};
      testsupport::write_file(root / "config" / "config.json", config_of(four));
      got["rows once there is room"] = page.until(rows, ids_text(four));
      const std::vector<std::string> six = {"first", "second", "third", "fourth", "fifth", "sixth"};
      testsupport::write_file(root / "config" / "config.json", config_of(six));
      got["rows rewritten"] = page.until(rows, ids_text(six));

      // No room again, and the data folder replaced meanwhile: its list is shown as it is
      // taken up, the new refusal said once however long it lasts, its markers written once.
      got["room taken"] = limit_notifiers(1) ? "taken" : "not taken";
      const auto made = env.dir() / "made", old = env.dir() / "old-root";
      std::filesystem::create_directories(made / "config");
      const std::vector<std::string> replaced = {"in-the-new-folder"};
      testsupport::write_file(made / "config" / "config.json", config_of(replaced));
      std::filesystem::rename(root, old);
      std::filesystem::rename(made, root);
      got["rows of the new folder"] = page.until(rows, ids_text(replaced));
      got["refused again"] = log_has(refused, 2) ? "said" : "not said";
      // A few of the program's looks at its data folder, and of its watcher's tries.
      std::this_thread::sleep_for(4s);
      const std::vector<std::string> later = {"in-the-new-folder", "later"};
      got["room again"] = limit_notifiers(128) ? "made" : "not made";
      testsupport::write_file(root / "config" / "config.json", config_of(later));
      got["rows once there is room again"] = page.until(rows, ids_text(later));
      const std::vector<std::string> last = {"in-the-new-folder", "later", "last"};
      testsupport::write_file(root / "config" / "config.json", config_of(last));
      got["rows rewritten again"] = page.until(rows, ids_text(last));
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["rows at the start"], ids_text({"first", "second"}));
  EXPECT_EQ(got["refused at the start"], "said");
  EXPECT_EQ(got["room"], "made");
  EXPECT_EQ(got["rows once there is room"], ids_text({"first", "second", "third", "fourth"}));
  EXPECT_EQ(got["rows rewritten"], ids_text({"first", "second", "third", "fourth", "fifth", "sixth"}));
  EXPECT_EQ(got["room taken"], "taken");
  EXPECT_EQ(got["rows of the new folder"], ids_text({"in-the-new-folder"}));
  EXPECT_EQ(got["refused again"], "said");
  EXPECT_EQ(got["room again"], "made");
  EXPECT_EQ(got["rows once there is room again"], ids_text({"in-the-new-folder", "later"}));
  EXPECT_EQ(got["rows rewritten again"], ids_text({"in-the-new-folder", "later", "last"}));
  const std::string log = slurp(env.log());
  // Each refusal said once, and its end once; the markers written at the start and once in the
  // folder that replaced the first.
  EXPECT_EQ(count_in(log, refused), 2) << log;
  EXPECT_EQ(count_in(log, back), 2) << log;
  EXPECT_EQ(count_in(log, tray_marker), 2) << log;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    if (line.find("could not watch") != std::string::npos) {
      EXPECT_EQ(line.find("os error"), std::string::npos) << line;
    }
  }
}

}  // namespace
