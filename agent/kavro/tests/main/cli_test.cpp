// The command line as the service sees it: exit codes, streams and the log file.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/prctl.h>

#include <functional>
#include <optional>

#include "bundle/fixture.h"
#include "run_process.h"
#include "session/log_file.h"

using common::json::Value;
using fixture::put;

namespace {
const std::string kUsage = "usage: vellmar-kavro <run|probe|version|selfcheck [--force|--grants]>\n";

std::string with_sid(std::string kill_sid) { return R"({"type":"kill","sid":")" + kill_sid + "\"}\n"; }
}  // namespace

TEST(Cli, UsageForAnythingButTheFourWords) {
  const std::vector<std::vector<std::string>> cases = {{}, {"RUN"}, {"Probe"}, {"help"}, {"--version"}, {"versio"}};
  for (const auto& args : cases) {
    auto r = proc::run(args, "");
    EXPECT_EQ(r.code, 20);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

// The service's launch job sends up to four words of run, probe, version, selfcheck and
// --force, in any order: the first word is the command, and the words after it change nothing
// ("run" says in its log which it ignored). With a bundle, and no display here, a session starts
// and ends with 12 and its "exiting" line; without one, "run" ends as it always does then.
TEST(Cli, WordsAfterTheCommandChangeNothing) {
  const std::string session = "{\"type\":\"exiting\",\"sid\":\"sess-1\",\"code\":12,\"reason\":\"error\"}\n";
  const std::string no_bundle = "vellmar-kavro: no bundle on stdin\n";
  struct Case {
    std::vector<std::string> args;
    bool bundle;
    int code;
    std::string out;                 // standard output begins with this
    std::optional<std::string> err;  // all of standard error (a probe's may hold the sanitizers' notes)
    std::string logged;              // a log line, when the command has a log
  };
  const Case cases[] = {
      {{"run", "--force"}, true, 12, session, "", "WARN  vellmar_kavro vellmar-kavro: the words after run are ignored: --force\n"},
      {{"run", "probe", "version", "selfcheck"}, false, 10, "", no_bundle,
       "vellmar-kavro: the words after run are ignored: probe version selfcheck\n"},
      {{"run", "--force", "run", "version"}, false, 10, "", no_bundle,
       "vellmar-kavro: the words after run are ignored: --force run version\n"},
      {{"version", "run", "--force", "probe"}, false, 0, "4.1.24\n", "", ""},
      {{"probe", "--force", "run"}, false, 0, "{\"version\":\"4.1.24\"", std::nullopt, ""},
      {{"selfcheck", "run", "--force"}, false, 0, "{\"screenCapturePreflight\"", "", ""},
      {{"selfcheck", "--force", "run", "probe"}, false, 0, "{\"screenCapturePreflight\"", "", ""},
      {{"--force", "run"}, false, 20, "", kUsage, ""},
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.args);
    proc::TempRoot root;
    auto r = proc::run(c.args, c.bundle ? fixture::bundle_text() + "\n" : "", {root.env()});
    EXPECT_EQ(r.code, c.code) << name << "\n" << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << name;
    if (c.err) {
      EXPECT_EQ(r.err, *c.err) << name;
    }
    if (!c.logged.empty()) {
      EXPECT_NE(root.log().find(c.logged), std::string::npos) << name << "\n" << root.log();
    }
  }
}

TEST(Cli, VersionProbeAndSelfcheckPrintOneLine) {
  auto v = proc::run({"version", "--extra", "x"}, "");
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "4.1.24\n");
  EXPECT_EQ(v.err, "");

  auto p = proc::run({"probe"}, "");
  EXPECT_EQ(p.code, 0);  // the software encoders offer both codecs
  auto report = common::json::parse(std::string_view(p.out).substr(0, p.out.size() - 1));
  ASSERT_TRUE(report.ok()) << p.out;
  EXPECT_EQ(p.out.back(), '\n');
  ASSERT_EQ(report->get("codecs")->as_array().size(), 2u);
  EXPECT_EQ(report->get("codecs")->as_array()[0].get("codec")->as_string(), "h265");
  EXPECT_EQ(report->get("version")->as_string(), "4.1.24");

  struct Case { std::vector<std::string> args; const char* first_member; };
  const Case cases[] = {
      {{"selfcheck"}, "screenCapturePreflight"},
      {{"selfcheck", "--bogus"}, "screenCapturePreflight"},
      {{"selfcheck", "--grants", "--force"}, "screenCapturePreflight"},
      {{"selfcheck", "--paste-once"}, "pasteboardAccess"},
  };
  for (const auto& c : cases) {
    auto r = proc::run(c.args, "");
    EXPECT_EQ(r.code, 0);
    auto json = common::json::parse(r.out);
    ASSERT_TRUE(json.ok()) << r.out;
    EXPECT_EQ(json->as_object().at(0).first, c.first_member);
  }
  // Only the second argument counts: "--grants" gives the grants report with its pasteboard member.
  auto g = proc::run({"selfcheck", "--grants", "--force"}, "");
  EXPECT_NE(g.out.find("\"pasteboardAccess\":null"), std::string::npos) << g.out;
  EXPECT_EQ(g.out.find("shareableContent"), std::string::npos);
}

// Runs the streamer with standard output on /dev/full or closed; the exit code and stderr.
proc::Result run_without_stdout(const std::string& command, bool closed) {
  int err[2];
  if (pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (closed)
    posix_spawn_file_actions_addclose(&fa, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string bin = proc::binary();
  std::vector<char*> argv = {bin.data(), const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(err[1]);
  proc::Result r;
  char buf[4096];
  for (ssize_t n; spawned == 0 && (n = read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

TEST(Cli, AnswersThatCannotBeWrittenFailWithTheReportCode) {
  for (const char* command : {"version", "probe", "selfcheck"})
    for (bool closed : {false, true}) {
      auto r = run_without_stdout(command, closed);
      EXPECT_EQ(r.code, 20) << command << (closed ? " with stdout closed" : " to /dev/full");
      EXPECT_NE(r.err.find("vellmar-kavro: could not write the report: "), std::string::npos) << r.err;
    }
}

TEST(Cli, RunWithoutABundle) {
  for (const std::string& input : {std::string(""), std::string("\xff\xfe\n")}) {
    proc::TempRoot root;
    auto r = proc::run({"run"}, input, {root.env()});
    EXPECT_EQ(r.code, 10);
    EXPECT_EQ(r.out, "");  // no event before a bundle is accepted
    EXPECT_EQ(r.err, "vellmar-kavro: no bundle on stdin\n");
    EXPECT_NE(root.log().find(" ERROR vellmar_kavro vellmar-kavro: no bundle on stdin\n"), std::string::npos)
        << root.log();
  }
}

TEST(Cli, RefusedBundlesExitWithTheirCodeAndNeverEchoTheLine) {
  using Change = std::function<void(Value&)>;
  struct Case {
    const char* name;
    Change change;
    int code;
    const char* kind;
  };
  const Case cases[] = {
      {"other agent version", [](Value& b) { put(b, "agentVersion", "4.1.23"); }, 11, "version_mismatch"},
      {"unknown member", [](Value& b) { b.set("bogus", 1); }, 10, "bundle_invalid"},
      {"overrides", [](Value& b) { b.set("overrides", Value::object()); }, 10, "overrides_not_permitted"},
      {"newer protocol", [](Value& b) { put(b, "protocolVersion", 2); b.set("next", true); }, 11, "version_mismatch"},
  };
  for (const auto& c : cases) {
    proc::TempRoot root;
    Value b = fixture::bundle_value();
    c.change(b);
    auto r = proc::run({"run"}, common::json::write(b) + "\n", {root.env()});
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    std::string log = root.log();
    EXPECT_NE(log.find(std::string("vellmar-kavro: bundle refused: ") + c.kind + "\n"), std::string::npos) << log;
    EXPECT_EQ(r.err, std::string("vellmar-kavro: bundle refused: ") + c.kind + "\n") << c.name;
    for (const std::string& secret : {std::string("host.token.secret-HT"), fixture::kSessionKey, std::string("relay-secret-CR")}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << c.name;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << c.name;
    }
  }
  // The bundle is the whole line: text after a NUL, or a byte-order mark before it, refuses it.
  const std::string bom = "\xef\xbb\xbf";
  for (const std::string& line : {std::string("not json"), fixture::bundle_text() + std::string("\0{{{ not json", 13),
                                  bom + fixture::bundle_text()}) {
    proc::TempRoot root;
    auto r = proc::run({"run"}, line + "\n", {root.env()});
    EXPECT_EQ(r.code, 10) << testing::PrintToString(line.substr(0, 8));
    EXPECT_EQ(r.out, "");
    EXPECT_NE(root.log().find("vellmar-kavro: bundle refused: bundle_invalid\n"), std::string::npos) << root.log();
    EXPECT_EQ(root.log().find("not json"), std::string::npos);
  }
}

// A streamer still waiting for its bundle, its standard input held open by another process
// (here the test, as the service holds its socket): when the app that started it dies, it
// ends by itself with the code of a missing bundle instead of waiting for ever.
TEST(Cli, AStreamerWaitingForItsBundleEndsWithItsParent) {
  proc::TempRoot root;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphan comes to the test to be waited for
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The shell starts the streamer on the test's pipe (a background job's input would be
  // /dev/null otherwise), says its pid and waits for it.
  std::vector<std::string> env = {root.env(), "PATH=/usr/bin:/bin", "KAVRO=" + proc::binary()};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  const pid_t sh = vellmar::testing::child::spawn({"/bin/sh", "-c", "exec 3<&0; \"$KAVRO\" run <&3 3<&- & echo $!; wait"},
                                                  {.in = in[0], .out = out[1], .env = &env});
  ::close(in[0]);
  ::close(out[1]);
  std::string said;
  char buf[64];
  for (ssize_t n; said.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
  const pid_t kavro = static_cast<pid_t>(std::atol(said.c_str()));
  ASSERT_GT(kavro, 0) << said;
  // Once it reads its standard input it has noted its parent (the first thing it does).
  const auto reading = [&] {
    const std::string call = proc::read_file("/proc/" + std::to_string(kavro) + "/syscall");
    return call.rfind("0 0x0 ", 0) == 0;  // read(0, ...)
  };
  for (int i = 0; i < 600 && !reading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(reading()) << proc::read_file("/proc/" + std::to_string(kavro) + "/syscall");

  ::kill(sh, SIGKILL);
  ::waitpid(sh, nullptr, 0);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 600 && ended == 0; ++i) {  // a watchdog of a minute; it ends in about a second
    ended = ::waitpid(kavro, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ended == 0) {
    ::kill(kavro, SIGKILL);
    ::waitpid(kavro, nullptr, 0);
  }
  ::close(in[1]);
  ::close(out[0]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(ended, kavro) << "still waiting for its bundle a minute after its parent died";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 10);
  EXPECT_NE(root.log().find(" ERROR vellmar_kavro vellmar-kavro: no bundle on stdin: the app that started this streamer is gone\n"),
            std::string::npos)
      << root.log();
}

TEST(Cli, AcceptedBundleOnAMachineWithoutADisplay) {
  // No display to capture (no X server here): start-up ends with code 12 and still writes
  // "exiting", after the bundle line (with CR LF) was accepted; no secret reaches the log.
  proc::TempRoot root;
  auto r = proc::run({"run"}, fixture::bundle_text() + "\r\n", {root.env(), "VELLMAR_KAVRO_LOG=Trace"});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.out, "{\"type\":\"exiting\",\"sid\":\"sess-1\",\"code\":12,\"reason\":\"error\"}\n");
  std::string log = root.log();
  EXPECT_NE(log.find("kavro: no attached output to duplicate\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kavro: exiting 12 (Error)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("host.token.secret-HT"), std::string::npos);
  EXPECT_EQ(log.find("relay-secret-CR"), std::string::npos);
}

TEST(Cli, UnwritableLogDoesNotStopTheSession) {
  // A data root where the log directory cannot be made: the lines vanish, the session goes on.
  proc::TempRoot root;
  std::ofstream(root.path / "logs") << "a file where the folder should be";
  auto r = proc::run({"run"}, fixture::bundle_text() + "\n" + with_sid("sess-1"), {root.env()});
  EXPECT_EQ(r.code, 12);  // no display here
  EXPECT_NE(r.out.find("\"type\":\"exiting\""), std::string::npos);
}

TEST(Cli, ALogThatCannotBeWrittenIsSaidOnceWithWhy) {
  // The root is the service's to make, nothing below it is reached through a link, and a
  // full file that cannot be moved aside takes no more lines: where the log cannot be
  // written, why is said once on standard error and the log's lines follow there.
  proc::TempRoot dir;
  const std::filesystem::path missing = dir.path / "gone" / "vellmar";
  const std::filesystem::path blocked = dir.path / "blocked", linked = dir.path / "linked", outside = dir.path / "outside";
  std::filesystem::create_directories(blocked);
  std::ofstream(blocked / "logs") << "a file where the folder should be";
  std::filesystem::create_directories(linked);
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, linked / "logs");
  const std::filesystem::path full = dir.path / "full", full_log = full / "logs" / "kavro" / "kavro.log";
  for (const char* name : {"kavro.log.1", "kavro.log.2"})
    std::filesystem::create_directories(full_log.parent_path() / name / "kept");
  std::ofstream(full_log).close();
  std::filesystem::resize_file(full_log, session::log::kSizeCap);
  const std::string tail = "; log lines go to standard error\n";
  struct Case {
    std::filesystem::path root;
    std::string first_line;
  };
  const Case cases[] = {
      {missing, "vellmar-kavro: the data root " + missing.string() + " does not exist" + tail},
      {blocked, "vellmar-kavro: the log folder " + (blocked / "logs").string() + " is not a folder" + tail},
      {linked, "vellmar-kavro: the log folder " + (linked / "logs").string() + " is a link" + tail},
      {full, "vellmar-kavro: the log file " + full_log.string() + " is full and cannot be moved to kavro.log.1: Is a directory" +
                 tail},
  };
  for (const auto& c : cases) {
    auto r = proc::run({"run"}, "", {"VELLMAR_DATA_ROOT=" + c.root.string()});
    EXPECT_EQ(r.code, 10) << c.root;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line) << r.err;
    EXPECT_EQ(r.err.find(tail, c.first_line.size()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" ERROR vellmar_kavro vellmar-kavro: no bundle on stdin\n"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "gone"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(std::filesystem::file_size(full_log), session::log::kSizeCap);
}
