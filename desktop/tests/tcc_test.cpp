#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "commands/job_control.h"
#include "commands/table.h"
#include "support.h"
#include "sys/tools.h"
#include "tcc/tcc.h"

namespace {

using namespace std::chrono_literals;
namespace json = common::json;
using common::log::Level;
using testsupport::read_file;
using testsupport::write_file;

// The deadline for a question the fake streamer answers at once: far above what starting a
// sanitized process takes on a busy machine, so only a streamer that never answers misses it.
constexpr auto kAnswers = 30s;

class Tcc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "app");
    std::filesystem::create_directories(root / "data");  // the service's data root
    sys::override_self_exe_for_tests(root / "app/vellmar-desktop");
    // Every question runs its own check here, unless a test says otherwise.
    tcc::self_check().reset(common::clock::system(), 0s);
  }
  void TearDown() override { tcc::self_check().reset(common::clock::system(), tcc::kSelfCheckReuse); }
  std::filesystem::path sidecar() { return root / "app/vellmar-kavro"; }
  // A streamer of the test's own making, in "app" beside the program.
  void script(std::string_view body) {
    std::filesystem::remove(sidecar());
    testsupport::write_script(sidecar(), body);
  }
  // How many self-checks were started, as the fake streamer counted them.
  int starts() {
    std::ifstream in(root / "app/starts");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  void use(std::string_view fake) {
    std::filesystem::remove(sidecar());
    std::filesystem::create_symlink(testsupport::fakes_dir() / fake, sidecar());
  }
  void answer(std::string_view text) {
    use("selfcheck-echo");
    write_file(root / "app/answer", text);
  }
  testsupport::TempDir root;
};

TEST_F(Tcc, ReadsThePasteGrantFromTheSelfCheck) {
  struct Case {
    const char* answer;
    std::optional<bool> granted;
  } cases[] = {
      {"{\"pasteboardAccess\":null}", true},
      {"{\"pasteboardAccess\":\"allow\"}", true},
      {"{\"pasteboardAccess\":\"deny\"}", false},
      {"{\"pasteboardAccess\":\"ask\"}", false},
      {"{\"pasteboardAccess\":\"default\"}", false},
      {"{\"pasteboardAccess\":\"unknown\"}", false},
      {"{\"pasteboardAccess\":true}", std::nullopt},
      {"{\"postEventPreflight\":true}", std::nullopt},
      {"[\"allow\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    EXPECT_EQ(tcc::clipboard_sharing(kAnswers), c.granted) << c.answer;
  }
  EXPECT_EQ(read_file(root / "app/args").substr(0, 19), "selfcheck --grants\n");
  use("selfcheck-deny");
  EXPECT_EQ(json::write(commands::clipboard_sharing()), "false");
  use("selfcheck-padded");
  EXPECT_EQ(json::write(commands::clipboard_sharing()), "true");
}

// Without an X display to read, this process cannot capture the screen, whatever the
// streamer's self-check says; why is logged once until it can read one again.
TEST_F(Tcc, WithoutAnXDisplayToReadThereIsNoScreenGrant) {
  answer("{\"screenCapturePreflight\":true,\"postEventPreflight\":true}");
  testsupport::LogRecorder log;
  tcc::LinuxScreenAccess nowhere(":59999");  // no server on that display
  EXPECT_FALSE(nowhere.preflight());
  EXPECT_FALSE(nowhere.request());
  EXPECT_EQ(log.count(Level::Warn, "screen recording: this app cannot read the x display :59999: it cannot be opened"), 1);
  EXPECT_FALSE(std::filesystem::exists(root / "app/args"));  // the streamer was not asked
  const char* had = std::getenv("DISPLAY");
  std::string saved = had ? had : "";
  ::unsetenv("DISPLAY");
  tcc::LinuxScreenAccess unset;
  EXPECT_FALSE(unset.preflight());
  EXPECT_TRUE(log.has(Level::Warn, "screen recording: this app cannot read the x display (none: DISPLAY is not set)"));
  if (had) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(Tcc, ReadsTheEventPostingGrantAndLogsWhyThereIsNone) {
  testsupport::LogRecorder log;
  const std::string prefix = "accessibility: " + sidecar().native() + " gave no answer: ";
  answer("{\"postEventPreflight\":false}");
  EXPECT_EQ(tcc::accessibility_granted(kAnswers), false);
  use("selfcheck-padded");
  EXPECT_EQ(json::write(commands::accessibility_granted()), "true");
  answer("{\"postEventPreflight\":\"true\"}");
  EXPECT_EQ(tcc::accessibility_granted(kAnswers), std::nullopt);
  EXPECT_TRUE(log.has(Level::Warn, prefix + "its answer carries no postEventPreflight"));
  answer("");
  EXPECT_EQ(tcc::accessibility_granted(kAnswers), std::nullopt);
  EXPECT_TRUE(log.has(Level::Warn, prefix + "its answer is not json: "));
  use("selfcheck-fail");
  EXPECT_EQ(tcc::accessibility_granted(kAnswers), std::nullopt);
  EXPECT_TRUE(log.has(Level::Warn, prefix + "it exited with exit status: 1"));
  std::filesystem::remove(sidecar());
  EXPECT_EQ(json::write(commands::accessibility_granted()), "null");
  EXPECT_TRUE(log.has(Level::Warn, prefix + "could not start it: No such file or directory"));
  EXPECT_EQ(tcc::clipboard_sharing(), std::nullopt);
  EXPECT_TRUE(log.has(Level::Warn, "clipboard sharing: " + sidecar().native() + " gave no answer: could not start it: "));
}

TEST_F(Tcc, KillsASelfCheckThatDoesNotAnswerInTime) {
  testsupport::LogRecorder log;
  // A check that would answer only after 30 s, and says so when it gets there: the question
  // must have ended before it did, whatever the machine's pace.
  const auto ended = root / "app/check-ended";
  script("#!/bin/sh\nsleep 30\n: > '" + ended.native() + "'\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tcc::accessibility_granted(300ms), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(std::filesystem::exists(ended))
      << "not killed at its deadline of 300 ms: the question waited for the check's end, "
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_TRUE(log.has(Level::Warn, "gave no answer: no answer within 300ms"));
  auto direct = tcc::ask_sidecar(sidecar(), 2s);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "no answer within 2s");
}

// A fake streamer that counts its starts, notes when two run at once, and answers from the
// file "answer"; with `gated` it waits for the file "go" first.
std::string counting_selfcheck(bool gated) {
  return std::string("here=$(dirname \"$0\")\n"
                     "echo start >> \"$here/starts\"\n"
                     "mkdir \"$here/running\" 2>/dev/null || echo overlap >> \"$here/overlaps\"\n") +
         (gated ? "while [ ! -e \"$here/go\" ]; do sleep 0.01; done\n" : "sleep 0.02\n") +
         "rmdir \"$here/running\"\n"
         "cat \"$here/answer\"\n";
}

// On focus the page asks both grants at once, beside its banners' re-checks and the reporter:
// whoever asks while a check runs waits for it and shares its answer, and an answer a few
// seconds old is given again without a run.
TEST_F(Tcc, CallersWhileASelfCheckRunsShareItsAnswer) {
  common::clock::ManualClock clock;
  tcc::self_check().reset(clock, tcc::kSelfCheckReuse);
  write_file(root / "app/answer", "{\"postEventPreflight\":true,\"pasteboardAccess\":\"deny\"}");
  script(counting_selfcheck(true));
  constexpr int kCallers = 8;
  std::vector<std::optional<bool>> got(kCallers);
  std::vector<std::thread> callers;
  auto ask = [&](int i) {
    callers.emplace_back([&got, i] { got[i] = i % 2 ? tcc::clipboard_sharing(60s) : tcc::accessibility_granted(60s); });
  };
  auto let_go = [&] {
    write_file(root / "app/go", "");
    for (auto& c : callers)
      if (c.joinable()) c.join();
  };
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{let_go};
  ask(0);
  for (int i = 0; i < 6000 && starts() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(starts(), 1);
  for (int i = 1; i < kCallers; ++i) ask(i);
  for (int i = 0; i < 6000 && tcc::self_check().waiting() < kCallers - 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tcc::self_check().waiting(), kCallers - 1);
  let_go();
  EXPECT_EQ(starts(), 1);
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], i % 2 ? false : true) << i;

  // Within the reuse: the same answer, no run; past it, a run.
  write_file(root / "app/answer", "{\"postEventPreflight\":false,\"pasteboardAccess\":\"allow\"}");
  clock.advance(tcc::kSelfCheckReuse - 1ms);
  EXPECT_EQ(tcc::accessibility_granted(), true);
  EXPECT_EQ(tcc::clipboard_sharing(), false);
  EXPECT_EQ(starts(), 1);
  clock.advance(1ms);
  EXPECT_EQ(tcc::clipboard_sharing(kAnswers), true);
  EXPECT_EQ(tcc::accessibility_granted(kAnswers), false);
  EXPECT_EQ(starts(), 2);
  EXPECT_FALSE(std::filesystem::exists(root / "app/overlaps"));
}

// A streamer that hangs is said once per question, not once per focus, until its answer
// changes.
TEST_F(Tcc, ASelfCheckWithoutAnAnswerIsToldOnceUntilItChanges) {
  testsupport::LogRecorder log;
  const std::string accessibility = "accessibility: " + sidecar().native() + " gave no answer: ";
  const std::string clipboard = "clipboard sharing: " + sidecar().native() + " gave no answer: ";
  // The streamer that hangs (for 30 s) is asked within 300 ms; every other one within a
  // deadline it cannot miss, so a slow start on a busy machine is no extra warning.
  auto focus = [&](common::clock::Duration deadline = kAnswers) {
    std::vector<std::thread> page;
    for (int i = 0; i < 4; ++i)
      page.emplace_back(
          [i, deadline] { (void)(i % 2 ? tcc::clipboard_sharing(deadline) : tcc::accessibility_granted(deadline)); });
    for (auto& t : page) t.join();
  };
  use("selfcheck-slow");
  for (int i = 0; i < 3; ++i) focus(300ms);
  EXPECT_EQ(log.count(Level::Warn, accessibility + "no answer within 300ms"), 1);
  EXPECT_EQ(log.count(Level::Warn, clipboard + "no answer within 300ms"), 1);
  // Another reason is news; so is the same one again after an answer.
  std::filesystem::remove(sidecar());
  focus();
  EXPECT_EQ(log.count(Level::Warn, accessibility + "could not start it: "), 1);
  EXPECT_EQ(log.count(Level::Warn, clipboard + "could not start it: "), 1);
  answer("{\"postEventPreflight\":true,\"pasteboardAccess\":null}");
  focus();
  use("selfcheck-slow");
  focus(300ms);
  EXPECT_EQ(log.count(Level::Warn, accessibility + "no answer within 300ms"), 2);
  EXPECT_EQ(log.count(Level::Warn, clipboard + "no answer within 300ms"), 2);
  // An answer without the member is no answer for that question alone.
  answer("{\"pasteboardAccess\":\"allow\"}");
  focus();
  focus();
  EXPECT_EQ(log.count(Level::Warn, accessibility + "its answer carries no postEventPreflight"), 1);
  EXPECT_EQ(log.count(Level::Warn, clipboard), 3);
}

// Bursts of askers with quiet spells between them, the clock moving past the reuse on some
// rounds and not on others: exactly one check per round that needs one, never two at once,
// and every asker gets the answer. A hang ends the process with its place named.
TEST_F(Tcc, BurstsOfAskersRunOneSelfCheckAtATime) {
  common::clock::ManualClock clock;
  tcc::self_check().reset(clock, tcc::kSelfCheckReuse);
  write_file(root / "app/answer", "{\"postEventPreflight\":true,\"pasteboardAccess\":\"deny\"}");
  script(counting_selfcheck(false));
  std::atomic<int> wrong{0};
  int due = 0;
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread stress([&] {
    for (int round = 0; round < 60; ++round) {
      // A new check is due on the first round and after the clock passed the reuse.
      if (round == 0 || round % 3 == 1) ++due;
      std::vector<std::thread> burst;
      int n = 1 + (round * 7919) % 8;
      for (int i = 0; i < n; ++i)
        burst.emplace_back([&wrong, i] {
          bool right = i % 2 ? tcc::clipboard_sharing(30s) == false : tcc::accessibility_granted(30s) == true;
          if (!right) ++wrong;
        });
      for (auto& t : burst) t.join();
      clock.advance(round % 3 == 0 ? tcc::kSelfCheckReuse : 1s);
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    }
    done.set_value();
  });
  if (finished.wait_for(100s) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: the bursts of self-check askers did not end within 100 s\n");
    std::abort();
  }
  stress.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(starts(), due);
  EXPECT_FALSE(std::filesystem::exists(root / "app/overlaps"));
}

TEST_F(Tcc, AnswersWhenTheSelfCheckEndsEvenIfItsOutputStaysOpen) {
  // The self-check leaves a process behind that holds its output for 60 s, far past the
  // deadline: a reader that waited for the output to close would have no answer.
  use("selfcheck-lingering");
  EXPECT_EQ(tcc::accessibility_granted(kAnswers), true);
}

// Whether the process runs: a zombie no longer does, and nobody but its parent can reap it.
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  char state = stat[name_end + 2];
  return state != 'Z' && state != 'X';
}

// What a self-check starts ends with it: at its deadline, and when it answered but left
// processes behind that hold its output open (the answer still comes at once). The fake
// streamer starts a child that starts a grandchild, both asleep, and notes every pid.
TEST_F(Tcc, WhatASelfCheckStartedEndsWithIt) {
  const std::string family =
      "here=$(dirname \"$0\")\n"
      "echo \"self $$\" >> \"$here/pids\"\n"
      "sh -c 'sleep 30 & echo \"grandchild $!\" >> \"$1/pids\"; echo \"child $$\" >> \"$1/pids\"; wait' sh \"$here\" &\n"
      "while [ \"$(wc -l < \"$here/pids\")\" -lt 3 ]; do sleep 0.01; done\n";
  struct Case {
    const char* name;
    std::string rest;
    common::clock::Duration deadline;
    const char* answer;  // its answer, or the reason there is none
  } cases[] = {
      {"never answers", "exec sleep 30", 2s, "no answer within 2s"},
      // They hold its output for 30 s: a reader that waited for its end would miss the deadline.
      {"answers and leaves them behind", "echo '{\"postEventPreflight\":true}'\nexit 0", 10s,
       "{\"postEventPreflight\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root / "app/pids");
    script(family + c.rest);
    auto got = tcc::ask_sidecar(sidecar(), c.deadline);
    EXPECT_EQ(got.ok() ? json::write(*got) : got.error(), c.answer);

    std::map<std::string, pid_t> pids;
    std::istringstream lines(read_file(root / "app/pids"));
    std::string who;
    pid_t pid = 0;
    while (lines >> who >> pid) pids[who] = pid;
    ASSERT_EQ(pids.size(), 3u) << "the fake streamer did not start its family before the deadline";
    // Reaped, not left a zombie.
    EXPECT_EQ(::waitpid(pids["self"], nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // A killed process takes a moment to be gone; the bound only ends the wait on a broken check.
    auto left = [&] {
      std::vector<std::string> running;
      for (const auto& [w, p] : pids)
        if (runs(p)) running.push_back(w);
      return running;
    };
    for (int i = 0; i < 6000 && !left().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(left(), std::vector<std::string>{});
    for (const auto& [w, p] : pids)
      if (runs(p)) ::kill(p, SIGKILL);
  }
}

TEST_F(Tcc, WritesTheReportWholeCreatingItsFolder) {
  auto before = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto p = tcc::write_report(root / "data", false, std::nullopt);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, root / "data/ipc/tcc.json");
  auto report = json::parse(read_file(*p));
  ASSERT_TRUE(report.ok());
  auto at = report->get("checked_at")->as_u64();
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before);
  EXPECT_EQ(read_file(*p), "{\"screen_recording\":false,\"accessibility\":null,\"checked_at\":" + std::to_string(*at) + "}");

  // A link planted at the temporary name is passed over, not written through.
  write_file(root / "victim", "keep");
  std::filesystem::create_symlink(root / "victim", root / ("data/ipc/tcc.json." + std::to_string(::getpid()) + ".tmp"));
  ASSERT_TRUE(tcc::write_report(root / "data", true, true).ok());
  EXPECT_EQ(read_file(root / "victim"), "keep");
  EXPECT_EQ(read_file(*p).substr(0, 46), "{\"screen_recording\":true,\"accessibility\":true,");
}

class NoScreen : public tcc::ScreenAccess {
 public:
  bool request() override { return false; }
  bool preflight() override { return false; }
};

// The command surface's view of the running application, with a screen grant that counts its
// requests: the banner's accessibility request must not be one of them.
class BannerContext : public commands::Context {
 public:
  struct CountingScreen : tcc::ScreenAccess {
    int requests = 0;
    bool request() override { return ++requests, true; }
    bool preflight() override { return true; }
  } screen_access;
  std::shared_ptr<host::Host> host() override { return nullptr; }
  agent_cli::Runs* runs() override { return nullptr; }
  window_state::LayoutState* layout() override { return nullptr; }
  std::string resolved_appearance() override { return "dark"; }
  bool apply_theme(window_state::ThemeChoice) override { return false; }
  void refresh_tray() override {}
  const std::vector<std::string>& launch_args() override { return args; }
  tcc::ScreenAccess& screen() override { return screen_access; }
  std::vector<std::string> args;
};

TEST_F(Tcc, TheAccessibilityBannerAsksForTheGrantToPostInput) {
  testsupport::LogRecorder log;
  BannerContext ctx;
  answer("{\"postEventPreflight\":false}");
  auto r = commands::call(ctx, "request_accessibility", json::Value::object());
  EXPECT_EQ(ctx.screen_access.requests, 0);
  EXPECT_TRUE(log.has(Level::Info, "accessibility: asked from the banner, answer now false"));
  EXPECT_EQ(read_file(root / "app/args").substr(0, 19), "selfcheck --grants\n");
  // No such pane on this desktop: the answer says what to do instead.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("this desktop has no accessibility setting to switch on: ", 0), 0u) << r.error();

  answer("{\"postEventPreflight\":true}");
  (void)commands::call(ctx, "request_accessibility", json::Value::object());
  EXPECT_TRUE(log.has(Level::Info, "accessibility: asked from the banner, answer now true"));
  std::filesystem::remove(sidecar());
  (void)commands::call(ctx, "request_accessibility", json::Value::object());
  EXPECT_EQ(log.count(Level::Info, "accessibility: asked from the banner, answer now false"), 2);
  EXPECT_EQ(ctx.screen_access.requests, 0);
}

TEST_F(Tcc, AReportPassWithoutAnswersStillWritesTheReport) {
  NoScreen screen;
  tcc::report_once(root / "data", screen);
  EXPECT_EQ(read_file(root / "data/ipc/tcc.json").substr(0, 54), "{\"screen_recording\":false,\"accessibility\":null,\"checke");
}

TEST_F(Tcc, ThePastePromptReturnsAtOnceAndItsChildIsReaped) {
  // The prompt stays up until the test lets it end (or for 30 s): the call returns before that.
  const auto go = root / "app/go", ended = root / "app/ended";
  testsupport::write_script(sidecar(), "echo \"$*\" > '" + (root / "app/args").native() + "'; i=0; while [ ! -e '" +
                                           go.native() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; touch '" +
                                           ended.native() + "'");
  ASSERT_TRUE(tcc::request_clipboard_sharing().ok());
  EXPECT_FALSE(std::filesystem::exists(ended)) << "the call waited for the prompt to end";
  // The shell creates the file before echo fills it: wait for the content, not the name.
  for (int i = 0; i < 3000 && (!std::filesystem::exists(root / "app/args") || read_file(root / "app/args").empty()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(root / "app/args"), "selfcheck --paste-once\n");
  write_file(go, "");
  std::filesystem::remove(sidecar());
  auto missing = tcc::request_clipboard_sharing();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "could not start " + sidecar().native() + ": No such file or directory");
}

}  // namespace
