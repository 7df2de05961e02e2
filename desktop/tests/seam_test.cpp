#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "seam/seam.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using common::log::Level;
namespace json = common::json;
using testsupport::read_file;
using testsupport::write_file;

using testsupport::FakeService;
using testsupport::append;

class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "ipc/requests");
    write_file(root / "ipc/request_nonce", "  n0nce\n");
    seam.root = root.path();
    seam.answer_within = 1s;
    seam.poll_every = 10ms;
  }
  std::filesystem::path requests() { return root / "ipc/requests"; }
  testsupport::TempDir root;
  seam::Seam seam;
};

TEST_F(SeamTest, RefusesWithoutANonceAndWritesNoRequest) {
  std::filesystem::remove(root / "ipc/request_nonce");
  auto r = seam.ask(seam::Verb::Restart, std::nullopt, nullptr);
  ASSERT_FALSE(r.ok());
  std::string nonce = (root / "ipc/request_nonce").native();
  EXPECT_EQ(r.error().rfind("could not read " + nonce + " (No such file or directory (os error 2)) — is the vellmar service running", 0), 0u)
      << r.error();
  write_file(root / "ipc/request_nonce", " \n\t");
  r = seam.ask(seam::Verb::Restart, std::nullopt, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the vellmar service has not issued a request nonce yet");
  EXPECT_TRUE(std::filesystem::is_empty(requests()));
}

TEST_F(SeamTest, SendsTheBodyAndFollowsTheAnswerLineByLine) {
  FakeService service(requests(), [](const std::filesystem::path& answer, const json::Value&) {
    append(answer, "\n{\"event\":\"progress\",\"value\":1}\nnot json\n[1]\n{\"event\":\"do");
    std::this_thread::sleep_for(50ms);
    append(answer, "ne\",\"value\":\"ok\"}\n{\"event\":\"after\"}\n");
  });
  std::vector<std::string> lines;
  json::Value args = json::Value::object().set("nonce", "mine").set("a", 1).set("verb", "x");
  auto r = seam.ask(seam::Verb::ReportIssue, args, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::write(*r), "{\"event\":\"done\",\"value\":\"ok\"}");
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"event\":\"progress\",\"value\":1}", "not json", "[1]",
                                             "{\"event\":\"done\",\"value\":\"ok\"}"}));
  ASSERT_EQ(service.bodies().size(), 1u);
  EXPECT_EQ(json::write(service.bodies()[0]), "{\"nonce\":\"n0nce\",\"a\":1,\"verb\":\"report_issue\"}");
  // The request stays; the answer is removed; nothing temporary is left.
  int requests_left = 0;
  for (const auto& e : std::filesystem::directory_iterator(requests())) {
    EXPECT_EQ(e.path().extension(), ".json");
    ++requests_left;
  }
  EXPECT_EQ(requests_left, 1);
}

TEST_F(SeamTest, ABodyWithoutArgumentsHoldsVerbThenNonce) {
  FakeService service(requests(), [](const std::filesystem::path& answer, const json::Value&) {
    append(answer, "{\"event\":\"error\",\"value\":\"no\"}\n");
  });
  auto r = seam.ask(seam::Verb::DismissReboot, std::nullopt, nullptr);
  ASSERT_TRUE(r.ok());  // an "error" event still completes the exchange
  EXPECT_EQ(json::write(service.bodies().at(0)), "{\"verb\":\"dismiss_reboot\",\"nonce\":\"n0nce\"}");
  write_file(root / "ipc/request_nonce", "second");
  ASSERT_TRUE(seam.ask(seam::Verb::Reboot, std::nullopt, nullptr).ok());
  EXPECT_EQ(json::write(service.bodies().at(1)), "{\"verb\":\"reboot\",\"nonce\":\"second\"}");
}

TEST_F(SeamTest, IgnoresAnswersNotOwnedByTheServiceAndWithdrawsAfterTheTimeOut) {
  testsupport::LogRecorder log;
  FakeService service(requests(), [](const std::filesystem::path& answer, const json::Value&) {
    // The answer appears already owned by another user: a file made in place and given
    // away after could be opened in between, and then read as the service's.
    if (!std::filesystem::exists(answer)) {
      const auto made = answer.string() + ".new";
      append(made, "");
      ASSERT_EQ(::chown(made.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
      std::filesystem::rename(made, answer);
    }
    append(answer, "{\"event\":\"done\"}\n");
  });
  auto r = seam.ask(seam::Verb::Leave, std::nullopt, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the vellmar service did not answer within 1s — it may not be running");
  EXPECT_GT(log.count(Level::Warn, "owned by uid 65534, not the vellmar service"), 3);
  for (const auto& e : std::filesystem::directory_iterator(requests()))
    EXPECT_EQ(e.path().extension(), ".result") << "request not withdrawn: " << e.path();
}

TEST_F(SeamTest, ALinkOrAFolderInTheAnswersPlaceIsNoAnswer) {
  write_file(root / "elsewhere", "{\"event\":\"done\"}\n");
  FakeService service(requests(), [&](const std::filesystem::path& answer, const json::Value& body) {
    if (body.get("verb")->as_string() == "leave")
      std::filesystem::create_symlink(root / "elsewhere", answer);
    else
      std::filesystem::create_directory(answer);
  });
  for (auto verb : {seam::Verb::Leave, seam::Verb::Pair}) {
    auto r = seam.ask(verb, std::nullopt, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the vellmar service did not answer within 1s — it may not be running");
  }
}

TEST_F(SeamTest, ATerminalLineWithoutItsNewlineIsNeverSeen) {
  seam.finish_within = 1s;
  FakeService service(requests(), [](const std::filesystem::path& answer, const json::Value&) {
    append(answer, "{\"event\":\"done\"}");
  });
  auto r = seam.ask(seam::Verb::Restart, std::nullopt, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the vellmar service did not finish the restart within 1s");
}

TEST_F(SeamTest, ASecondRequestWaitsUntilTheFirstIsAnswered) {
  std::atomic<int> seen{0};
  std::atomic<bool> second_early{false};
  FakeService service(requests(), [&](const std::filesystem::path& answer, const json::Value& body) {
    if (body.get("verb")->as_string() == "pair") {
      ++seen;
      std::this_thread::sleep_for(300ms);
      // The leave request must not exist before this answer does.
      for (const auto& e : std::filesystem::directory_iterator(answer.parent_path()))
        if (e.path().extension() == ".json" && read_file(e.path()).find("leave") != std::string::npos) second_early = true;
      append(answer, "{\"event\":\"progress\"}\n");
      std::this_thread::sleep_for(100ms);
      append(answer, "{\"event\":\"done\"}\n");
    } else {
      append(answer, "{\"event\":\"done\"}\n");
    }
  });
  std::thread first([&] { EXPECT_TRUE(seam.ask(seam::Verb::Pair, std::nullopt, nullptr).ok()); });
  while (seen == 0) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seam.ask(seam::Verb::Leave, std::nullopt, nullptr).ok());
  first.join();
  EXPECT_FALSE(second_early);
}

TEST(SeamIds, AreHexPidWallClockAndCounter) {
  std::string a = seam::next_request_id(), b = seam::next_request_id();
  char pid_hex[16];
  std::snprintf(pid_hex, sizeof pid_hex, "%x", ::getpid());
  EXPECT_EQ(a.rfind(std::string(pid_hex) + "-", 0), 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(SeamVerbs, CarryTheirWireNamesAndFinishTimes) {
  struct {
    seam::Verb v;
    const char* wire;
    int secs;
  } table[] = {{seam::Verb::Pair, "pair", 660},         {seam::Verb::CancelPair, "cancel_pair", 30},
               {seam::Verb::Restart, "restart", 30},    {seam::Verb::Reboot, "reboot", 30},
               {seam::Verb::Leave, "leave", 180},       {seam::Verb::DismissReboot, "dismiss_reboot", 90},
               {seam::Verb::ReportIssue, "report_issue", 1800}};
  for (const auto& t : table) {
    EXPECT_EQ(seam::wire_name(t.v), t.wire);
    EXPECT_EQ(seam::finish_time(t.v), std::chrono::seconds(t.secs));
  }
}

}  // namespace
