// A window whose page's web process ends (killed, as the out-of-memory killer does, or
// crashed) gets its page back and says so under it, with what the page has back, until the
// page goes elsewhere; a page whose process keeps ending is not loaded in a loop: the window
// says so in a panel of the shell's own, which takes the bar's place, with a reload and a way
// out. The test ends the real web engine's page processes with
// SIGKILL, in a running application on a private X server and bus. Pictures go to
// <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/text.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "shell/revival.h"
#include "shell/tests/page_fixture.h"
#include "shell/tests/widgets.h"
#include "testing/child/descendants.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using shell_test::polled;
using vellmar::testing::child::KillEach;

constexpr const char* kTitle = "revival";

std::vector<pid_t> page_processes() { return vellmar::testing::child::descendants(getpid(), "WebKitWebProcess"); }

class ShellWebProcess : public ::testing::Test {
 protected:
  ShellWebProcess() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
  }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-webproc"};
};

struct Window {
  shell::App& app;
  shell_test::Page page{app, "main"};

  std::string texts() {
    return shell::run_on_main([] { return shell_test::shown_text(shell_test::toplevel_titled(kTitle)); }).get();
  }
  bool says(const std::string& words) {
    return polled([&] { return texts().find(words) != std::string::npos; });
  }
  // The shown line that begins with `start`, once there is one; else all the window shows.
  std::string line_of(const std::string& start) {
    std::string all;
    polled([&] { return (all = texts()).find(start) != std::string::npos; });
    const auto at = all.find(start);
    return at == std::string::npos ? all : all.substr(at, all.find('\n', at) - at);
  }
  std::string uri() {
    return shell::run_on_main([this] { return app.window("main")->uri(); }).get();
  }
  bool press(const std::string& button) {
    return shell::run_on_main([&] { return shell_test::press_button(shell_test::toplevel_titled(kTitle), button); }).get();
  }
  bool picture(const std::string& name) {
    // The toolkit's next frame carries what it was just told.
    std::this_thread::sleep_for(300ms);
    return shell::run_on_main([&] { return shell_test::window_picture(shell_test::toplevel_titled(kTitle), name); }).get();
  }
  std::function<bool()> answers() {
    return [this] { return page.script("return 1;") == "1"; };
  }
  // "yes" once the window shows `words`, its page given up. A window that loads the page again
  // past the bound never shows them: `past_bound` says so (in words) as soon as it sees it,
  // rather than the test's limit.
  std::string gives_up(const std::string& words, const std::function<std::string()>& past_bound) {
    std::string past;
    polled([&] { return texts().find(words) != std::string::npos || !(past = past_bound()).empty(); });
    if (texts().find(words) != std::string::npos) return "yes";
    return common::format("no: waited for \"{}\", but {}; the window says: {}", words,
                          past.empty() ? "it never came" : past, texts());
  }
  // The page marks its document, and its process is killed: true once a new document is in.
  bool killed_and_back() {
    if (page.script("window.before = true; return 1;") != "1") return false;
    if (!polled([] { return !page_processes().empty(); })) return false;
    for (pid_t p : page_processes()) ::kill(p, SIGKILL);
    return polled([&] { return page.script("return window.before ? 'old' : location.protocol + document.readyState;") ==
                               R"("vellmar:complete")"; });
  }
};

TEST_F(ShellWebProcess, APageWhoseProcessDiesComesBackAndOneThatKeepsDyingIsGivenUp) {
  shell::App app(shell_test::one_page_config("com.vellmar.webproctest", kTitle, "1.0.0", {"window.is_maximized"}, {}));
  std::map<std::string, std::string> got;
  // This program keeps nothing for its page: the window says the page started afresh.
  const std::string back_words =
      "The page stopped and was loaded again: its process crashed or was killed, as the system does when memory runs "
      "low. It started afresh; anything on it that was not saved is gone.";
  const std::string gone_words = "This page keeps stopping";
  const std::string bar_words = "The page stopped and was loaded again";
  // The page goes elsewhere, in its document and to another one: the bar stays behind.
  const std::map<std::string, std::pair<std::string, std::string>> away = {
      {"first", {"history.pushState(null, '', '#elsewhere'); return 1;", "vellmar://app/index.html#elsewhere"}},
      {"second", {"location.href = 'vellmar://app/index.html?elsewhere'; return 1;", "vellmar://app/index.html?elsewhere"}},
  };
  int code = shell_test::run_driven(app, "shell-web-process-test", [&] {
    Window w{app};
    if (!w.page.wait_loaded()) {
      got["loaded"] = "no";
      return app.exit(1);
    }
    // Killed three times: back each time, its calls answered, and the window says what
    // happened and what the page has back, until the page goes elsewhere.
    for (const char* round : {"first", "second", "third"}) {
      std::string r = round;
      got[r + " back"] = w.killed_and_back() ? "yes" : "no";
      got[r + " call"] = w.page.call("window.is_maximized");
      got[r + " said"] = w.line_of(bar_words);
      if (r == "first") got["picture back"] = w.picture("shell-page-back.png") ? "yes" : "no";
      // The window hears of the page's new address before the toolkit shows it.
      if (auto a = away.find(r); a != away.end()) {
        w.page.script(a->second.first);
        got[r + " moved"] = polled([&] { return w.uri() == a->second.second; }) ? "yes" : w.uri();
        got[r + " moved on"] = w.texts();
        if (r == "first") got["picture moved on"] = w.picture("shell-page-moved-on.png") ? "yes" : "no";
        w.page.wait_loaded();
      }
    }
    // The fourth death, with the third one's bar up: the panel alone says what happened.
    std::set<pid_t> fourth;
    if (w.page.script("return 1;") == "1") {
      for (pid_t p : page_processes())
        if (::kill(p, SIGKILL) == 0) fourth.insert(p);
    }
    got["given up"] = w.gives_up(gone_words, [&] {
      for (pid_t p : page_processes())
        if (fourth.count(p) == 0)
          return common::format("a page process came up after death {}, the bound", shell::Revival::kDeaths);
      return std::string();
    });
    if (got["given up"] != "yes") return app.exit(3);
    got["the panel"] = w.texts();
    // Nothing loads it any more: no page process comes up.
    std::this_thread::sleep_for(3s);
    got["processes after"] = std::to_string(page_processes().size());
    got["picture gone"] = w.picture("shell-page-gone.png") ? "yes" : "no";
    // The person's reload brings it back, the panel gone.
    got["reload pressed"] = w.press("Reload") ? "yes" : "no";
    got["reloaded"] = w.page.wait_loaded() ? "yes" : "no";
    got["call after reload"] = w.page.call("window.is_maximized");
    got["panel after reload"] = polled([&] { return w.texts().find(gone_words) == std::string::npos; }) ? "gone" : w.texts();
    got["picture reloaded"] = w.picture("shell-page-reloaded.png") ? "yes" : "no";
    // A reload counts afresh: a page whose process dies each time it comes up is given the
    // whole bound again before the panel, whose way out ends the program.
    KillEach again(getpid(), "WebKitWebProcess", w.answers());
    got["given up again"] = w.gives_up(gone_words, [&] {
      const std::size_t n = again.count();
      return n > shell::Revival::kDeaths
                 ? common::format("the page was loaded again after each of {} deaths in a row, past the bound of {}", n,
                                  shell::Revival::kDeaths)
                 : std::string();
    });
    if (got["given up again"] != "yes") return app.exit(3);
    got["tries again"] = std::to_string(again.stop());
    got["quit pressed"] = w.press("Quit") ? "yes" : "no";
    if (got["quit pressed"] != "yes") app.exit(2);
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(got["loaded"], "");
  for (const char* round : {"first", "second", "third"}) {
    std::string r = round;
    EXPECT_EQ(got[r + " back"], "yes") << r;
    EXPECT_EQ(got[r + " call"], shell_test::ok_of("false")) << r;
    EXPECT_EQ(got[r + " said"], back_words) << r;
  }
  for (const char* round : {"first", "second"}) {
    std::string r = round;
    EXPECT_EQ(got[r + " moved"], "yes") << r;
    EXPECT_EQ(got[r + " moved on"].find(bar_words), std::string::npos) << r << ": " << got[r + " moved on"];
  }
  EXPECT_EQ(got["picture back"], "yes");
  EXPECT_EQ(got["picture moved on"], "yes");
  ASSERT_EQ(got["given up"], "yes");
  const std::string told = common::format(
      "It stopped in each of its last {} loads — the last time because its process crashed or was killed, as the "
      "system does when memory runs low — so it is not loaded again on its own. Reload loads it afresh; anything that "
      "was on it and not saved is gone.",
      shell::Revival::kDeaths);
  EXPECT_NE(got["the panel"].find(told), std::string::npos) << got["the panel"];
  EXPECT_NE(got["the panel"].find("Reload"), std::string::npos);
  EXPECT_NE(got["the panel"].find("Quit"), std::string::npos);
  // One speaks at a time: the bar of the death before is gone.
  EXPECT_EQ(got["the panel"].find(bar_words), std::string::npos) << got["the panel"];
  EXPECT_EQ(got["processes after"], "0");
  EXPECT_EQ(got["picture gone"], "yes");
  EXPECT_EQ(got["reload pressed"], "yes");
  EXPECT_EQ(got["reloaded"], "yes");
  EXPECT_EQ(got["call after reload"], shell_test::ok_of("false"));
  EXPECT_EQ(got["panel after reload"], "gone");
  EXPECT_EQ(got["picture reloaded"], "yes");
  ASSERT_EQ(got["given up again"], "yes");
  EXPECT_GE(std::stoul(got["tries again"]), 1u);
  EXPECT_LE(std::stoul(got["tries again"]), shell::Revival::kDeaths);
  EXPECT_EQ(got["quit pressed"], "yes");
}

}  // namespace
