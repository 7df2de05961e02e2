#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "process_ctl/process_ctl.h"
#include "support.h"
#include "sys/tools.h"
#include "testing/child/child.h"

namespace {

using namespace std::chrono_literals;
namespace json = common::json;
using process_ctl::TerminateMethod;

TEST(Normalize, TrimsQuotesSlashesAndLetterCase) {
  EXPECT_EQ(process_ctl::normalize("  \"\"/Applications/Render.APP/\"  "), "\\applications\\render.app\\");
  EXPECT_EQ(process_ctl::normalize("/Ünïcode/ÆØ"), "\\ünïcode\\æø");
}

TEST(Matches, FollowsTheExecutableAndBundleRules) {
  struct Case {
    const char* expected;
    const char* image;
    bool match;
  } cases[] = {
      {"/Applications/Render.app", "/Applications/Render.app/Contents/MacOS/Render", true},
      {"/Applications/Render.app/", "/Applications/Render.app/Contents/MacOS/Render", true},
      {"Render.app", "/Applications/Render.app/Contents/MacOS/Render", true},
      {"/usr/local/bin/renderd", "/usr/local/bin/renderd", true},
      {"renderd", "/usr/local/bin/renderd", true},
      {"\"/USR/local/bin/RENDERD\"", "/usr/local/bin/renderd", true},
      {"\\usr\\local\\bin\\renderd", "/usr/local/bin/renderd", true},
      {"/Applications/Render.app", "/Applications/Render.app/Contents/Resources/worker", false},
      {"/usr/local/bin", "/usr/local/bin/renderd", false},
      {"bin/renderd", "/usr/local/bin/renderd", false},
      {"render", "/usr/local/bin/renderd", false},
      {".app", "/x/.app/Contents/MacOS/y", true},
      {"\"\"", "/usr/bin/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_ctl::matches(c.image, c.expected), c.match) << c.expected << " vs " << c.image;
}

class Terminate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A ps that leaves a trace, to see whether it was run at all.
    testsupport::write_script(dir / "ps", "touch '" + (dir / "ps-ran").native() + "'; exec /usr/bin/ps \"$@\"");
    sys::tools::override_for_tests(sys::tools::Tool::Ps, (dir / "ps").native());
  }
  bool ps_ran() { return std::filesystem::exists(dir / "ps-ran"); }
  testsupport::TempDir dir;
  // Polled often; a killed process's end is waited for as long as a busy machine may take, which
  // costs a passing test nothing.
  process_ctl::Timing quick{10s, 10ms};
};

TEST_F(Terminate, RefusesBadArgumentsBeforeProbing) {
  auto zero = process_ctl::terminate_pid(0, "sleep", 1s);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "pid 0 is not a terminable process");
  auto blank = process_ctl::terminate_pid(::getpid(), "  \t", 1s);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "an expected executable is required to terminate a process");
  EXPECT_FALSE(ps_ran());
}

TEST_F(Terminate, AnAbsentOrOutOfRangePidIsNotFoundWithoutSignalOrPs) {
  testsupport::Child bystander(std::vector<std::string>{"sleep", "30"});
  for (std::uint32_t pid : {2147483647u, 2147483648u, 4294967295u, 4294967295u - static_cast<std::uint32_t>(bystander.pid()) + 1}) {
    auto r = process_ctl::terminate_pid(pid, "sleep", 0s);
    ASSERT_TRUE(r.ok()) << pid << ": " << r.error();
    EXPECT_EQ(json::write(r->to_json()), "{\"method\":\"not_found\",\"waitedMs\":0,\"windowsClosed\":0,\"imagePath\":null}");
  }
  EXPECT_FALSE(ps_ran());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(bystander.exited());  // -pid would have been its process group
}

TEST_F(Terminate, EndsAProcessThatObeysTheTerminationSignal) {
  testsupport::Child child(std::vector<std::string>{"sleep", "30"});
  auto r = process_ctl::terminate_pid(child.pid(), "/usr/bin/SLEEP", 5s, process_ctl::default_image_source(), quick);
  ASSERT_TRUE(r.ok()) << r.error();
  // Ended by the signal before the grace ran out, and not waited for beyond its end.
  EXPECT_EQ(r->method, TerminateMethod::Signaled);
  EXPECT_LT(r->waited_ms, 5000u);
  EXPECT_EQ(r->image_path, "/usr/bin/sleep");
}

TEST_F(Terminate, KillsAProcessThatIgnoresTheTerminationSignal) {
  for (auto graceful : {300ms, 0ms}) {
    auto ready = dir / "trapped";
    std::filesystem::remove(ready);
    testsupport::Child child("trap '' TERM; touch '" + ready.native() + "'; while :; do sleep 0.05; done");
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    std::string shell = std::filesystem::canonical("/bin/sh").filename();
    auto r = process_ctl::terminate_pid(child.pid(), shell, graceful, process_ctl::default_image_source(), quick);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->method, TerminateMethod::Terminated);
    EXPECT_GE(r->waited_ms, static_cast<std::uint64_t>(graceful.count()));
  }
}

TEST_F(Terminate, RefusesAPidRunningAnotherExecutableAndLeavesItAlone) {
  testsupport::Child child(std::vector<std::string>{"sleep", "30"});
  auto r = process_ctl::terminate_pid(child.pid(), "/usr/bin/renderd", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pid " + std::to_string(child.pid()) + " is running /usr/bin/sleep, not /usr/bin/renderd — refusing to terminate it");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(child.exited());
}

TEST_F(Terminate, ReadsTheImagePathThroughPs) {
  testsupport::Child child(std::vector<std::string>{"sleep", "30"});
  process_ctl::PsImageSource ps;
  auto r = ps.image_path(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "sleep");
  testsupport::write_script(dir / "ps", "exit 0");
  auto empty = ps.image_path(static_cast<std::uint32_t>(child.pid()));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "could not read the image path of process " + std::to_string(child.pid()));
  sys::tools::override_for_tests(sys::tools::Tool::Ps, (dir / "absent").native());
  auto missing = process_ctl::terminate_pid(child.pid(), "sleep", 1s, ps);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "could not read the image path of process " + std::to_string(child.pid()) +
                                 ": No such file or directory");
}

// A child of this process that nobody reaps, so that it stays a zombie once it ends.
pid_t unreaped(const std::filesystem::path& program) {
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    vellmar::testing::child::end_with_parent(parent);
    ::execl(program.c_str(), program.filename().c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto exe = [&] { std::error_code ec; return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec); };
  for (int i = 0; i < 12000 && exe().filename() != program.filename(); ++i) std::this_thread::sleep_for(5ms);
  return pid;
}

TEST_F(Terminate, AZombieIsGoneAndAReplacedBinaryIsStillItsProgram) {
  auto own = dir / "vellmar-worker";
  std::filesystem::copy_file("/usr/bin/sleep", own);
  struct Case {
    const char* what;
    std::function<void(pid_t)> before;  // what happens to the process before the call
    TerminateMethod method;
  } cases[] = {
      // Ended but not yet collected by its parent: already gone, nothing to signal.
      {"zombie", [](pid_t pid) {
         ::kill(pid, SIGKILL);
         for (int i = 0; i < 12000; ++i) {
           siginfo_t info{};
           if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) break;
           std::this_thread::sleep_for(5ms);
         }
       }, TerminateMethod::NotFound},
      // The terminate signal leaves a zombie: that is success, not a reason to kill and wait.
      {"becomes a zombie", [](pid_t) {}, TerminateMethod::Signaled},
      // The binary was updated while it ran: the system marks the old one " (deleted)".
      {"replaced binary", [&](pid_t) {
         std::filesystem::remove(own);
         std::filesystem::copy_file("/usr/bin/sleep", own);
       }, TerminateMethod::Signaled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = unreaped(own);
    c.before(pid);
    auto r = process_ctl::terminate_pid(static_cast<std::uint32_t>(pid), "vellmar-worker", 2s,
                                        process_ctl::default_image_source(), quick);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!r.ok()) {
      ADD_FAILURE() << r.error();
      continue;
    }
    EXPECT_EQ(r->method, c.method);
    EXPECT_LT(r->waited_ms, 2000u) << "the grace ran out";
    if (c.method != TerminateMethod::NotFound) {
      EXPECT_EQ(r->image_path, own.native());
    }
  }
}

TEST_F(Terminate, AnotherUsersProcessIsFoundButCannotBeSignalled) {
  testsupport::Child child(std::vector<std::string>{"sleep", "30"});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::getpid();
  pid_t helper = ::fork();
  if (helper == 0) {
    // As an ordinary user, with the system's ps to name the superuser's process.
    sys::tools::override_for_tests(sys::tools::Tool::Ps, "/usr/bin/ps");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    vellmar::testing::child::end_with_parent(parent);  // after the change of user, which clears it
    auto r = process_ctl::terminate_pid(static_cast<std::uint32_t>(child.pid()), "sleep", 1s);
    std::string text = r.ok() ? "ok" : r.error();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status;
  ::waitpid(helper, &status, 0);
  EXPECT_EQ(text, "could not signal process " + std::to_string(child.pid()) + ": Operation not permitted");
  EXPECT_FALSE(child.exited());
}

}  // namespace
