// The roads to launch::handle: setup, links, later starts and the delayed home page, with
// their worker threads; the close handshake; new-window requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ending.h"
#include "fake_host.h"
#include "launch_routing.h"
#include "link_opener.h"
#include "new_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string P = "https://kavro.vellmar.app";

struct Roads : ::testing::Test {
  fs::path tmp;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::shared_ptr<common::log::Sink> previous;
  Gates gates;

  void SetUp() override {
    tmp = fs::temp_directory_path() / ("viewer-roads-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp);
    fs::create_directories(tmp / "root");
    setenv("VELLMAR_DATA_ROOT", (tmp / "root").c_str(), 1);
    host = std::make_shared<FakeHost>(tmp / "data");
    previous = common::log::replace(log);
    common::log::set_max_level(common::log::Level::Debug);
  }
  void TearDown() override {
    EXPECT_TRUE(settled());  // the detached workers are done with the log
    common::log::replace(previous);
    fs::remove_all(tmp);
  }
  // Every delay ends, and every worker that took the host along has finished: whatever the
  // roads were going to do is done.
  bool settled() {
    gates.open();
    return eventually([&] { return host.use_count() == 1; });
  }
  std::size_t window_count() {
    return host->inspect([](FakeOps& f) { return f.windows.size(); });
  }
  std::string main_page() {
    return host->inspect([](FakeOps& f) { return f.windows.count("main") ? f.windows["main"].address.serialize() : "-"; });
  }
};

TEST_F(Roads, BareStartOpensHomeAfterTheDelayAndReleasesTheHold) {
  auto hold = std::make_shared<int>(0);
  std::weak_ptr<int> watch = hold;
  ASSERT_TRUE(viewer::setup(host, {"viewer"}, std::move(hold), gates.delay()));
  ASSERT_TRUE(eventually([&] { return gates.begun() == 1; }));
  EXPECT_EQ(window_count(), 0u);  // not while the delay runs
  EXPECT_FALSE(watch.expired());
  gates.release();
  ASSERT_TRUE(eventually([&] { return main_page() == P + "/kavro"; }));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST_F(Roads, FailedDelayedHomeIsLoggedAndReleasesTheHold) {
  host->inspect([](FakeOps& f) { return f.fail_build = true; });
  auto hold = std::make_shared<int>(0);
  std::weak_ptr<int> watch = hold;
  ASSERT_TRUE(viewer::setup(host, {"viewer"}, std::move(hold), 10ms));
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  auto lines = log->snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR could not open a window: no window"), lines.end());
}

TEST_F(Roads, ArgumentOpensInlineAndNoHomeFollows) {
  ASSERT_TRUE(viewer::setup(host, {"viewer", P + "/kavro/a/b"}, nullptr, gates.delay()));
  EXPECT_EQ(main_page(), P + "/kavro/a/b");  // already, on this thread
  ASSERT_TRUE(settled());
  EXPECT_EQ(gates.begun(), 0u);
  EXPECT_EQ(window_count(), 1u);
  EXPECT_EQ(main_page(), P + "/kavro/a/b");
}

TEST_F(Roads, SetupFailsWithTheFirstInstancesWindowError) {
  host->inspect([](FakeOps& f) { return f.fail_build = true; });
  auto r = viewer::setup(host, {"viewer", P + "/kavro/a/b"}, nullptr, 10ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no window");
}

TEST_F(Roads, LinksHeldBeforeSetupOpenAndKeepHomeAway) {
  host->set_links({"vellmar-kavro://kavro.vellmar.app/kavro/a/b"});
  ASSERT_TRUE(viewer::setup(host, {"viewer"}, nullptr, gates.delay()));
  ASSERT_TRUE(eventually([&] { return main_page() == P + "/kavro/a/b"; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(gates.begun(), 0u);
  EXPECT_EQ(window_count(), 1u);
  EXPECT_EQ(main_page(), P + "/kavro/a/b");
}

TEST_F(Roads, LinkWithinTheDelaySuppressesHome) {
  ASSERT_TRUE(viewer::setup(host, {"viewer"}, nullptr, gates.delay()));
  ASSERT_TRUE(eventually([&] { return gates.begun() == 1; }));
  // The link comes while the delay runs, and is opened before it ends.
  host->set_links({"vellmar-kavro://kavro.vellmar.app/kavro/a/b"});
  viewer::on_open_urls(host, R"(["vellmar-kavro://kavro.vellmar.app/kavro/a/b"])");
  ASSERT_TRUE(eventually([&] { return main_page() == P + "/kavro/a/b"; }));
  gates.release();
  ASSERT_TRUE(settled());
  EXPECT_EQ(main_page(), P + "/kavro/a/b");
  EXPECT_EQ(host->inspect([](FakeOps& f) { return f.calls.size(); }), 1u);
}

TEST_F(Roads, EachLinkOfANotificationHasItsOwnRequest) {
  viewer::on_open_urls(host, "[\"vellmar-kavro://kavro.vellmar.app/kavro/s/1\",\"" + P + "/kavro/s/2\",\"" + P +
                                 "/kavro/s/3\"] \n");
  ASSERT_TRUE(eventually([&] { return window_count() == 3u; }));
}

TEST_F(Roads, MalformedNotificationsAreDropped) {
  for (const char* payload : {"", "nope", "[1]", "[\"a b\"]", "{\"a\":1}", "[\"https://x/\"] x", "[\"https://x/\"][]"})
    viewer::on_open_urls(host, payload);
  ASSERT_TRUE(settled());
  EXPECT_EQ(window_count(), 0u);
  EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(Roads, LaterStartsForwardTheirArguments) {
  viewer::on_second_instance(host, {"viewer"});
  ASSERT_TRUE(eventually([&] { return main_page() == P + "/kavro"; }));
  viewer::on_second_instance(host, {"viewer", P + "/kavro/x/y"});
  ASSERT_TRUE(eventually([&] { return main_page() == P + "/kavro/x/y"; }));
}

// The page's grace begins once it has run the event (or could not), whatever time the
// script takes to reach it; the window goes at the bound all the same, and a page that has
// not run the event by the time its window goes is stuck.
TEST_F(Roads, CloseHandshake) {
  using viewer::CloseRequest;
  viewer::Ending ending;
  Gates bound;
  // Shared with the close's workers, which may outlive a failed check.
  struct Window {
    std::mutex mu;
    int prevented = 0, sent = 0;
    std::vector<std::string> scripts;
    std::optional<common::Status<std::string>> eval_result;  // none: the page answers later
    viewer::ClosingWindow::Evaluated pending;
    bool answered = false;
    std::vector<bool> grace_after_answer;  // at each grace's start
    common::Status<std::string> send_result = common::ok;
    int sends() {
      std::lock_guard l(mu);
      return sent;
    }
    void answer(common::Status<std::string> r) {
      viewer::ClosingWindow::Evaluated done;
      {
        std::lock_guard l(mu);
        answered = true;
        done = std::move(pending);
      }
      done(std::move(r));
    }
  };
  auto s = std::make_shared<Window>();
  viewer::ClosingWindow w{"kavro-a/b", [s] { ++s->prevented; },
                          [s](std::string_view script, viewer::ClosingWindow::Evaluated done) {
                            std::unique_lock l(s->mu);
                            s->answered = false;
                            s->scripts.emplace_back(script);
                            if (!s->eval_result) return void(s->pending = std::move(done));
                            s->answered = true;
                            l.unlock();
                            done(*s->eval_result);
                          },
                          [s]() {
                            std::lock_guard l(s->mu);
                            ++s->sent;
                            return s->send_result;
                          }};
  auto grace = [&] {
    viewer::Delay d = gates.delay(300ms);
    return viewer::Delay(d.length, [s, wait = d.wait](std::chrono::milliseconds length) {
      {
        std::lock_guard l(s->mu);
        s->grace_after_answer.push_back(s->answered);
      }
      wait(length);
    });
  };
  auto graces = [&] {
    std::lock_guard l(s->mu);
    return s->grace_after_answer;
  };

  EXPECT_EQ(viewer::on_close_requested(ending, w, grace(), bound.delay(1s)), CloseRequest::Held);
  EXPECT_EQ(s->prevented, 1);
  EXPECT_EQ(s->scripts, std::vector<std::string>{"window.dispatchEvent(new Event('vellmar:close'))"});
  // A second request before the page answered goes through, the page stuck: no prevent, no
  // second event.
  EXPECT_EQ(viewer::on_close_requested(ending, w, grace(), bound.delay(1s)), CloseRequest::ThroughStuck);
  EXPECT_EQ(s->prevented, 1);
  EXPECT_EQ(s->scripts.size(), 1u);
  // The page answers: only then its grace begins, and the window is asked again only once
  // the grace is over; from the answer on, a request goes through with the page not stuck.
  ASSERT_TRUE(eventually([&] { return bound.begun() == 1; }));
  s->answer(common::ok);
  ASSERT_TRUE(eventually([&] { return gates.begun() == 1; }));
  EXPECT_EQ(graces(), std::vector<bool>{true});
  EXPECT_EQ(viewer::on_close_requested(ending, w, grace(), bound.delay(1s)), CloseRequest::Through);
  EXPECT_EQ(s->sends(), 0);
  gates.release();
  ASSERT_TRUE(eventually([&] { return s->sends() == 1; }));
  // The bound asks as well, for a window the shell has let go by then.
  bound.release();
  ASSERT_TRUE(eventually([&] { return s->sends() == 2; }));
  EXPECT_TRUE(ending.contains("kavro-a/b"));
  ending.destroyed("kavro-a/b");
  ending.destroyed("kavro-a/b");  // not there: nothing
  EXPECT_FALSE(ending.contains("kavro-a/b"));

  // Afresh after destruction, a page that never answers: the window is asked again at the
  // bound, with no grace, and goes with its page stuck. Its late answer changes nothing.
  EXPECT_EQ(viewer::on_close_requested(ending, w, grace(), bound.delay(1s)), CloseRequest::Held);
  ASSERT_TRUE(eventually([&] { return bound.begun() == 2; }));
  EXPECT_EQ(s->sends(), 2);
  bound.release();
  ASSERT_TRUE(eventually([&] { return s->sends() == 3; }));
  EXPECT_EQ(viewer::on_close_requested(ending, w, grace(), bound.delay(1s)), CloseRequest::ThroughStuck);
  s->answer(common::ok);
  ending.destroyed("kavro-a/b");
  EXPECT_EQ(gates.begun(), 1u);

  // The page cannot be told: its grace begins at the error, and it is not stuck. The loop
  // has ended by the time the delayed close sends.
  s->eval_result = common::Status<std::string>(common::err(std::string("no page")));
  s->send_result = common::err(std::string("the event loop has ended"));
  EXPECT_EQ(viewer::on_close_requested(ending, w, grace(), bound.delay(1s)), CloseRequest::Held);
  EXPECT_EQ(s->prevented, 3);
  EXPECT_EQ(viewer::on_close_requested(ending, w, grace(), bound.delay(1s)), CloseRequest::Through);
  ASSERT_TRUE(eventually([&] { return gates.begun() == 2; }));
  gates.release();
  const std::vector<std::string> expected{"INFO closing kavro-a/b: its page ends the session first",
                                          "INFO closing kavro-a/b: its page ends the session first",
                                          "INFO closing kavro-a/b: its page ends the session first",
                                          "WARN could not tell kavro-a/b it is closing: no page",
                                          "DEBUG kavro-a/b was already closed: the event loop has ended"};
  ASSERT_TRUE(eventually([&] { return log->snapshot().size() >= expected.size(); }));
  EXPECT_EQ(s->sends(), 4);
  EXPECT_EQ(log->snapshot(), expected);
  EXPECT_EQ(graces(), (std::vector<bool>{true, true}));
  bound.open();
}

TEST_F(Roads, NewWindowRequests) {
  // A session page of an accepted origin: its own window, even while main shows it.
  host->inspect([&](FakeOps& f) { return f.windows["main"] = showing(*common::url::parse(P + "/kavro/l/1")), 0; });
  windows::new_window_requested(host, *common::url::parse(P + "/app-link?next=/kavro/l/1"));
  ASSERT_TRUE(eventually([&] { return window_count() == 2u; }));
  EXPECT_EQ(host->inspect([](FakeOps& f) { return f.windows["kavro-l/1"].address.serialize(); }),
            P + "/app-link?next=/kavro/l/1");

  struct Case {
    std::string url;
    std::optional<std::string> opened;
    std::string line;
  } cases[] = {
      {"https://example.com/kavro/a/b?q#f", "https://example.com/kavro/a/b?q#f", ""},
      {"http://example.com/x", "http://example.com/x", ""},
      {P + "/kavro", P + "/kavro", ""},
      {"https://u@kavro.vellmar.app/kavro/a/b", "https://u@kavro.vellmar.app/kavro/a/b", ""},
      {"mailto:a@example.com", std::nullopt, "WARN refusing to open a non-web link"},
      {"about:blank", std::nullopt, "WARN refusing to open a non-web link"},
      {"vellmar-kavro://kavro.vellmar.app/kavro/a/b", std::nullopt, "WARN refusing to open a non-web link"},
      {"data:text/html,x", std::nullopt, "WARN refusing to open a non-web link"},
  };
  for (const auto& c : cases) {
    log->lines.clear();
    host->opened.clear();
    windows::new_window_requested(host, *common::url::parse(c.url));
    EXPECT_EQ(host->opened, c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{}) << c.url;
    auto lines = log->snapshot();
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.url;
  }
  host->opener_error = "No such file or directory";
  log->lines.clear();
  windows::new_window_requested(host, *common::url::parse("https://example.com/"));
  EXPECT_EQ(log->snapshot(), std::vector<std::string>{"WARN open could not open a link: No such file or directory"});
}

TEST_F(Roads, LinkOpenerRunsTheDesktopsOpenerByItsPath) {
  EXPECT_EQ(viewer::link_opener_program(), "/usr/bin/xdg-open");
  fs::create_directories(tmp / "bin");
  std::string out = (tmp / "bin" / "opened").string();
  std::ofstream(tmp / "bin" / "opener") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out << ".tmp'\n"
                                        << "/bin/mv '" << out << ".tmp' '" << out << "'\n";
  fs::permissions(tmp / "bin" / "opener", fs::perms::owner_all);
  viewer::use_link_opener_for_tests((tmp / "bin" / "opener").native());
  auto started = viewer::start_link_opener("https://example.com/a?b#c");
  viewer::use_link_opener_for_tests((tmp / "none" / "opener").native());
  auto missing = viewer::start_link_opener("https://example.com/");
  viewer::use_link_opener_for_tests({});
  EXPECT_FALSE(started) << *started;
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "No such file or directory");
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "bin" / "opened"); }));
  std::ifstream in(tmp / "bin" / "opened");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "https://example.com/a?b#c");
}

}  // namespace
