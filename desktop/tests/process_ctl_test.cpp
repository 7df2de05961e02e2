#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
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

using testsupport::ended;

bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 6000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// Waits for the file a started program writes once it runs what the test is about.
void wait_ready(const std::filesystem::path& ready) {
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); })) << ready;
}

// The programs an entry names on Linux: a script, which runs as its interpreter, and a program
// started through a link (/usr/bin/python3 runs as /usr/bin/python3.11). A process is the
// entry's script only where its interpreter runs that file: the command line read as the
// interpreter reads its options, the options of a "#!" line through env -S too.
TEST_F(Terminate, EndsTheProcessOfAScriptOrOfAProgramNamedThroughALink) {
  const auto ready = dir / "ready";
  const std::string touch = "touch '" + ready.native() + "'";
  testsupport::write_script(dir / "logger.sh", touch + "\nwhile :; do sleep 1; done");
  testsupport::write_file(dir / "app.py", "#!/usr/bin/python3\nimport pathlib, time\npathlib.Path('" + ready.native() +
                                              "').touch()\ntime.sleep(300)\n", 0755);
  testsupport::write_file(dir / "env.py", "#!/usr/bin/env python3\nimport pathlib, time\npathlib.Path('" + ready.native() +
                                              "').touch()\ntime.sleep(300)\n", 0755);
  std::filesystem::create_symlink(dir / "logger.sh", dir / "start-logger");
  const std::string body = "import pathlib, time\npathlib.Path('" + ready.native() + "').touch()\ntime.sleep(300)\n";
  testsupport::write_file(dir / "bot.py", "#!/usr/bin/python3\n" + body, 0755);
  testsupport::write_file(dir / "dev.py", "#!/usr/bin/env -S python3 -X dev\n" + body, 0755);
  const std::string bot = (dir / "bot.py").native();
  const std::string logger = (dir / "logger.sh").native();
  const std::string code = "import pathlib, time; pathlib.Path('" + ready.native() + "').touch(); time.sleep(300)";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string expected;
    bool accepted = true;
  } cases[] = {
      {"a shell script started by its path", {(dir / "logger.sh").native()}, (dir / "logger.sh").native()},
      {"a shell script started by the shell in its folder",
       {"/bin/sh", "-c", "cd '" + dir.path().native() + "' && exec sh ./logger.sh"}, (dir / "logger.sh").native()},
      {"a shell script named through a link", {(dir / "logger.sh").native()}, (dir / "start-logger").native()},
      {"a program started through /usr/bin/python3",
       {"/usr/bin/python3", "-c", "import pathlib, time; pathlib.Path('" + ready.native() + "').touch(); time.sleep(300)"},
       "/usr/bin/python3"},
      {"a python script started by its path", {(dir / "app.py").native()}, (dir / "app.py").native()},
      {"a python script whose interpreter env finds",
       {"/bin/sh", "-c", "PATH=/usr/bin:/bin exec '" + (dir / "env.py").native() + "'"}, (dir / "env.py").native()},
      {"env -S with the interpreter's options", {"/bin/sh", "-c", "PATH=/usr/bin:/bin exec '" + (dir / "dev.py").native() + "'"},
       (dir / "dev.py").native()},
      {"an option with its argument apart", {"/usr/bin/python3", "-W", "ignore", bot}, bot},
      {"options grouped, the last one's argument attached", {"/usr/bin/python3", "-uWignore", bot}, bot},
      {"the end of the options", {"/usr/bin/python3", "-u", "--", bot}, bot},
      {"code given on the command line", {"/usr/bin/python3", "-c" + code, bot}, bot, false},
      {"code given apart", {"/usr/bin/python3", "-c", code, bot}, bot, false},
      {"a shell option with its argument", {"/bin/sh", "-o", "errexit", logger}, logger},
      {"a shell running a command, handed the script", {"/bin/sh", "-c", touch + "; while :; do sleep 1; done", logger}, logger, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(ready);
    testsupport::Child child(c.argv);
    wait_ready(ready);
    auto r = process_ctl::terminate_pid(child.pid(), c.expected, 5s, process_ctl::default_image_source(), quick);
    if (!c.accepted) {
      ASSERT_FALSE(r.ok()) << "accepted";
      EXPECT_NE(r.error().text.find("refusing to terminate it"), std::string::npos) << r.error();
      EXPECT_FALSE(child.exited());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->method, TerminateMethod::Signaled);
    EXPECT_TRUE(eventually([&] { return child.exited(); }));
  }
}

// What the entry's script or link does not run stays refused, however its command line names it.
TEST_F(Terminate, RefusesAnUnrelatedProgramOnTheRecordedPid) {
  const auto ready = dir / "ready";
  const std::string touch = "touch '" + ready.native() + "'";
  testsupport::write_script(dir / "logger.sh", "while :; do sleep 1; done");
  testsupport::write_script(dir / "other.sh", touch + "\nwhile :; do sleep 1; done");
  std::filesystem::create_symlink("/usr/bin/sleep", dir / "pause");
  const std::string logger = (dir / "logger.sh").native();
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string expected;
    std::string image;
  } cases[] = {
      // Names the script on its command line, but is not its interpreter.
      {"a reader of the script", {"/bin/sh", "-c", touch + "; exec tail -f '" + logger + "'"}, logger, "/usr/bin/tail"},
      // The script's interpreter, running another script that is handed this one.
      {"the shell running another script", {(dir / "other.sh").native(), logger}, logger, "/usr/bin/dash"},
      {"another interpreter", {"/usr/bin/python3", "-c", "import pathlib, time; pathlib.Path('" + ready.native() + "').touch(); time.sleep(300)", logger},
       logger, "/usr/bin/python3.11"},
      {"another program than the link's", {"/bin/sh", "-c", touch + "; exec /usr/bin/python3 -c 'import time; time.sleep(300)'"},
       (dir / "pause").native(), "/usr/bin/python3.11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(ready);
    testsupport::Child child(c.argv);
    wait_ready(ready);
    // The program the test meant runs by now (the last exec came before its mark).
    ASSERT_TRUE(eventually([&] { return std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe") == c.image; }));
    auto r = process_ctl::terminate_pid(child.pid(), c.expected, 1s, process_ctl::default_image_source(), quick);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pid " + std::to_string(child.pid()) + " is running " + c.image + ", not " + c.expected +
                             " — refusing to terminate it");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(child.exited());
  }
}

// A process that leads a group of its own (as the service starts it) ends with the workers it
// forked; a worker in that group, which leads none, is ended alone.
TEST_F(Terminate, AForkedWorkerEndsWithItsGroupLeaderAndAMemberIsEndedAlone) {
  const auto w = dir / "w";
  const auto v = dir / "v";
  testsupport::Child leader("sleep 300 & echo $! > '" + w.native() + ".tmp' && mv '" + w.native() + ".tmp' '" + w.native() +
                            "'; sleep 300 & echo $! > '" + v.native() + ".tmp' && mv '" + v.native() + ".tmp' '" +
                            v.native() + "'; wait");
  wait_ready(w);
  wait_ready(v);
  const pid_t first = std::stoi(testsupport::read_file(w));
  const pid_t second = std::stoi(testsupport::read_file(v));
  ASSERT_TRUE(eventually([&] { return std::filesystem::read_symlink("/proc/" + std::to_string(second) + "/exe") == "/usr/bin/sleep"; }));

  auto member = process_ctl::terminate_pid(static_cast<std::uint32_t>(first), "sleep", 5s, process_ctl::default_image_source(), quick);
  ASSERT_TRUE(member.ok()) << member.error();
  EXPECT_TRUE(eventually([&] { return ended(first); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended(second));
  EXPECT_FALSE(leader.exited());

  std::string shell = std::filesystem::canonical("/bin/sh").filename();
  auto whole = process_ctl::terminate_pid(static_cast<std::uint32_t>(leader.pid()), shell, 5s, process_ctl::default_image_source(), quick);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->method, TerminateMethod::Signaled);
  EXPECT_TRUE(leader.exited() || eventually([&] { return leader.exited(); }));
  // Seen gone when the call answers: the worker's end was waited for.
  EXPECT_TRUE(ended(second));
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
    std::string text = r.ok() ? std::string("ok") : r.error().text;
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

// A wrapper that hands itself over to its program (exec) is that program: refused, in words
// that say so and how to name the entry; a script that runs another program, or a FIFO in the
// script's place, is refused plainly.
TEST_F(Terminate, AWrapperThatHandsItselfOverIsRefusedInWordsThatSaySo) {
  const auto ready = dir / "ready";
  testsupport::write_script(dir / "wrapper.sh", "touch '" + ready.native() + "'\nexec /usr/bin/sleep 300");
  testsupport::write_file(dir / "named.sh", "#!/bin/bash\ntouch '" + ready.native() + "'\nFOO=1 exec -a player sleep 300\n", 0755);
  testsupport::write_script(dir / "other.sh", "exec /usr/bin/tail -f /dev/null");
  // Planted where the script was: read by no one, refused plainly, nothing waits on it.
  testsupport::make_fifo(dir / "planted.sh");
  struct Case {
    const char* script;
    const char* argv0;
    std::string says;
  } cases[] = {
      {"wrapper.sh", "/usr/bin/sleep", ": wrapper.sh hands itself over to /usr/bin/sleep (exec), so its process runs as that program — "
                                       "name /usr/bin/sleep as its program, or start it from wrapper.sh without exec, for kill and restart to find it"},
      {"named.sh", "/usr/bin/sleep", ": named.sh hands itself over to sleep (exec), so its process runs as that program — "
                                     "name /usr/bin/sleep as its program, or start it from named.sh without exec, for kill and restart to find it"},
      {"other.sh", "/usr/bin/sleep", ""},
      {"planted.sh", "/usr/bin/sleep", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(ready);
    const std::string script = (dir / c.script).native();
    testsupport::Child child(c.says.empty() ? std::vector<std::string>{c.argv0, "300"} : std::vector<std::string>{script});
    if (!c.says.empty()) wait_ready(ready);
    ASSERT_TRUE(eventually([&] { return std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe") == c.argv0; }));
    auto r = process_ctl::terminate_pid(child.pid(), script, 1s, process_ctl::default_image_source(), quick);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "pid " + std::to_string(child.pid()) + " is running /usr/bin/sleep, not " + script +
                                  " — refusing to terminate it" + c.says);
    EXPECT_EQ(r.error().handed_over, !c.says.empty());
    EXPECT_FALSE(child.exited());
  }
}

// A group that holds a member this program may not signal (a set-user-id helper's, another
// user's): the kill is judged by the entry's pid and the members it may signal, and names
// what was left. Run as uid 1700, as an ordinary user would.
TEST_F(Terminate, AMemberThatCannotBeSignalledIsNamedNotWaitedFor) {
  const auto shared = dir / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  const auto other = dir / "other";
  const auto ready = shared / "ready";
  // The superuser's member first, then the rest of the group as uid 1700.
  testsupport::Child leader("sleep 300 & echo $! > '" + other.native() + "'; exec /usr/bin/setpriv --reuid=1700 --regid=1700 "
                            "--clear-groups /bin/sh -c 'sleep 300 & echo $! > \"" + (shared / "worker").native() + "\"; touch \"" +
                            ready.native() + "\"; wait'");
  wait_ready(ready);
  const pid_t root_member = std::stoi(testsupport::read_file(other));
  const pid_t worker = std::stoi(testsupport::read_file(shared / "worker"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::getpid();
  pid_t helper = ::fork();
  if (helper == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(1700, 1700, 1700) != 0 || ::setresuid(1700, 1700, 1700) != 0) ::_exit(3);
    vellmar::testing::child::end_with_parent(parent);
    std::string shell = std::filesystem::canonical("/bin/sh").filename();
    auto r = process_ctl::terminate_pid(static_cast<std::uint32_t>(leader.pid()), shell, 2s, process_ctl::default_image_source(),
                                        process_ctl::Timing{1s, 10ms});
    std::string text = r.ok() ? json::write(r->to_json()) : r.error().text;
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  auto out = testsupport::read_and_reap(fds[0], helper);
  ::close(fds[0]);
  auto doc = json::parse(out.text);
  ASSERT_TRUE(doc.ok()) << out.text;
  EXPECT_EQ(doc->get("method")->as_string(), "signaled") << out.text;
  EXPECT_EQ(json::write(*doc->get("left")), "[{\"pid\":" + std::to_string(root_member) + ",\"name\":\"sleep\"}]");
  EXPECT_TRUE(eventually([&] { return leader.exited() && ended(worker); }));
  EXPECT_FALSE(ended(root_member));
}

// An image source that counts its reads and can hold the first one until it is let go.
class CountingSource : public process_ctl::ImageSource {
 public:
  common::Result<std::string, std::string> image_path(std::uint32_t pid) override {
    ++reads;
    return process_ctl::default_image_source().image_path(pid);
  }
  std::atomic<int> reads{0};
};

// A second termination of a pid under way is answered by the first, and the exit waits for
// one under way and says how it ended.
TEST_F(Terminate, ASecondCallIsAnsweredByTheFirstAndTheExitWaitsForIt) {
  const auto trapped = dir / "trapped";
  testsupport::Child child("trap '' TERM; touch '" + trapped.native() + "'; while :; do sleep 0.05; done");
  wait_ready(trapped);
  std::string shell = std::filesystem::canonical("/bin/sh").filename();
  CountingSource source;
  process_ctl::TerminateResult first = common::err(process_ctl::TerminateFailure{"not run"});
  // Joined on every way out: a failed assertion leaves the test with the call still running.
  std::jthread one([&] { first = process_ctl::terminate_once(child.pid(), shell, 700ms, source, quick); });
  ASSERT_TRUE(eventually([&] { return source.reads.load() == 1; }));
  auto second = process_ctl::terminate_once(child.pid(), shell, 700ms, source, quick);
  auto lines = process_ctl::settle_terminations();
  one.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(json::write(second->to_json()), json::write(first->to_json()));
  EXPECT_EQ(source.reads.load(), 1);
  EXPECT_EQ(first->method, TerminateMethod::Terminated);
  // Ended already: nothing left for the exit to wait for.
  EXPECT_TRUE(lines.empty()) << lines.front();

  // One under way when the exit comes: waited for, and its end said.
  testsupport::Child again("trap '' TERM; touch '" + trapped.native() + "2'; while :; do sleep 0.05; done");
  wait_ready(trapped.native() + "2");
  std::jthread two([&] { (void)process_ctl::terminate_once(again.pid(), shell, 700ms, source, quick); });
  ASSERT_TRUE(eventually([&] { return source.reads.load() == 2; }));
  lines = process_ctl::settle_terminations();
  const bool gone = again.exited() || eventually([&] { return again.exited(); });
  two.join();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("the termination of pid " + std::to_string(again.pid()) + " (" + shell +
                                   ") under way at the exit ended: terminated after "))
      << lines[0];
  EXPECT_TRUE(gone);
}

}  // namespace
