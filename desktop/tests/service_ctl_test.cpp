#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include "service_ctl/service_ctl.h"
#include "support.h"
#include "sys/tools.h"
#include "tray/restart.h"

namespace {

using namespace std::chrono_literals;
namespace json = common::json;
using sys::tools::Tool;
using testsupport::write_file;
using testsupport::write_script;

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  for (auto& v : ts) {
    v.tv_sec = ns / 1000000000;
    v.tv_nsec = ns % 1000000000;
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(StatusFileInfo, ReportsAgeAndStaleness) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds age;
    const char* json;
  } cases[] = {
      {121s, "{\"exists\":true,\"ageSecs\":121,\"stale\":true}"},
      {120s, "{\"exists\":true,\"ageSecs\":120,\"stale\":false}"},
      {30s, "{\"exists\":true,\"ageSecs\":30,\"stale\":false}"},
      {-50s, "{\"exists\":true,\"ageSecs\":0,\"stale\":false}"},
  };
  auto p = root / "tmp/service_status.json";
  write_file(p, "{}");
  for (const auto& c : cases) {
    set_mtime(p, now - c.age);
    EXPECT_EQ(json::write(service_ctl::status_document_info(root.path(), now).to_json()), c.json);
  }
  // 120 s and a fraction is stale.
  set_mtime(p, now - 120s - 300ms);
  EXPECT_TRUE(service_ctl::status_document_info(root.path(), now).stale);

  std::filesystem::rename(p, root / "tmp/real.json");
  std::filesystem::create_symlink("real.json", p);
  set_mtime(root / "tmp/real.json", now - 30s);
  EXPECT_EQ(service_ctl::status_document_info(root.path(), now).age_secs, 30u);
  std::filesystem::remove(p);
  std::filesystem::create_symlink("gone.json", p);
  EXPECT_EQ(json::write(service_ctl::status_document_info(root.path(), now).to_json()),
            "{\"exists\":false,\"ageSecs\":null,\"stale\":true}");
  EXPECT_EQ(json::write(service_ctl::status_file_info(std::nullopt, now).to_json()),
            "{\"exists\":false,\"ageSecs\":null,\"stale\":true}");
}

// launchd's answers, through the backend that keeps the macOS tool's names.
class LaunchdStatus : public ::testing::Test {
 protected:
  void SetUp() override { sys::tools::override_platform_for_tests(sys::tools::Platform::Macos); }
  void TearDown() override { sys::tools::override_platform_for_tests(sys::tools::Platform::Linux); }
  void fake_launchctl(std::string_view body) {
    write_script(dir / "launchctl", body);
    sys::tools::override_for_tests(Tool::Launchctl, (dir / "launchctl").native());
  }
  testsupport::TempDir dir;
};

TEST_F(LaunchdStatus, ReadsTheStateLineOfLaunchctl) {
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"printf 'x = {\\n\\t\\tstate = running (pid 4)\\r\\n}\\n'",
       "\"installed\":true,\"running\":true,\"state\":\"running\",\"startType\":\"launchd\""},
      {"echo '  state = not running'", "\"installed\":true,\"running\":false,\"state\":\"stopped\",\"startType\":\"launchd\""},
      {"echo 'state = waiting'; echo 'state = running' >&2", "\"installed\":true,\"running\":false,\"state\":\"stopped\""},
      {"true", "\"installed\":true,\"running\":false,\"state\":\"stopped\""},
      {"echo 'state = running'; exit 113", "\"installed\":false,\"running\":false,\"state\":\"unknown\",\"startType\":\"unknown\""},
      {"kill -9 $$", "\"installed\":false,\"running\":false,\"state\":\"unknown\""},
      {"[ \"$1 $2\" = 'print system/com.vellmar.service' ] && echo 'state = running'", "\"running\":true"},
  };
  std::filesystem::create_directories(dir / "tmp");
  write_file(dir / "tmp/service_status.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fake_launchctl(c.script);
    auto s = service_ctl::status(dir.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(s.ok()) << s.error();
    std::string text = json::write(s->to_json());
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_NE(text.find("\"statusFile\":{\"exists\":true,\"ageSecs\":0,\"stale\":false}"), std::string::npos) << text;
  }
}

TEST_F(LaunchdStatus, FailsWhenLaunchctlCannotRun) {
  sys::tools::override_for_tests(Tool::Launchctl, (dir / "missing").native());
  auto s = service_ctl::status(dir.path(), std::chrono::system_clock::now());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "could not run launchctl: No such file or directory");
}

// systemd's answers: a fake systemctl answers for the system manager (no "--user") and the
// user's manager from two scripts, and records how it was asked.
class SystemdStatus : public ::testing::Test {
 protected:
  void SetUp() override { sys::tools::override_platform_for_tests(sys::tools::Platform::Linux); }
  void fake_systemctl(std::string_view system, std::string_view user) {
    write_script(dir / "system", system);
    write_script(dir / "user", user);
    write_script(dir / "systemctl", "echo \"$*\" >> \"$(dirname \"$0\")/asked\"\n"
                                    "if [ \"$1\" = --user ]; then exec \"$(dirname \"$0\")/user\"; fi\n"
                                    "exec \"$(dirname \"$0\")/system\"\n");
    sys::tools::override_for_tests(Tool::Systemctl, (dir / "systemctl").native());
    std::filesystem::remove(dir / "asked");
  }
  testsupport::TempDir dir;
};

constexpr const char* kNotBooted = "echo 'System has not been booted with systemd as init system (PID 1). Can'\"'\"'t operate.' >&2; exit 1";
constexpr const char* kNoUserBus = "echo 'Failed to connect to bus: No medium found' >&2; exit 1";
constexpr const char* kNotFound = "printf 'MainPID=0\\nLoadState=not-found\\nActiveState=inactive\\nSubState=dead\\n'";

TEST_F(SystemdStatus, SystemManagerFirstThenTheUsers) {
  struct Case {
    const char* name;
    const char* system;
    const char* user;
    const char* expected;
  } cases[] = {
      {"running", "printf 'MainPID=812\\r\\nLoadState=loaded\\nActiveState=active\\nSubState=running\\n'", kNoUserBus,
       R"("installed":true,"running":true,"state":"running","startType":"systemd")"},
      {"stopped", "printf 'MainPID=0\\nLoadState=loaded\\nActiveState=inactive\\nSubState=dead\\n'", kNoUserBus,
       R"("installed":true,"running":false,"state":"stopped","startType":"systemd")"},
      {"failed", "printf 'MainPID=0\\nLoadState=loaded\\nActiveState=failed\\nSubState=failed\\n'", kNoUserBus,
       R"("installed":true,"running":false,"state":"stopped")"},
      {"active without a process", "printf 'MainPID=0\\nLoadState=loaded\\nActiveState=active\\nSubState=exited\\n'",
       kNoUserBus, R"("installed":true,"running":false,"state":"stopped")"},
      {"the user's manager", kNotFound, "printf 'MainPID=77\\nLoadState=loaded\\nActiveState=active\\nSubState=running\\n'",
       R"("installed":true,"running":true,"state":"running","startType":"systemd")"},
      {"unknown to both", kNotFound, kNotFound,
       R"("installed":false,"running":false,"state":"unknown","startType":"unknown")"},
      {"no systemd runs", kNotBooted, kNoUserBus,
       R"("installed":false,"running":false,"state":"unknown","startType":"unknown")"},
      {"masked", "printf 'MainPID=0\\nLoadState=masked\\nActiveState=inactive\\n'", kNoUserBus,
       R"("installed":false,"running":false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir / "tmp");
    write_file(dir / "tmp/service_status.json", "{}");
    fake_systemctl(c.system, c.user);
    auto s = service_ctl::status(dir.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(s.ok()) << s.error();
    std::string text = json::write(s->to_json());
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_NE(text.find("\"statusFile\":{\"exists\":true,\"ageSecs\":0,\"stale\":false}"), std::string::npos) << text;
  }
  // The unit is named after the service's label; each manager is asked for exactly these.
  EXPECT_EQ(testsupport::read_file(dir / "asked"),
            "show com.vellmar.service.service -p LoadState,ActiveState,SubState,MainPID\n"
            "--user show com.vellmar.service.service -p LoadState,ActiveState,SubState,MainPID\n");
}

TEST_F(SystemdStatus, NoServiceManagerAtAllIsNotInstalled) {
  sys::tools::override_for_tests(Tool::Systemctl, (dir / "missing").native());
  auto s = service_ctl::status(dir.path(), std::chrono::system_clock::now());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(json::write(s->to_json()), R"({"installed":false,"running":false,"state":"unknown","startType":"unknown",)"
                                       R"("statusFile":{"exists":false,"ageSecs":null,"stale":true}})");
  // A tool that is there but cannot be run is a failure to say so.
  write_file(dir / "not-executable", "");
  sys::tools::override_for_tests(Tool::Systemctl, (dir / "not-executable").native());
  auto refused = service_ctl::status(dir.path(), std::chrono::system_clock::now());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "could not run systemctl: Permission denied");
}

// Why the app leaves starting and stopping to the system: in words true for what runs here.
TEST_F(SystemdStatus, StartAndStopAreRefusedInWordsTrueHere) {
  fake_systemctl("printf 'MainPID=812\\nLoadState=loaded\\nActiveState=active\\n'", kNoUserBus);
  EXPECT_EQ(service_ctl::not_ours("stop"),
            "the vellmar service is run by systemd, which keeps it running — this app cannot stop it");
  fake_systemctl(kNotFound, kNotFound);
  EXPECT_EQ(service_ctl::not_ours("start"), "the vellmar service is not installed on this machine");
  sys::tools::override_platform_for_tests(sys::tools::Platform::Macos);
  EXPECT_EQ(service_ctl::not_ours("start"),
            "the vellmar service on macos is run by the system, which keeps it running — this app cannot start it");
  sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
}

class Restart : public SystemdStatus {
 protected:
  void SetUp() override {
    SystemdStatus::SetUp();
    std::filesystem::create_directories(dir / "ipc/requests");
    write_file(dir / "ipc/request_nonce", "n");
    seam.root = dir.path();
    seam.answer_within = 1s;
    seam.poll_every = 10ms;
    fake_systemctl("printf 'MainPID=9\\nLoadState=loaded\\nActiveState=active\\n'", kNoUserBus);
  }
  seam::Seam seam;
};

TEST_F(Restart, MapsTheServicesTerminalLine) {
  struct Case {
    const char* answer;
    bool ok;
    const char* text;  // error text, or the outcome's JSON
  } cases[] = {
      {"{\"event\":\"done\"}", true, "{\"method\":\"seam\",\"stateBefore\":\"running\"}"},
      {"{\"event\":\"authorized\"}", true, "{\"method\":\"seam\",\"stateBefore\":\"running\"}"},
      {"{\"event\":\"error\",\"value\":\"\"}", false, ""},
      {"{\"event\":\"error\",\"value\":\"busy\"}", false, "busy"},
      {"{\"event\":\"error\",\"value\":3}", false, "the vellmar service refused the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    testsupport::FakeService service(dir / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value& body) {
      EXPECT_EQ(body.get("verb")->as_string(), "restart");
      testsupport::append(answer, std::string(c.answer) + "\n");
    });
    auto r = service_ctl::restart_through_seam(seam);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(json::write(r->to_json()), c.text);
    else {
      EXPECT_EQ(r.error().text, c.text);
      // The service had the request: its refusal is no request left unasked.
      EXPECT_TRUE(r.error().asked);
    }
  }
}

TEST_F(Restart, RefusedAtOnceWhereNoUnitIsInstalled) {
  int asked = 0;
  testsupport::FakeService service(dir / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value&) {
    ++asked;
    testsupport::append(answer, "{\"event\":\"done\"}\n");
  });
  fake_systemctl(kNotBooted, kNoUserBus);
  auto r = service_ctl::restart_through_seam(seam);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the vellmar service is not installed on this machine");
  EXPECT_FALSE(r.error().asked);
  EXPECT_EQ(asked, 0);
}

TEST_F(Restart, ProceedsWithAnUnknownStateWhenTheManagerCannotBeAsked) {
  write_file(dir / "not-executable", "");
  sys::tools::override_for_tests(Tool::Systemctl, (dir / "not-executable").native());
  testsupport::FakeService service(dir / "ipc/requests", [](const std::filesystem::path& answer, const json::Value&) {
    testsupport::append(answer, "{\"event\":\"done\"}\n");
  });
  auto r = service_ctl::restart_through_seam(seam);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->state_before, "unknown");
  std::filesystem::remove(dir / "ipc/request_nonce");
  auto no_nonce = service_ctl::restart_through_seam(seam);
  ASSERT_FALSE(no_nonce.ok());
  EXPECT_EQ(no_nonce.error().text.rfind("could not read ", 0), 0u);
  EXPECT_FALSE(no_nonce.error().asked);
}

// What the icon's menu says of each way a restart fails: always "restart failed" with the
// failure's words; where the request never reached the service, the words say so beside the cause.
TEST_F(Restart, TheIconSaysRestartFailedWithTheCauseForEveryFailure) {
  const std::string unasked = " — nothing was asked of the vellmar service";
  struct Case {
    const char* name;
    const char* systemctl;  // the system manager's answer
    const char* nonce;      // null: none
    const char* answer;     // the service's terminal line
    std::string body;       // its start, up to the cause's end
    bool asked;
  } cases[] = {
      {"no systemd", kNotBooted, "n", nullptr, "the vellmar service is not installed on this machine" + unasked, false},
      {"not installed", kNotFound, "n", nullptr, "the vellmar service is not installed on this machine" + unasked, false},
      {"nonce missing", nullptr, nullptr, nullptr, "could not read ", false},
      {"nonce blank", nullptr, " \n", nullptr, "", false},
      {"refused by the service", nullptr, "n", "{\"event\":\"error\",\"value\":\"busy\"}", "busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.systemctl) fake_systemctl(c.systemctl, kNoUserBus);
    else fake_systemctl("printf 'MainPID=9\\nLoadState=loaded\\nActiveState=active\\n'", kNoUserBus);
    std::filesystem::remove(dir / "ipc/request_nonce");
    if (c.nonce) write_file(dir / "ipc/request_nonce", c.nonce);
    int requests = 0;
    testsupport::FakeService service(dir / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value&) {
      ++requests;
      testsupport::append(answer, std::string(c.answer ? c.answer : "{\"event\":\"done\"}") + "\n");
    });
    auto r = service_ctl::restart_through_seam(seam);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().asked, c.asked);
    EXPECT_EQ(requests, c.asked ? 1 : 0);
    tray::RestartNotice notice = tray::restart_notice(common::err(service_ctl::RestartFailure{r.error()}));
    EXPECT_EQ(notice.title, "restart failed");
    EXPECT_TRUE(notice.failure);
    EXPECT_EQ(notice.body.rfind(c.body, 0), 0u) << notice.body;
    EXPECT_EQ(notice.body, c.asked ? r.error().text : r.error().text + unasked);
  }
  // One asked while another is under way: said as under way, not as a failure.
  service_ctl::RestartFailure under_way{{std::string(service_ctl::kBeingRestarted), true}, true};
  tray::RestartNotice notice = tray::restart_notice(common::err(under_way));
  EXPECT_EQ(notice.title, "vellmar — restarting");
  EXPECT_EQ(notice.body, "the service is being restarted — nothing more was asked of it");
  EXPECT_FALSE(notice.failure);
}

}  // namespace
