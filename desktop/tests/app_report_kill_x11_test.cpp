// The real window, with a stand-in management service whose answer to a report waits for the
// test: a report is sent, and the program is exited from the tray ("exit anyway") while the
// service works on it; the next start follows that send and is killed; the start after that
// follows it to its end. The report is never offered again, and the service is asked once.
// Pictures go to <build>/artifacts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app_page.h"
#include "common/json.h"
#include "run/run.h"
#include "support.h"
// Last: the X headers' macros would break the ones above.
#include "app_join_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::eventually;
using testsupport::Page;
using testsupport::slurp;
namespace json = common::json;

const std::string kKey = "0b7e1c2a-1111-4222-8333-444455556666";
const std::string kWords = "the wall went dark at nine";
const std::string kExitQuestion = R"(return document.querySelector('[data-testid="confirm-dialog"] .dialog-description')?.textContent;)";
const std::string kSaid = R"("a report being sent stays in vellmar's data folder — the vellmar service goes on sending it, )"
                          R"(and vellmar says how it ended when it next starts.")";

// The one report the held-reports document holds: its mark's sender, or "" (none, or no report).
std::string sender_in(const std::filesystem::path& document) {
  auto doc = json::parse(slurp(document));
  const json::Value* reports = doc ? doc->get("reports") : nullptr;
  if (!reports || !reports->is_array() || reports->as_array().size() != 1) return "";
  const json::Value* sending = reports->as_array()[0].get("sending");
  const json::Value* by = sending && sending->is_object() ? sending->get("by") : nullptr;
  return by && by->is_string() ? by->as_string() : "";
}

// The names in the service's folder: the send's request and answer, named by the send's key.
std::string send_files(const std::filesystem::path& requests) {
  std::string names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(requests, ec)) names += e.path().filename().native() + " ";
  return names;
}

// The first run of the program, in a process of its own that has ended once the run is over
// (a sender that ran in this test's process would run still): the held report sent, then an
// exit from the tray while the service works on it, answered "exit anyway". What it saw, one
// "key\tvalue" line each, in `out`.
int first_run(AppEnv& env, const std::filesystem::path& out) {
  std::map<std::string, std::string> got;
  const int code = testsupport::drive_page(got, [] {}, [&](Page& page, run::Desktop*, const testsupport::StopUnless& stop_unless) {
    got["frame"] = page.until(R"(return !!document.querySelector('[data-testid="app-menu-trigger"]');)", "true");
    if (stop_unless("frame", "true")) return;
    page.click("app-menu-trigger");
    page.until(R"(return !!document.querySelector('[data-testid="menu-report-issue"]');)", "true");
    page.click("menu-report-issue");
    got["held"] = page.until(R"(return document.querySelector('[data-testid="report-description"]')?.value;)", "\"" + kWords + "\"");
    if (stop_unless("held", "\"" + kWords + "\"")) return;
    page.script(R"(document.querySelector('[data-testid="report-issue-dialog"] button.btn-primary').click(); return 1;)");
    got["status"] = page.until(R"(return document.querySelector('[data-testid="report-status"]')?.textContent;)", R"("uploading")");
    if (stop_unless("status", R"("uploading")")) return;
    got["tray"] = env.tray_click("exit") ? "clicked" : "no tray";
    got["question"] = page.until(kExitQuestion, kSaid);
    if (stop_unless("question", kSaid)) return;
    std::this_thread::sleep_for(300ms);  // painted, not only laid out
    got["question shot"] = testsupport::capture_screen("app-report-exit-asked-during-a-send.png");
    page.script(R"(document.querySelector('[data-testid="confirm-dialog"] .btn-destructive').click(); return 1;)");
  });
  std::ofstream file(out);
  for (const auto& [k, v] : got) file << k << '\t' << v << '\n';
  return code;
}

std::map<std::string, std::string> read_got(const std::filesystem::path& in) {
  std::map<std::string, std::string> got;
  std::ifstream file(in);
  for (std::string line; std::getline(file, line);)
    if (auto tab = line.find('\t'); tab != std::string::npos) got[line.substr(0, tab)] = line.substr(tab + 1);
  return got;
}

TEST(AppReportKill, AReportSentWhenTheProgramExitedOrWasKilledIsFollowedToItsEndByTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's answers are the superuser's files";
  AppEnv env({.width = 1280, .height = 800});
  const auto root = env.root();
  const auto requests = root / "ipc/requests";
  std::filesystem::create_directories(requests);
  std::filesystem::create_directories(root / "tmp");
  std::filesystem::create_directories(root / "config");
  testsupport::write_file(root / "ipc/request_nonce", "n1");
  testsupport::write_file(root / "config/config.json", R"({"processes":[]})");
  testsupport::write_file(root / "tmp/service_status.json", R"({"firebase":{"connected":false},"service":{"version":"4.1.24"}})");
  const auto document = root / ("tmp/held_issue_reports." + std::to_string(::geteuid()) + ".json");
  testsupport::write_file(document, R"({"reports":[{"key":")" + kKey + R"(","category":"bug","description":")" + kWords +
                                        R"(","attachLogs":false,"attachments":[],"error":"the service is restarting"}]})");

  // The first run goes in a child of its own, before any thread of this process starts.
  const auto seen = env.dir() / "first-run.txt";
  const pid_t first = fork();
  if (first == 0) _exit(first_run(env, seen));
  std::atomic<bool> release{false};
  testsupport::FakeService service(requests, [&](const std::filesystem::path& answer, const json::Value&) {
    testsupport::append(answer, R"({"event":"status","value":"uploading"})" "\n");
    testsupport::hold(release);
    testsupport::append(answer, R"({"event":"done","value":{"issueNumber":5,"logsAttached":false}})" "\n");
  });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } let_go{release};
  const int first_code = testsupport::wait_exit(first, 240s);
  auto got = read_got(seen);
  EXPECT_EQ(first_code, 0) << slurp(env.log());
  EXPECT_EQ(got["frame"], "true");
  EXPECT_EQ(got["held"], "\"" + kWords + "\"");
  EXPECT_EQ(got["status"], R"("uploading")");
  EXPECT_EQ(got["tray"], "clicked");
  EXPECT_EQ(got["question"], kSaid);
  EXPECT_FALSE(got["question shot"].empty());
  // Gone, it left the report in the data folder with its send's mark, and the send's request.
  const std::string first_sender = sender_in(document);
  ASSERT_EQ(first_sender.rfind(std::to_string(first) + "-", 0), 0u) << slurp(document);
  const std::string files = send_files(requests);
  EXPECT_NE(files.find(".json"), std::string::npos) << files;

  // The next start follows the send, marked as its own, and is killed while the service works.
  {
    testsupport::DesktopProcess second({});
    EXPECT_TRUE(eventually([&] { return sender_in(document).rfind(std::to_string(second.pid) + "-", 0) == 0; }, 90s))
        << "the send not taken up: " << slurp(document) << slurp(env.log());
    ::kill(second.pid, SIGKILL);
    EXPECT_EQ(second.wait(60s), 128 + SIGKILL);
  }
  EXPECT_EQ(send_files(requests), files) << "the send's request and answer outlive the program that followed it";

  // The start after that follows it to its end: said sent, the report let go, the request and
  // the answer taken out once the data folder was told.
  testsupport::DesktopProcess third({});
  EXPECT_TRUE(eventually([&] { return sender_in(document).rfind(std::to_string(third.pid) + "-", 0) == 0; }, 90s))
      << "the send not taken up again: " << slurp(document) << slurp(env.log());
  release = true;
  EXPECT_TRUE(eventually([&] { return slurp(document).find(kWords) == std::string::npos; }, 90s)) << slurp(document);
  EXPECT_TRUE(eventually([&] { return send_files(requests).empty(); }, 90s)) << send_files(requests);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(testsupport::capture_screen("app-report-followed-to-its-end.png").empty());
  third.stop();
  int asked = 0;
  for (const auto& b : service.bodies()) asked += b.get("verb")->as_string() == "report_issue";
  EXPECT_EQ(asked, 1) << "the report asked once in all";
}

}  // namespace
