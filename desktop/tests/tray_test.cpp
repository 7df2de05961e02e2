#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support.h"
#include "sys/tools.h"
#include "tray/monitor.h"
#include "tray/status.h"

namespace {

using namespace std::chrono_literals;
using tray::Tone;
namespace json = common::json;

json::Value doc(std::string_view text) { return *json::parse(text); }

TEST(TrayStatus, Derivation) {
  using K = tray::StatusDoc::Kind;
  using enum tray::Service;
  struct Case {
    const char* name;
    tray::StatusDoc d;
    tray::Service service;
    tray::Status want;
  };
  const std::string long_name(45, 'n');
  const Case cases[] = {
      {"stopped", {K::Value, doc("{}")}, Stopped, {"service: stopped", "status: unknown", std::nullopt, Tone::Alert}},
      {"not installed", {K::Value, doc(R"({"service":{"running":true}})")}, NotInstalled,
       {"service: not installed", "status: unknown", std::nullopt, Tone::Alert}},
      {"missing", {K::Missing, {}}, Running, {"service: running", "status: starting", std::nullopt, Tone::Pending}},
      {"torn", {K::Torn, {}}, Running, {"service: running", "status: starting", std::nullopt, Tone::Pending}},
      {"stale", {K::Stale, {}}, Running, {"service: running", "status: not responding", std::nullopt, Tone::Alert}},
      {"health error",
       {K::Value, doc(R"({"health":{"status":"error","error_code":"AUTH_ERROR","error_message":"no token"}})")},
       Running,
       {"service: error", "status: auth_error", "  no token", Tone::Alert}},
      {"error while connected",
       {K::Value, doc(R"({"health":{"status":"error"},"firebase":{"connected":true,"enabled":true,"site_id":"s"},
                          "service":{"running":true}})")},
       Running,
       {"service: running", "status: connected to s", std::nullopt, Tone::Ok}},
      {"long site name",
       {K::Value, doc(R"({"firebase":{"enabled":true,"site_id":"s","site_name":")" + long_name +
                      R"("},"service":{"running":true}})")},
       Running,
       {"service: running", "status: disconnected from " + std::string(37, 'n') + "...", std::nullopt, Tone::Pending}},
      {"disabled", {K::Value, doc(R"({"service":{"running":true}})")}, Running,
       {"service: running", "status: disabled", std::nullopt, Tone::Alert}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::determine_status(c.d, c.service), c.want) << c.name;

  EXPECT_EQ(tray::viewing_line(doc(R"({"kavro":{"active":true,"viewers":1,"controllers":0}})"))->line,
            "kavro: 1 viewer watching");
  EXPECT_EQ(tray::viewing_line(doc(R"({"kavro":{"active":true,"viewers":2,"controllers":1}})"))->line,
            "kavro: 2 viewers watching, 1 in control");
  EXPECT_EQ(tray::viewing_line(doc(R"({"kavro":{"active":true}})"))->line, "kavro: capture active");
  EXPECT_FALSE(tray::viewing_line(doc(R"({"kavro":{"active":"true"}})")));
  EXPECT_EQ(tray::truncate("abcdé", 5), "abcdé");
  EXPECT_EQ(tray::problem_notice("status: auth_error").title, "vellmar — not registered");
  EXPECT_EQ(tray::problem_notice("status: not responding").title, "vellmar — service stopped");
}

TEST(TrayStatus, StaleAfterMoreThan120Seconds) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  auto path = root / "tmp/service_status.json";
  testsupport::write_file(path, "{}");
  auto now = std::chrono::system_clock::now();
  auto age = [&](int secs) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = std::chrono::system_clock::to_time_t(now) - secs;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), t, 0);
    return tray::read_status_doc(root.path(), std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(now))).kind;
  };
  EXPECT_EQ(age(120), tray::StatusDoc::Kind::Value);
  EXPECT_EQ(age(121), tray::StatusDoc::Kind::Stale);
  testsupport::write_file(path, "{\"half");
  EXPECT_EQ(tray::read_status_doc(root.path(), std::chrono::system_clock::now()).kind, tray::StatusDoc::Kind::Torn);
}

TEST(TrayTooltip, NamesTheMachineAsItIsCalledNow) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "runtime/agent");
  testsupport::write_file(dir / "runtime/agent/VERSION", " 5.0.1\n");
  tray::TrayView view{{"service: running", "status: disabled", std::nullopt, Tone::Alert},
                      tray::Viewing{"kavro: capture active", 0, false}, false};
  auto tooltip_for = [&](const std::string& name) {
    return "vellmar v5.0.1\nhostname: " + name + "\nservice: running\nstatus: disabled\nkavro: capture active";
  };
  // The Mac asks its configuration tool (a Mac's tool never runs on Linux: see below).
  testsupport::write_file(dir / "name", "studio-1\n");
  testsupport::write_script(dir / "scutil", "echo run >> \"$(dirname \"$0\")/ran\"; cat \"$(dirname \"$0\")/name\"");
  sys::tools::override_for_tests(sys::tools::Tool::Scutil, (dir / "scutil").native());
  sys::tools::override_platform_for_tests(sys::tools::Platform::Macos);
  EXPECT_EQ(tray::tooltip(dir / "runtime", view), tooltip_for("studio-1"));
  sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
  std::filesystem::remove(dir / "ran");

  // Here the system's own name; a name space of the test's own lets it rename the machine.
  if (::unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no host name of our own: " << std::strerror(errno);
  auto rename = [](std::string_view name) { return ::sethostname(name.data(), name.size()) == 0; };
  ASSERT_TRUE(rename("studio-2"));
  EXPECT_EQ(tray::tooltip(dir / "runtime", view), tooltip_for("studio-2"));
  // Renamed while the application runs: the next tooltip says so, without the ".local".
  ASSERT_TRUE(rename("studio-3.LOCAL"));
  EXPECT_EQ(tray::tooltip(dir / "runtime", view), tooltip_for("studio-3"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

struct Scripted {
  bool running = true;
  bool installed = true;
  std::vector<std::string> bodies;
  tray::StatusDoc doc{tray::StatusDoc::Kind::Value, json::Value::object()};
  std::optional<std::chrono::seconds> marker;
  std::vector<std::string> notices;
  std::vector<int> icons;
  int login_reads = 0;
  tray::MonitorIo io() {
    tray::MonitorIo io;
    io.service = [this] {
      if (!installed) return tray::Service::NotInstalled;
      return running ? tray::Service::Running : tray::Service::Stopped;
    };
    io.read_doc = [this] { return doc; };
    io.start_on_login = [this] { return ++login_reads, false; };
    io.update_marker_age = [this] { return marker; };
    io.tooltip = [](const tray::TrayView& v) { return v.status.status; };
    io.show_view = [](const tray::TrayView&) {};
    io.write_icon = [this](int i) -> common::Status<std::string> {
      icons.push_back(i);
      return common::ok;
    };
    io.write_tooltip = [](const std::string&) -> common::Status<std::string> { return common::ok; };
    io.notify = [this](std::string_view title, const std::string& body) {
      notices.emplace_back(title);
      bodies.push_back(body);
    };
    return io;
  }
};

const json::Value kOk = *json::parse(R"({"firebase":{"connected":true,"enabled":true,"site_id":"s"},"service":{"running":true}})");
const json::Value kPending = *json::parse(R"({"firebase":{"enabled":true,"site_id":"s"},"service":{"running":true}})");

TEST(TrayMonitor, ProblemAndRecoveryNotices) {
  Scripted s;
  auto t0 = std::chrono::steady_clock::time_point{};
  tray::Monitor m(s.io(), t0);
  auto step = [&](auto from, auto to) {
    for (auto t = from; t <= to; t += 200ms) m.pass(t0 + t, false);
  };
  s.running = false;
  step(0ms, 12s);  // an alert from the start: nothing in the first 10 s, then one notice
  EXPECT_EQ(s.notices, std::vector<std::string>{"vellmar — service stopped"});
  s.running = true;
  s.doc.value = kPending;
  step(12200ms, 14s);
  s.doc.value = kOk;
  step(14200ms, 16s);
  EXPECT_EQ(s.notices, (std::vector<std::string>{"vellmar — service stopped", "vellmar — back online"}));

  // Alert for 4 s, then fine: no notice.
  s.notices.clear();
  s.running = false;
  step(16200ms, 20s);
  s.running = true;
  step(20200ms, 22s);
  EXPECT_TRUE(s.notices.empty());

  // An update in progress holds the notice back.
  s.running = false;
  s.marker = 899s;
  step(22200ms, 30s);
  EXPECT_TRUE(s.notices.empty());
  s.marker = 900s;
  step(30200ms, 36s);
  EXPECT_EQ(s.notices, std::vector<std::string>{"vellmar — service stopped"});
}

TEST(TrayMonitor, NoServiceHereIsNotReportedAsAStoppedOne) {
  sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
  Scripted s;
  s.installed = false;
  auto t0 = std::chrono::steady_clock::time_point{};
  tray::Monitor m(s.io(), t0);
  for (auto t = 0ms; t <= 20s; t += 200ms) m.pass(t0 + t, false);
  ASSERT_EQ(s.notices, std::vector<std::string>{"vellmar — service not installed"});
  EXPECT_EQ(s.bodies[0], "the vellmar service is not installed on this machine.\ninstall vellmar to run it here.");
  EXPECT_EQ(m.view()->status.service, "service: not installed");

  // A stopped service: the text names what restarts it here; the Mac's stays the Mac's.
  EXPECT_EQ(tray::problem_notice("status: unknown").body,
            "the service is not running.\nif it stays down, restart it through systemd or reinstall vellmar.");
  sys::tools::override_platform_for_tests(sys::tools::Platform::Macos);
  EXPECT_EQ(tray::problem_notice("status: unknown").body,
            "the service is not running.\nmacos starts it again on its own — if it stays down, reinstall vellmar.");
  sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
}

TEST(TrayMonitor, AlertBlinksAndRefreshReReadsTheLoginItem) {
  Scripted s;
  s.running = false;
  auto t0 = std::chrono::steady_clock::time_point{};
  tray::Monitor m(s.io(), t0);
  for (auto t = 0ms; t <= 2000ms; t += 200ms) m.pass(t0 + t, false);
  EXPECT_EQ(s.icons, (std::vector<int>{2, 0, 2}));  // flips every 800 ms
  int reads = s.login_reads;
  m.pass(t0 + 2200ms, true);  // within the second since the last read: held over
  EXPECT_EQ(s.login_reads, reads);
  m.pass(t0 + 3200ms, false);
  EXPECT_EQ(s.login_reads, reads + 1);
}

}  // namespace
