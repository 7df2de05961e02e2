#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include "fake_host.h"
#include "jobrunner/intake.h"
#include "jobrunner/run.h"
#include "support.h"
#include "sys/fs.h"
#include "sys/tools.h"

namespace {

using namespace std::chrono_literals;
namespace json = common::json;
using jobrunner::Job;
using testsupport::read_file;
using testsupport::write_file;

const std::string kId = "0123456789abcdef0123456789abcdef";

// A listening Unix socket, as the service provides for a launch.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& p) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    ::chmod(p.c_str(), 0770);
  }
  // The wait only catches a launch that never connects.
  sys::Fd accept(std::chrono::milliseconds within = 60s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return sys::Fd();
    return sys::Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  sys::Fd fd_;
};

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"ipc/jobs", "ipc/results", "ipc/kavro", "logs/kavro", "app", "tools"}) std::filesystem::create_directories(root / d);
    sys::override_self_exe_for_tests(root / "app/vellmar-desktop");
    std::filesystem::create_symlink(testsupport::fakes_dir() / "kavro-launch", root / "app/vellmar-kavro");
    std::filesystem::create_symlink(testsupport::fakes_dir() / "screencapture", root / "tools/screencapture");
    sys::tools::override_for_tests(sys::tools::Tool::Screencapture, (root / "tools/screencapture").native());
  }
  Job launch_job() {
    Job j;
    j.id = kId;
    j.type = "launch";
    j.trusted = true;
    j.program = "vellmar-kavro";
    j.args = {"run"};
    j.socket = (root / "ipc/kavro/s.sock").native();
    j.stderr_path = (root / "logs/kavro/kavro.err").native();
    j.exit_file = (root / "ipc/kavro/a.exit.json").native();
    return j;
  }
  std::string run(const Job& job, bool trusted_file = true) {
    jobrunner::JobResult r;
    jobrunner::run(r, app, root.path(), root / "ipc/results", job, trusted_file);
    return r.encode();
  }
  std::string capture(std::string_view mode, std::uint64_t monitor = 0, std::uint64_t timeout_s = 5) {
    write_file(root / "tools/mode", mode);
    Job j;
    j.id = kId;
    j.type = "capture";
    j.monitor = monitor;
    j.timeout_s = timeout_s;
    return run(j);
  }
  testsupport::TempDir root;
  testsupport::FakeHost app;
};

TEST_F(Run, NotifiesAndRefusesTypesItDoesNotRun) {
  Job j;
  j.id = kId;
  j.type = "notify";
  j.title = "title";
  EXPECT_EQ(run(j), "{}");
  app.notify_error = "notifications are off";
  EXPECT_EQ(run(j), "{\"error\":\"notify_failed\",\"message\":\"notifications are off\"}");
  j.type = "shell";
  EXPECT_EQ(run(j, true), "{\"error\":\"untrusted_job\",\"message\":\"a shell job must come trusted from the daemon\"}");
  j.type = "Notify\"\n";
  EXPECT_EQ(run(j), "{\"error\":\"unsupported_job\",\"message\":\"no runner for a \\\"Notify\\\\\\\"\\\\n\\\" job on this app\"}");
}

TEST_F(Run, LaunchChecksRefuseAnythingOffTheAllowList) {
  Listener service(root / "ipc/kavro/s.sock");
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_directories(root / "ipc/kavro/sub");
  Listener outside(root / "elsewhere/s.sock");
  Listener nested(root / "ipc/kavro/sub/s.sock");
  Listener foreign(root / "ipc/kavro/foreign.sock");
  ASSERT_EQ(::chown((root / "ipc/kavro/foreign.sock").c_str(), testsupport::kNobody, 0), 0);
  Listener open(root / "ipc/kavro/open.sock");
  ::chmod((root / "ipc/kavro/open.sock").c_str(), 0777);
  std::filesystem::create_symlink(root / "elsewhere/s.sock", root / "ipc/kavro/link.sock");
  write_file(root / "ipc/kavro/plain", "");
  std::filesystem::create_directories(root / "logs/kavro/dir.err");
  std::filesystem::create_symlink(root / "ipc/kavro/none", root / "ipc/kavro/dangling.exit.json");

  const std::string kavro = (root / "ipc/kavro").native();
  struct Case {
    std::function<void(Job&)> change;
    std::string answer;  // "" for a job that passes every check
    bool trusted_file = true;
  } cases[] = {
      {[](Job&) {}, ""},
      {[](Job& j) { j.args = {"run", "run", "run", "run"}; }, ""},
      {[](Job& j) { j.args = {}; j.env = {{"VELLMAR_KAVRO_LOG", "trace"}}; }, ""},
      {[](Job& j) { j.exit_file = (std::filesystem::path(j.exit_file).parent_path() / ".exit.json").native(); }, ""},
      {[](Job&) {}, "{\"error\":\"untrusted_job\",\"message\":\"a launch job must come trusted from the daemon\"}", false},
      {[](Job& j) { j.trusted = false; }, "{\"error\":\"untrusted_job\",\"message\":\"a launch job must come trusted from the daemon\"}"},
      {[](Job& j) { j.program = "sh"; }, "{\"error\":\"launch_refused\",\"message\":\"\\\"sh\\\" is not a program this app launches\"}"},
      {[](Job& j) { j.args = {"run", "run", "run", "run", "run"}; }, "{\"error\":\"launch_refused\",\"message\":\"5 arguments, at most 4\"}"},
      {[](Job& j) { j.args = {"run", "--grants"}; }, "{\"error\":\"launch_refused\",\"message\":\"\\\"--grants\\\" is not an argument this app passes\"}"},
      {[](Job& j) { j.env = {{"VELLMAR_KAVRO_LOG", "Debug"}}; }, "{\"error\":\"launch_refused\",\"message\":\"VELLMAR_KAVRO_LOG=\\\"Debug\\\" is not a setting this app passes\"}"},
      {[](Job& j) { j.env = {{"LD_PRELOAD", "x"}}; }, "{\"error\":\"launch_refused\",\"message\":\"LD_PRELOAD=\\\"x\\\" is not a setting this app passes\"}"},
      {[](Job& j) { j.socket = ""; }, "{\"error\":\"socket_rejected\",\"message\":\"\\\"\\\" names no file\"}"},
      {[&](Job& j) { j.socket = kavro + "/link.sock"; }, "{\"error\":\"socket_rejected\",\"message\":\"" + kavro + "/link.sock is not in " + kavro + "\"}"},
      {[&](Job& j) { j.socket = kavro + "/sub/s.sock"; }, "{\"error\":\"socket_rejected\",\"message\":\"" + kavro + "/sub/s.sock is not in " + kavro + "\"}"},
      {[&](Job& j) { j.socket = kavro + "/../kavro/sub/../s.sock"; }, ""},
      {[&](Job& j) { j.socket = kavro + "/foreign.sock"; }, "{\"error\":\"socket_rejected\",\"message\":\"" + kavro + "/foreign.sock belongs to uid 65534, not 0\"}"},
      {[&](Job& j) { j.socket = kavro + "/open.sock"; }, "{\"error\":\"socket_rejected\",\"message\":\"" + kavro + "/open.sock is writable by everyone\"}"},
      {[&](Job& j) { j.socket = kavro + "/plain"; }, "{\"error\":\"socket_rejected\",\"message\":\"" + kavro + "/plain is not a socket\"}"},
      {[&](Job& j) { j.socket = kavro + "/absent.sock"; }, "{\"error\":\"socket_rejected\",\"message\":\"" + kavro + "/absent.sock: No such file or directory (os error 2)\"}"},
      {[&](Job& j) { j.stderr_path = (root / "logs/kavro/dir.err").native(); }, "{\"error\":\"launch_refused\",\"message\":\"" + (root / "logs/kavro/dir.err").native() + " is not a regular file\"}"},
      {[&](Job& j) { j.stderr_path = kavro + "/x.err"; }, "{\"error\":\"launch_refused\",\"message\":\"" + kavro + "/x.err is not in " + (root / "logs/kavro").native() + "\"}"},
      {[&](Job& j) { j.exit_file = kavro + "/a.json"; }, "{\"error\":\"launch_refused\",\"message\":\"" + kavro + "/a.json is not an exit file\"}"},
      {[&](Job& j) { j.exit_file = kavro + "/dangling.exit.json"; }, "{\"error\":\"launch_refused\",\"message\":\"" + kavro + "/dangling.exit.json: No such file or directory (os error 2)\"}"},
  };
  for (const auto& c : cases) {
    Job j = launch_job();
    c.change(j);
    SCOPED_TRACE(c.answer);
    auto checked = jobrunner::check_launch(root.path(), j, c.trusted_file);
    if (c.answer.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().encode();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().encode(), c.answer);
    }
  }
}

TEST_F(Run, ALaunchedStreamerTalksOverTheSocketAndLeavesItsExitStatus) {
  Listener service(root / "ipc/kavro/s.sock");
  auto runner = jobrunner::spawn(std::shared_ptr<host::Host>(&app, [](host::Host*) {}), root.path(), 10ms);
  struct Case {
    const char* id;
    const char* exit_name;
    const char* reply;
    int code;
  } cases[] = {{"0123456789abcdef0123456789abcde0", "a.exit.json", "bye", 20},
               {"0123456789abcdef0123456789abcde1", "b.exit.json", "die", 137}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The service puts a job file in place whole.
    write_file(root / "job.tmp",
               "{\"id\":\"" + std::string(c.id) + "\",\"type\":\"launch\",\"trusted\":true,\"program\":\"vellmar-kavro\","
               "\"args\":[\"run\",\"--force\"],\"env\":{\"VELLMAR_KAVRO_LOG\":\"debug\"},\"socket\":\"" +
                   (root / "ipc/kavro/s.sock").native() + "\",\"stderr\":\"" + (root / "logs/kavro/kavro.err").native() +
                   "\",\"exit_file\":\"" + (root / "ipc/kavro" / c.exit_name).native() + "\"}");
    std::filesystem::rename(root / "job.tmp", root / "ipc/jobs" / (std::string(c.id) + ".json"));
    sys::Fd conn = service.accept();
    ASSERT_TRUE(conn.valid());
    EXPECT_EQ(read_line(conn.get()), "args run --force in /");
    std::string reply = std::string(c.reply) + "\n";
    ASSERT_EQ(::write(conn.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    if (c.code == 20) {
      EXPECT_EQ(read_line(conn.get()), "got bye");
    }
    auto exit_file = root / "ipc/kavro" / c.exit_name;
    for (int i = 0; i < 6000 && !std::filesystem::exists(exit_file); ++i) std::this_thread::sleep_for(10ms);
    auto result = root / "ipc/results" / c.id / "result.json";
    for (int i = 0; i < 6000 && !std::filesystem::exists(result); ++i) std::this_thread::sleep_for(10ms);
    auto answer = json::parse(read_file(result));
    ASSERT_TRUE(answer.ok());
    ASSERT_EQ(answer->as_object().size(), 1u);
    auto pid = answer->get("pid")->as_u64();
    ASSERT_TRUE(pid);
    EXPECT_EQ(read_file(exit_file), "{\"pid\":" + std::to_string(*pid) + ",\"code\":" + std::to_string(c.code) + "}");
  }
  EXPECT_EQ(read_file(root / "logs/kavro/kavro.err"), "log level debug\nlog level debug\n");
  runner = jobrunner::JobRunner(nullptr);
  EXPECT_TRUE(testsupport::thread_gone("vellmar-jobs"));  // before the host goes
}

TEST_F(Run, ALaunchThatCannotStartIsAnsweredLaunchFailed) {
  Listener service(root / "ipc/kavro/s.sock");
  std::filesystem::remove(root / "app/vellmar-kavro");
  std::string program = (root / "app/vellmar-kavro").native();
  EXPECT_EQ(run(launch_job()), "{\"error\":\"launch_failed\",\"message\":\"could not start " + program +
                                   ": No such file or directory (os error 2)\"}");
  Job j = launch_job();
  j.socket = (root / "ipc/kavro/gone.sock").native();
  { Listener gone(j.socket); }  // bound, then closed: nobody listens
  auto checked = jobrunner::check_launch(root.path(), j, true);
  ASSERT_TRUE(checked.ok());
  auto started = jobrunner::start(*checked, j);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().encode(), "{\"error\":\"launch_failed\",\"message\":\"could not connect to " + j.socket +
                                          ": Connection refused (os error 111)\"}");
}

TEST_F(Run, ALaunchConnectsOnlyToAListenerOfTheService) {
  VELLMAR_SKIP_UNLESS_ROOT();
  // The socket file passes every check on its path; who listens on it is another user (as
  // when a link to their socket is swapped in after the check).
  testsupport::ForeignListener foreign(root / "ipc/kavro/s.sock");
  ASSERT_TRUE(foreign.ready());
  Job j = launch_job();
  auto checked = jobrunner::check_launch(root.path(), j, true);
  ASSERT_TRUE(checked.ok()) << checked.error().encode();
  auto started = jobrunner::start(*checked, j);
  ASSERT_FALSE(started.ok()) << "launched pid " << *started;
  EXPECT_EQ(started.error().encode(), "{\"error\":\"socket_rejected\",\"message\":\"" + j.socket +
                                          " is served by uid 65534, not 0\"}");
  EXPECT_EQ(read_file(root / "logs/kavro/kavro.err"), "");
}

TEST_F(Run, TheStreamersErrorFileMustBeOursAlone) {
  VELLMAR_SKIP_UNLESS_ROOT();
  Listener service(root / "ipc/kavro/s.sock");
  const std::filesystem::path err = root / "logs/kavro/kavro.err";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"hard link", [&] { std::filesystem::create_hard_link(root / "victim", err); }, "has 2 links, not 1"},
      {"foreign", [&] {
         write_file(err, "");
         ASSERT_EQ(::chown(err.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
       }, "owned by uid 65534, not 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(root / "victim", "keep", 0600);
    c.plant();
    EXPECT_EQ(run(launch_job()), "{\"error\":\"launch_failed\",\"message\":\"could not open " + err.native() + ": " +
                                     c.reason + "\"}");
    EXPECT_EQ(read_file(root / "victim"), "keep");
    std::filesystem::remove(err);
  }
}

TEST_F(Run, WritesTheExitFileWithoutFollowingAPlantedLink) {
  write_file(root / "victim", "keep");
  auto x = root / "ipc/kavro/c.exit.json";
  std::filesystem::create_symlink(root / "victim", root / ("ipc/kavro/c.exit.json." + std::to_string(::getpid()) + ".tmp"));
  ASSERT_TRUE(jobrunner::write_exit(root.path(), x, 42, 137).ok());
  EXPECT_EQ(read_file(x), "{\"pid\":42,\"code\":137}");
  EXPECT_EQ(read_file(root / "victim"), "keep");
}

TEST_F(Run, CapturesTheChosenDisplay) {
  app.displays = 2;
  EXPECT_EQ(capture("ok", 1), "{\"monitors\":2,\"files\":[\"screenshot.png\"]}");
  auto shot = root / "ipc/results" / kId / "screenshot.png";
  EXPECT_EQ(read_file(root / "tools/args"), "-x -t png -D 2 " + shot.native() + "\n");
  struct stat st;
  ASSERT_EQ(::stat(shot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  app.displays.reset();
  EXPECT_EQ(capture("flood"), "{\"monitors\":1,\"files\":[\"screenshot.png\"]}");  // standard error drained meanwhile
  EXPECT_EQ(capture("ok", UINT64_MAX), "{\"monitors\":1,\"files\":[\"screenshot.png\"]}");
  EXPECT_EQ(read_file(root / "tools/args"), "-x -t png -D 18446744073709551616 " + shot.native() + "\n");
}

TEST_F(Run, ReportsCapturesThatLeaveNoScreenshot) {
  EXPECT_EQ(capture("ok"), "{\"monitors\":1,\"files\":[\"screenshot.png\"]}");
  // The old screenshot is gone before the tool runs, so it cannot pass for a new one.
  EXPECT_EQ(capture("nofile"), "{\"error\":\"capture_failed\",\"message\":\"screencapture exited exit status: 0: could not create image\"}");
  EXPECT_EQ(capture("fail"), "{\"error\":\"capture_failed\",\"message\":\"screencapture exited exit status: 1: no such display\"}");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(capture("hang", 0, 0), "{\"error\":\"capture_failed\",\"message\":\"screencapture did not finish within the job's budget\"}");
  auto took = std::chrono::steady_clock::now() - start;
  // Ended at the budget, long before the tool's own 30 s were out.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 15s);
  sys::tools::override_for_tests(sys::tools::Tool::Screencapture, (root / "tools/absent").native());
  EXPECT_EQ(capture("ok"), "{\"error\":\"capture_failed\",\"message\":\"could not run screencapture: No such file or directory (os error 2)\"}");
}

TEST_F(Run, RefusesAResultFolderThatOthersMayWriteTo) {
  VELLMAR_SKIP_UNLESS_ROOT();
  const auto dir = root / "ipc/results" / kId;
  const std::string refused = "{\"error\":\"capture_failed\",\"message\":\"could not create the result directory: " + dir.native();
  struct Case {
    unsigned owner;
    int mode;
    std::string answer;
  } cases[] = {
      {0, 0750, "{\"monitors\":1,\"files\":[\"screenshot.png\"]}"},
      {testsupport::kNobody, 0750, refused + " belongs to uid 65534, not 0\"}"},
      {testsupport::kNobody, 0700, refused + " belongs to uid 65534, not 0\"}"},
      {0, 0770, refused + " is writable by others\"}"},
      {0, 0777, refused + " is writable by others\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(c.mode)), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(capture("ok"), c.answer);
    if (c.answer.find("error") != std::string::npos) {
      EXPECT_FALSE(std::filesystem::exists(dir / "screenshot.png"));
    }
  }
}

TEST_F(Run, RefusesAResultFolderThatIsALink) {
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_symlink(root / "elsewhere", root / "ipc/results" / kId);
  std::string answer = capture("ok");
  EXPECT_EQ(answer.rfind("{\"error\":\"capture_failed\",\"message\":\"could not create the result directory: ", 0), 0u) << answer;
  EXPECT_FALSE(std::filesystem::exists(root / "elsewhere/screenshot.png"));
}

}  // namespace
