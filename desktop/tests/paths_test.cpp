#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "awake/awake.h"
#include "commands/job_control.h"
#include "common/text.h"
#include "json_io/json_io.h"
#include "paths/follow.h"
#include "paths/paths.h"
#include "pid_file/pid_file.h"
#include "seam/seam.h"
#include "support.h"
#include "sys/fs.h"
#include "sys/tools.h"
#include "tcc/tcc.h"
#include "watchers/watchers.h"

namespace {

using namespace std::string_view_literals;

struct Case {
  const char* root;
  std::string_view input;
  const char* resolved;  // null: refused with `error`
  const char* error;
};

TEST(ResolveInRoot, AcceptsPathsInsideTheRootAndRefusesTheRest) {
  const Case cases[] = {
      {"/srv/data/", "config/config.json", "/srv/data/config/config.json", nullptr},
      {"/srv/data", "  config/config.json \t", "/srv/data/config/config.json", nullptr},
      {"/srv/data", "./tmp/./app_states.json", "/srv/data/tmp/app_states.json", nullptr},
      {"/srv/data", ".", "/srv/data", nullptr},
      {"/srv/data", "/srv/data/logs", "/srv/data/logs", nullptr},
      {"/srv/data", "tmp//x.json", "/srv/data/tmp/x.json", nullptr},
      {"/", "/etc/hosts", "/etc/hosts", nullptr},
      {"/srv/data", "", nullptr, "path is empty"},
      {"/srv/data", " \u3000\n", nullptr, "path is empty"},
      {"/srv/data", " logs/../config/config.json ", nullptr, "path must not contain '..': logs/../config/config.json"},
      {"/srv/data", "/etc/hosts", nullptr, "path escapes the vellmar data directory: /etc/hosts"},
      {"/srv/data", "/srv/database/x", nullptr, "path escapes the vellmar data directory: /srv/database/x"},
      {"/Library/Application Support/Vellmar", "/library/application support/vellmar/x", nullptr,
       "path escapes the vellmar data directory: /library/application support/vellmar/x"},
      // The system would stop reading at the NUL and open config.json instead.
      {"/srv/data", "config/config.json\0.bak"sv, nullptr, "path must not contain a NUL byte: \"config/config.json\\u0000.bak\""},
      {"/srv/data", "\0"sv, nullptr, "path must not contain a NUL byte: \"\\u0000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + std::string(c.input));
    auto r = paths::resolve_in_root(c.root, c.input);
    if (c.resolved) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->native(), c.resolved);
    } else {
      ASSERT_FALSE(r.ok()) << r->native();
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ResolveInRoot, ComparesRawBytesNotTheirTextRendering) {
  // Both invalid bytes read as U+FFFD in text; as bytes they are different folders.
  auto r = paths::resolve_in_root("/srv/\xff", "/srv/\xfe/secret");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "path escapes the vellmar data directory: /srv/\xEF\xBF\xBD/secret");
  EXPECT_TRUE(paths::resolve_in_root("/srv/\xff", "/srv/\xff/x").ok());
}

TEST(CompareKey, DropsEveryTrailingSlash) {
  EXPECT_EQ(paths::compare_key("/srv/data//"), "/srv/data");
  EXPECT_EQ(paths::compare_key("/"), "");
  EXPECT_EQ(paths::compare_key("rel/x"), "rel/x");
}

TEST(DataRoot, ComesFromTheEnvironmentUnlessEmpty) {
  sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
  ::setenv("VELLMAR_DATA_ROOT", " rel/root ", 1);
  EXPECT_EQ(paths::data_root().native(), " rel/root ");
  ::setenv("VELLMAR_DATA_ROOT", "", 1);
  EXPECT_EQ(paths::data_root().native(), "/var/lib/vellmar");
  ::unsetenv("VELLMAR_DATA_ROOT");
  EXPECT_EQ(paths::data_root().native(), "/var/lib/vellmar");
  // The other platform's place stays its own.
  sys::tools::override_platform_for_tests(sys::tools::Platform::Macos);
  EXPECT_EQ(paths::data_root().native(), "/Library/Application Support/Vellmar");
  sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
}

TEST(DataRoot, AProblemWithTheFolderIsSaidSoThatItCanBeFixed) {
  testsupport::TempDir dir;
  ::unsetenv("VELLMAR_DATA_ROOT");
  EXPECT_EQ(paths::root_problem(dir.path()), std::nullopt);
  EXPECT_EQ(paths::root_problem(dir / "none"),
            "vellmar's data folder " + (dir / "none").native() +
                " does not exist, so nothing here can be changed — install the vellmar service (it creates that "
                "folder); vellmar picks it up as soon as the folder is there.");
  testsupport::write_file(dir / "file", "");
  EXPECT_EQ(paths::root_problem(dir / "file"),
            "vellmar's data folder " + (dir / "file").native() +
                " is not a folder: a file stands in its place — remove that file and install the vellmar service (it "
                "creates that folder); vellmar picks it up as soon as the folder is there.");
  // A root the person chose names the variable to change, which only a new start reads.
  ::setenv("VELLMAR_DATA_ROOT", (dir / "none").c_str(), 1);
  EXPECT_EQ(paths::root_problem(dir / "none"),
            "vellmar's data folder " + (dir / "none").native() +
                " does not exist, so nothing here can be changed — vellmar picks it up as soon as the folder is there; "
                "to use another folder, point VELLMAR_DATA_ROOT at the vellmar service's data folder, then exit vellmar "
                "from its menu and start it again.");
  ::setenv("VELLMAR_DATA_ROOT", (dir / "file").c_str(), 1);
  EXPECT_EQ(paths::root_problem(dir / "file"),
            "vellmar's data folder " + (dir / "file").native() +
                " is not a folder: a file stands in its place — remove that file; vellmar picks it up as soon as the "
                "folder is there; to use another folder, point VELLMAR_DATA_ROOT at the vellmar service's data folder, "
                "then exit vellmar from its menu and start it again.");
  ::unsetenv("VELLMAR_DATA_ROOT");
  if (::geteuid() != 0) {  // the superuser reads every folder
    std::filesystem::create_directories(dir / "closed");
    std::filesystem::permissions(dir / "closed", std::filesystem::perms::none);
    EXPECT_EQ(paths::root_problem(dir / "closed"),
              "vellmar cannot read its data folder " + (dir / "closed").native() +
                  ": permission denied — give your user access to it (the vellmar service's installer sets this "
                  "up); vellmar picks it up as soon as it can read it.");
    std::filesystem::permissions(dir / "closed", std::filesystem::perms::owner_all);
  }
}

// The root is the service's to make: no writer makes it, nor any folder above it, whether
// it is missing or a file stands in its place; those that answer a person say why in the
// notice's words, and the periodic screen report says so once.
TEST(DataRoot, NoWriterMakesTheRootOrAnythingAboveIt) {
  testsupport::TempDir dir;
  struct NoPower : awake::Power {
    common::Result<std::uint32_t, std::uint32_t> create() override { return std::uint32_t{1}; }
    std::uint32_t declare() override { return 0; }
    void release(std::uint32_t) override {}
  } power;
  tcc::FakeScreenAccess screen(true);
  sys::override_self_exe_for_tests(dir / "app/vellmar-desktop");  // no self-check beside it
  using Outcome = std::function<std::string(const std::filesystem::path&)>;  // the refusal's words, if any
  auto errno_of = [](int e) { return sys::error_text(e); };
  struct Writer {
    const char* what;
    Outcome run;
    bool says_why = false;  // answers in the notice's words
  } writers[] = {
      {"pid marker", [&](const auto& r) { auto w = pid_file::write(r, "tmp/tray.pid"); return w ? "" : errno_of(w.error()); }},
      {"screen report", [&](const auto& r) { auto w = tcc::write_report(r, true, true); return w ? "" : errno_of(w.error()); }},
      {"screen report pass", [&](const auto& r) {
         testsupport::LogRecorder log;
         for (int i = 0; i < 3; ++i) tcc::report_once(r, screen);
         auto problem = paths::root_problem(r);
         return log.count(common::log::Level::Warn, "could not write the screen recording report: " + *problem) == 1
                    ? *problem : std::string("not said once");
       }, true},
      {"keep-awake report", [&](const auto& r) {
         testsupport::LogRecorder log;
         awake::Holder h(r, power);
         h.pass(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
         auto problem = paths::root_problem(r);
         return log.has(common::log::Level::Warn, *problem) ? *problem : std::string("not said");
       }, true},
      {"watching", [&](const auto& r) {
         auto w = watchers::spawn(r, [](const watchers::FileChange&) {});
         return w ? std::string() : w.error();
       }, true},
      {"folder under the root", [&](const auto& r) {
         auto w = sys::open_folder_under(r, r / "ipc/jobs", 0750);
         return w ? "" : errno_of(w.error());
       }},
      {"attachments folder", [&](const auto& r) {
         auto w = paths::place(r / "ipc/issue-attachments", 0770);
         return w ? "" : errno_of(w.error());
       }},
      {"service request", [&](const auto& r) {
         seam::Seam s;
         s.root = r;
         auto w = s.ask(seam::Verb::Restart, std::nullopt, nullptr);
         return w ? std::string() : w.error();
       }, true},
  };
  testsupport::write_file(dir / "file", "kept");
  for (const auto& root : {dir / "above/vellmar", dir / "file", dir / "file/vellmar"}) {
    ::setenv("VELLMAR_DATA_ROOT", root.c_str(), 1);
    for (const auto& w : writers) {
      SCOPED_TRACE(root.native() + ": " + w.what);
      std::string refused = w.run(root);
      EXPECT_FALSE(refused.empty());
      if (w.says_why) {
        EXPECT_EQ(refused, paths::root_problem(root).value_or("(no problem)"));
      }
      EXPECT_FALSE(std::filesystem::exists(dir / "above"));
      EXPECT_EQ(testsupport::read_file(dir / "file"), "kept");
    }
  }
  ::unsetenv("VELLMAR_DATA_ROOT");
  // Below a root that is there, the folders on the way are made.
  std::filesystem::create_directories(dir / "above/vellmar");
  ASSERT_TRUE(sys::open_folder_under(dir / "above/vellmar", dir / "above/vellmar/ipc/jobs", 0750).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "above/vellmar/ipc/jobs"));
  ASSERT_TRUE(pid_file::write(dir / "above/vellmar", "tmp/tray.pid").ok());
}

// What a follower reported, in order: "arrived" or "lost: <why>".
struct Heard {
  std::mutex mu;
  std::vector<std::string> said;
  void add(std::string what) {
    std::lock_guard lock(mu);
    said.push_back(std::move(what));
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mu);
    return said;
  }
  bool until(std::size_t n) {
    for (int i = 0; i < 6000 && now().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return now().size() >= n;
  }
};

std::unique_ptr<paths::RootFollower> follow(const std::filesystem::path& root, Heard& heard) {
  auto f = paths::RootFollower::start(
      root, paths::root_folder(root), [&heard] {
        heard.add("arrived");
        return true;
      },
      [&heard](const std::string& why) { heard.add("lost: " + why); }, [](const std::optional<std::string>&) {},
      std::chrono::milliseconds(5));
  EXPECT_TRUE(f.ok());
  return f ? std::move(f).value() : nullptr;
}

// A root that is missing, a file or closed to this user when the follower starts is
// reported once as it becomes a folder that can be worked in; one that stays as it was
// reports nothing, and one made again in its place is a new arrival.
TEST(RootFollower, ReportsTheRootBecomingUsableOnceAndEachTimeAfterItWent) {
  testsupport::TempDir dir;
  ::unsetenv("VELLMAR_DATA_ROOT");
  const auto root = dir / "root";
  struct Start {
    const char* what;
    std::function<void()> make_bad, mend;
  } starts[] = {
      {"missing", [] {}, [&] { std::filesystem::create_directory(root); }},
      {"a file", [&] { testsupport::write_file(root, "x"); },
       [&] {
         std::filesystem::remove(root);
         std::filesystem::create_directory(root);
       }},
      {"closed", [&] {
         std::filesystem::create_directory(root);
         std::filesystem::permissions(root, std::filesystem::perms::none);
       },
       [&] { std::filesystem::permissions(root, std::filesystem::perms::owner_all); }},
  };
  for (auto& start : starts) {
    SCOPED_TRACE(start.what);
    if (std::string(start.what) == "closed" && ::geteuid() == 0) continue;  // the superuser reads every folder
    std::filesystem::remove_all(root);
    start.make_bad();
    Heard heard;
    auto f = follow(root, heard);
    start.mend();
    ASSERT_TRUE(heard.until(1));
    // Made again in its place: another folder, taken up again (its going may be seen first).
    std::filesystem::remove(root);
    std::filesystem::create_directory(root);
    ASSERT_TRUE(heard.until(2));
    if (heard.now()[1] != "arrived") {
      ASSERT_TRUE(heard.until(3));
    }
    auto said = heard.now();
    EXPECT_EQ(said.front(), "arrived");
    EXPECT_EQ(said.back(), "arrived");
    std::size_t before = said.size();
    // Gone: said once in the notice's words.
    std::filesystem::remove(root);
    ASSERT_TRUE(heard.until(before + 1));
    EXPECT_EQ(heard.now()[before], "lost: " + *paths::root_problem(root));
    f.reset();
    EXPECT_EQ(heard.now().size(), before + 1);
  }
  // A root that stands as the caller found it is no news: the first thing heard is its going.
  std::filesystem::create_directory(root);
  Heard heard;
  auto f = follow(root, heard);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::filesystem::remove(root);
  ASSERT_TRUE(heard.until(1));
  EXPECT_EQ(heard.now().front().rfind("lost: ", 0), 0u);
}

// A child process that runs `body` as an ordinary user: uid 65534 where this test runs as the
// superuser (no folder's mode keeps the superuser out), this test's own user otherwise. The
// body writes its report, a line at a time, to the descriptor it gets, and may wait on the
// other one, which reads end of file once the test is done with it.
class AsUser {
 public:
  using Body = std::function<void(int report, int done)>;
  // With `ordinary` false the child keeps this test's own user (its body may then give itself
  // a mount namespace of its own).
  explicit AsUser(const Body& body, bool ordinary = true) {
    int report[2], done[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(done[1]);
      if (ordinary && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0))
        ::_exit(3);
      body(report[1], done[0]);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(done[0]);
    report_ = report[0];
    done_ = done[1];
  }
  ~AsUser() {
    finish();
    if (report_ >= 0) ::close(report_);
  }
  // Who the body runs as, for the folders the test hands over to it.
  static uid_t uid() { return ::geteuid() == 0 ? kUser : ::geteuid(); }
  static gid_t gid() { return ::geteuid() == 0 ? kUser : ::getegid(); }
  // The body's next line; "(ended)" at its end, "(nothing for a minute)" when it stays quiet.
  std::string next() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (report_ < 0) return "(ended)";
      if (left.count() <= 0) return "(nothing for a minute)";
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(report_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(report_);
        report_ = -1;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Lets the body end and waits for it; the lines it reported that were not read yet.
  std::vector<std::string> finish() {
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    std::vector<std::string> rest;
    for (std::string line = next(); line != "(ended)" && line != "(nothing for a minute)"; line = next())
      rest.push_back(line);
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return rest;
  }
  int exit_code() const { return exit_; }

 private:
  static constexpr uid_t kUser = testsupport::kNobody;
  pid_t pid_ = -1;
  int report_ = -1, done_ = -1, exit_ = -1;
  std::string buf_;
};

void say(int fd, const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(fd, out.data(), out.size());
}

// A folder of the given mode, owned by the user the child runs as, made beside the root and
// put in its place in one step (the follower never sees it half made).
void put_folder(const std::filesystem::path& root, mode_t mode) {
  auto made = root.parent_path() / "made";
  std::filesystem::create_directory(made);
  ASSERT_EQ(::chown(made.c_str(), AsUser::uid(), AsUser::gid()), 0);
  ASSERT_EQ(::chmod(made.c_str(), mode), 0);
  std::filesystem::rename(made, root);
}

void put_file(const std::filesystem::path& root) {
  auto made = root.parent_path() / "made";
  testsupport::write_file(made, "not a folder");
  std::filesystem::rename(made, root);
}

// The words for each state of the root, as this program's user meets it.
struct RootWords {
  std::string missing, not_a_folder, unreadable, unwritable;
  explicit RootWords(const std::filesystem::path& root) {
    const std::string shown = root.native(), fix = "install the vellmar service (it creates that folder); vellmar "
                                                   "picks it up as soon as the folder is there.";
    missing = "vellmar's data folder " + shown + " does not exist, so nothing here can be changed — " + fix;
    not_a_folder = "vellmar's data folder " + shown +
                   " is not a folder: a file stands in its place — remove that file and install the vellmar service (it "
                   "creates that folder); vellmar picks it up as soon as the folder is there.";
    unreadable = "vellmar cannot read its data folder " + shown +
                 ": permission denied — give your user access to it (the vellmar service's installer sets this up); "
                 "vellmar picks it up as soon as it can read it.";
    unwritable = "vellmar cannot write to its data folder " + shown +
                 ": permission denied — give your user access to it (the vellmar service's installer sets this up); "
                 "vellmar picks it up as soon as it can write to it.";
  }
};

// Every change of the root's state is heard as it happens, in the words of that state, also
// where one problem becomes another; the folder coming and going is heard as before, and a
// folder this user can read but not write counts as gone.
// An arrival whose work could not start on the root (it went again meanwhile) is tried again
// at the next look that finds the root usable, until it is taken up; then not again.
TEST(RootFollower, AnArrivalNotTakenUpIsTriedAgain) {
  testsupport::TempDir dir;
  ::unsetenv("VELLMAR_DATA_ROOT");
  const auto root = dir / "root";
  Heard heard;
  std::atomic<int> refusals{2};
  auto f = paths::RootFollower::start(
      root, paths::root_folder(root),
      [&] {
        heard.add("arrived");
        return refusals.fetch_sub(1) <= 0;
      },
      [&heard](const std::string& why) { heard.add("lost: " + why); }, [](const std::optional<std::string>&) {},
      std::chrono::milliseconds(5));
  ASSERT_TRUE(f.ok());
  std::filesystem::create_directory(root);
  ASSERT_TRUE(heard.until(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(heard.now(), (std::vector<std::string>{"arrived", "arrived", "arrived"}));
}

TEST(RootFollower, TellsEveryChangeOfTheRootsState) {
  testsupport::TempDir dir;
  ::unsetenv("VELLMAR_DATA_ROOT");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the child reaches the root through it
  const auto root = dir / "root";
  const RootWords words(root);
  AsUser child([&](int report, int done) {
    auto f = paths::RootFollower::start(
        root, paths::root_folder(root),
        [report] {
          say(report, "arrived");
          return true;
        },
        [report](const std::string& why) { say(report, "lost: " + why); },
        [report, &root](const std::optional<std::string>& problem) {
          // What the page is answered when it asks on hearing it: the same.
          say(report, "now: " + problem.value_or("usable") + (paths::seen_problem(root) == problem ? "" : " (not the answer)"));
        },
        std::chrono::milliseconds(5));
    if (!f) return say(report, "not started: " + f.error());
    say(report, "started");
    char c;
    while (::read(done, &c, 1) > 0) {
    }
  });
  ASSERT_EQ(child.next(), "started");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> heard;
  } steps[] = {
      {"a file where the folder is missing", [&] { put_file(root); }, {"now: " + words.not_a_folder}},
      {"the file replaced by nothing", [&] { std::filesystem::remove(root); }, {"now: " + words.missing}},
      {"made by another account, closed to this one", [&] { put_folder(root, 0); }, {"now: " + words.unreadable}},
      {"opened for reading only", [&] { ::chmod(root.c_str(), 0500); }, {"now: " + words.unwritable}},
      // The same words, of another folder: whoever watches the root takes that one up.
      {"replaced by another it can only read", [&] { put_folder(root, 0500); }, {"now: " + words.unwritable}},
      {"opened for writing", [&] { ::chmod(root.c_str(), 0700); }, {"now: usable", "arrived"}},
      {"closed for writing again", [&] { ::chmod(root.c_str(), 0500); },
       {"now: " + words.unwritable, "lost: " + words.unwritable}},
      {"gone", [&] { std::filesystem::remove(root); }, {"now: " + words.missing}},
      {"made again", [&] { put_folder(root, 0700); }, {"now: usable", "arrived"}},
      // Another usable folder in its place: taken up again, and no news for the notice.
      {"replaced by another", [&] { put_folder(root, 0700); }, {"arrived"}},
      {"a file in its place", [&] {
         testsupport::write_file(dir / "made", "not a folder");
         ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "made").c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE), 0);
         std::filesystem::remove(dir / "made");
       }, {"now: " + words.not_a_folder, "lost: " + words.not_a_folder}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<std::string> heard;
    for (std::size_t i = 0; i < step.heard.size(); ++i) heard.push_back(child.next());
    EXPECT_EQ(heard, step.heard);
  }
  EXPECT_EQ(child.finish(), std::vector<std::string>{});
  EXPECT_EQ(child.exit_code(), 0);
}

// The root's own folder mounted read-only in a mount namespace of this process's own; false
// where the system refuses one.
bool mount_read_only(const std::filesystem::path& at) {
  if (::unshare(CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER)) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A root this user can read but not write (another account's folder, or one on a read-only
// mount) is read as any other: the page gets its documents, the lock that cannot be had is
// said once however often it reads, and every write is refused in the root's own words (the
// page's, a marker, a document whose folder is missing below it), changing nothing. A folder
// this user cannot look into is no empty one: its documents are refused in its words too.
TEST(DataRoot, ARootThisUserCanOnlyReadIsReadAndNeverWritten) {
  VELLMAR_SKIP_UNLESS_ROOT();
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto root = dir / "root";
  const RootWords words(root);
  const std::string config = R"({"processes":[{"id":"kept","name":"kept as it was"}]})";
  const std::string mounted_read_only =
      "vellmar cannot write to its data folder " + root.native() +
      ": the file system it lies on is mounted read-only — have it mounted read-write (the superuser can remount it); "
      "vellmar picks it up as soon as it can write to it.";
  struct Case {
    const char* what;
    mode_t mode;
    bool mount;
    std::string problem;
    bool readable;
  } cases[] = {
      {"another account's folder, read-only to this user", 0555, false, words.unwritable, true},
      {"a folder on a read-only mount", 0755, true, mounted_read_only, true},
      {"a folder closed to this user", 0, false, words.unreadable, false},
  };
  ::setenv("VELLMAR_DATA_ROOT", root.c_str(), 1);
  std::string untried;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The service's folder, with its configuration and its lock (not this user's to write),
    // made beside the root and put in its place in one step.
    const auto made = dir / "made";
    std::filesystem::create_directories(made / "config");
    std::filesystem::create_directories(made / "tmp");
    testsupport::write_file(made / "config/config.json", config);
    testsupport::write_file(made / "tmp/json.lock", "", 0440);
    ASSERT_EQ(::chown(made.c_str(), AsUser::uid(), AsUser::gid()), 0);
    ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
    std::filesystem::rename(made, root);
    AsUser child(
        [&](int report, int) {
          if (c.mount && !mount_read_only(root)) return say(report, "(no read-only mount here)");
          testsupport::LogRecorder log;
          say(report, paths::root_problem(root).value_or("usable"));
          for (int i = 0; i < 3; ++i) {
            auto read = commands::read_vellmar_json({"config/config.json"});
            say(report, read ? common::json::write(*read) : "refused: " + read.error().message);
          }
          say(report, common::format("lock said {} time(s), reads without it {}",
                                     log.count(common::log::Level::Error, "could not open the vellmar json lock"),
                                     log.count(common::log::Level::Warn, "proceeding without the cross-process lock")));
          auto write = commands::write_vellmar_json({"config/config.json", common::json::Value::object()});
          say(report, write ? "written" : "refused: " + write.error().message);
          auto marker = pid_file::write(root, "tmp/tray.pid");
          say(report, marker ? "marker written" : "marker: " + paths::write_error(root, marker.error()));
          if (!c.readable) return;
          auto doc = json_io::write_json(root / "logs/made.json", common::json::Value::object());
          say(report, doc ? "document written" : "document: " + doc.error().display());
        },
        !c.mount);
    std::string first = child.next();
    if (first == "(no read-only mount here)") {
      untried += std::string(untried.empty() ? "" : "; ") + c.what + ": no read-only mount here";
      child.finish();
      ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
      std::filesystem::remove_all(root);
      continue;
    }
    EXPECT_EQ(first, c.problem);
    const std::string read = c.readable ? config : "refused: " + c.problem;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(child.next(), read) << i;
    EXPECT_EQ(child.next(), c.readable ? "lock said 1 time(s), reads without it 1" : "lock said 0 time(s), reads without it 0");
    EXPECT_EQ(child.next(), "refused: " + c.problem);
    EXPECT_EQ(child.next(), "marker: " + c.problem);
    if (c.readable) {
      EXPECT_EQ(child.next(), "document: " + c.problem);
    }
    EXPECT_EQ(child.finish(), std::vector<std::string>{});
    EXPECT_EQ(child.exit_code(), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    EXPECT_EQ(testsupport::read_file(root / "config/config.json"), config);
    EXPECT_FALSE(std::filesystem::exists(root / "tmp/tray.pid"));
    EXPECT_FALSE(std::filesystem::exists(root / "logs"));
    std::filesystem::remove_all(root);
  }
  ::unsetenv("VELLMAR_DATA_ROOT");
  // The cases tried held; one the machine could not make is said as a skip, not a pass.
  if (!untried.empty()) GTEST_SKIP() << "not tried: " << untried;
}

// A save the system refuses, for each thing that can stop it in a root this user may work in,
// is said in words with what to do, names the document and not the write's temporary file,
// carries no error number, and leaves the document as it was with nothing left beside it.
// Each case makes its state for real: another account's folder or file (the write runs as an
// ordinary user), a read-only mount and a full file system (in the child's own mounts), the
// folder removed.
TEST(DataRoot, ARefusedSaveSaysWhatStopsItAndChangesNothing) {
  VELLMAR_SKIP_UNLESS_ROOT();
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto root = dir / "root", folder = root / "config", file = folder / "config.json";
  const std::string config = R"({"processes":[{"id":"kept","name":"kept as it was"}]})";
  const std::string start = "vellmar cannot save " + file.native() + ": ";
  const std::string end = ", then try again; config.json was left as it was.";
  const std::string denied = start + "permission denied: your user may not write to it or to the folder " +
                             folder.native() + " that holds it — give your user write access to both (the vellmar "
                             "service's installer sets this up)" + end;
  // The child's own mounts on the document's folder; false where the system refuses them.
  auto own_mount = [&](const char* type, const char* options, unsigned long flags) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (type) return ::mount(type, folder.c_str(), type, 0, options) == 0;
    return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) == 0;
  };
  struct Case {
    const char* what;
    std::function<void()> before;           // in the test, as the superuser
    std::function<bool()> in_child;         // in the child, before the save; false: not tried here
    bool ordinary;
    std::string said;
  } cases[] = {
      {"the folder another account's", [&] { ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0); }, [] { return true; }, true,
       denied},
      {"the file another account's, in a folder all may write but only owners remove from",
       [&] {
         ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
         ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
       },
       [] { return true; }, true,
       start + "config.json belongs to the account root, and the folder " + folder.native() + " that holds it lets only a "
               "file's owner replace the file (it is sticky, as /tmp is) — have config.json removed, or given to your user "
               "(the superuser can do either)" + end},
      {"a read-only file system", [] {}, [&] { return own_mount(nullptr, nullptr, MS_RDONLY); }, false,
       start + "the file system it lies on is mounted read-only — have it mounted read-write (the superuser can remount "
               "it)" + end},
      {"no space left",
       [] {},
       [&] {
         if (!own_mount("tmpfs", "size=64k", 0)) return false;
         testsupport::write_file(file, config);
         // The rest of the file system filled, so that the save's bytes find no room.
         int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const std::string block(4096, 'x');
         while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
         }
         const bool full = fd >= 0 && errno == ENOSPC;
         if (fd >= 0) ::close(fd);
         return full;
       },
       false, start + "no space is left on the disk it lies on — free some space there" + end},
      {"the folder gone", [&] { std::filesystem::remove_all(folder); }, [] { return true; }, true,
       start + "the folder " + folder.native() + " that holds it is gone — install the vellmar service again (it makes "
               "that folder)" + end},
  };
  ::setenv("VELLMAR_DATA_ROOT", root.c_str(), 1);
  const auto doc = common::json::parse(R"({"processes":[{"id":"kept","name":")" + std::string(8192, 'n') + R"("}]})");
  ASSERT_TRUE(doc.ok());
  std::string untried;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::create_directories(folder);
    testsupport::write_file(file, config);
    for (const auto& p : {root, root / "tmp", folder, file})
      ASSERT_EQ(::chown(p.c_str(), AsUser::uid(), AsUser::gid()), 0);
    c.before();
    AsUser child(
        [&](int report, int) {
          if (!c.in_child()) return say(report, "(not tried here)");
          auto write = commands::write_vellmar_json({"config/config.json", *doc});
          say(report, write ? "written" : write.error().message);
          // What is left, seen from the child's mounts: the document as it was, nothing beside it.
          std::string left = !std::filesystem::exists(file)                 ? "no document"
                             : testsupport::read_file(file) == config ? "as it was"
                                                                            : "changed";
          std::error_code ec;
          for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().filename() != "config.json" && e.path().filename() != "filler") left += " and " + e.path().filename().native();
          say(report, left);
        },
        c.ordinary);
    const std::string said = child.next();
    if (said == "(not tried here)") {
      untried += std::string(untried.empty() ? "" : "; ") + c.what + ": the system refused the mount";
    } else {
      EXPECT_EQ(said, c.said);
      EXPECT_EQ(said.find("os error"), std::string::npos);
      EXPECT_EQ(said.find(".tmp"), std::string::npos);
      EXPECT_EQ(child.next(), std::filesystem::exists(folder) ? "as it was" : "no document");
    }
    EXPECT_EQ(child.finish(), std::vector<std::string>{});
    EXPECT_EQ(child.exit_code(), 0);
    std::filesystem::remove_all(root);
  }
  ::unsetenv("VELLMAR_DATA_ROOT");
  // The cases tried held; one the machine could not make is said as a skip, not a pass.
  if (!untried.empty()) GTEST_SKIP() << "not tried: " << untried;
}

// Followers started and stopped in bursts while the root comes and goes under them: each
// stop comes back (the watchdog ends the process otherwise), and each going follows an arrival.
TEST(RootFollower, StartsAndStopsInBurstsWhileTheRootFlaps) {
  testsupport::TempDir dir;
  const auto root = dir / "root";
  std::atomic<bool> done{false};
  std::thread flapper([&] {
    while (!done.load()) {
      std::error_code ec;
      std::filesystem::create_directory(root, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      std::filesystem::remove(root, ec);
    }
  });
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished.load()) {
      std::fprintf(stderr, "a follower did not stop within 120 s\n");
      std::abort();
    }
  });
  for (int burst = 0; burst < 20; ++burst) {
    std::vector<std::unique_ptr<Heard>> heard;
    std::vector<std::unique_ptr<paths::RootFollower>> followers;
    for (int i = 0; i < 8; ++i) {
      heard.push_back(std::make_unique<Heard>());
      auto f = paths::RootFollower::start(
          root, common::err(std::string("not looked at")), [h = heard.back().get()] {
            h->add("arrived");
            return true;
          },
          [h = heard.back().get()](const std::string&) { h->add("lost"); }, [](const std::optional<std::string>&) {},
          std::chrono::milliseconds(1));
      ASSERT_TRUE(f.ok());
      followers.push_back(std::move(f).value());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(burst % 2 ? 20 : 1));
    followers.clear();
    for (auto& h : heard) {
      auto said = h->now();
      // A folder made anew arrives without its going seen first; a going always follows an arrival.
      for (std::size_t i = 0; i < said.size(); ++i) {
        if (said[i] != "lost") continue;
        EXPECT_TRUE(i > 0 && said[i - 1] == "arrived") << i;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(burst % 3 ? 0 : 30));  // idle
  }
  done.store(true);
  flapper.join();
  finished.store(true);
  watchdog.join();
}

}  // namespace
