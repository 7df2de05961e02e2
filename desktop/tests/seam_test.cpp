#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
  EXPECT_EQ(r.error().text.rfind("could not read " + nonce + " (No such file or directory) — is the vellmar service running", 0), 0u)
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
  auto r = seam.ask(seam::Verb::ReportIssue, args, [&](std::string_view l, const json::Value*) { lines.emplace_back(l); });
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

// The whole answer at once, as a service that has written a lot since the last poll leaves it.
void answer_at_once(const std::filesystem::path& answer, const std::string& text) {
  const auto made = answer.string() + ".new";
  write_file(made, text);
  std::filesystem::rename(made, answer);
}

std::string status_lines(std::size_t bytes) {
  std::string out;
  for (int n = 0; out.size() < bytes; ++n) out += "{\"event\":\"status\",\"value\":\"uploading part " + std::to_string(n) + "\"}\n";
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(SeamTest, ALongAnswerCostsInProportionToItsLength) {
  // Two answers of short status lines, one 192 times the other (and under the cap), timed by
  // the asking thread's own processor time, each the least of three. What every line costs,
  // and what every request costs whatever its answer, keep the ratio near 192 at most (twice
  // that is allowed for a busy machine's caches); work that grows with what is left behind
  // each line takes it into the thousands.
  constexpr std::size_t kShort = 16 << 10, kTimes = 192, kLong = kShort * kTimes;
  const std::string ending = "{\"event\":\"done\"}\n";
  const std::string short_answer = status_lines(kShort) + ending, long_answer = status_lines(kLong) + ending;
  std::atomic<bool> long_next{false};
  FakeService service(requests(), [&](const std::filesystem::path& answer, const json::Value&) {
    answer_at_once(answer, long_next ? long_answer : short_answer);
  });
  auto cost = [&](bool long_one) {
    long_next = long_one;
    std::size_t lines = 0;
    double before = thread_cpu_seconds();
    auto r = seam.ask(seam::Verb::ReportIssue, std::nullopt, [&](std::string_view, const json::Value*) { ++lines; });
    double spent = thread_cpu_seconds() - before;
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(lines, static_cast<std::size_t>(std::count((long_one ? long_answer : short_answer).begin(),
                                                         (long_one ? long_answer : short_answer).end(), '\n')));
    return spent;
  };
  double short_cost = 1e9, long_cost = 1e9;
  for (int round = 0; round < 3; ++round) {
    short_cost = std::min(short_cost, cost(false));
    long_cost = std::min(long_cost, cost(true));
  }
  EXPECT_LT(long_cost / short_cost, 2 * kTimes) << "short answer " << short_cost << " s, long answer " << long_cost << " s";
}

TEST_F(SeamTest, AnAnswerRunningPastTheCapIsRefusedInWords) {
  // Far past the cap, its end at the very last: never read to the end, nor held whole.
  std::string text = status_lines(seam::kAnswerCap + (1 << 20)) + "{\"event\":\"done\"}\n";
  FakeService service(requests(), [&](const std::filesystem::path& answer, const json::Value&) {
    answer_at_once(answer, text);
  });
  std::size_t seen = 0;
  auto r = seam.ask(seam::Verb::ReportIssue, std::nullopt, [&](std::string_view line, const json::Value*) { seen += line.size() + 1; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the vellmar service's answer to the report_issue ran past 4 MB without finishing");
  EXPECT_GT(seen, seam::kAnswerCap);
  EXPECT_LT(seen, seam::kAnswerCap + (256 << 10));
}

TEST(SeamAnswerLines, AreTheSameHoweverTheBytesArrive) {
  const std::string text = "\n  first \r\nsec\xc3\xa9ond\n\n\xff\x80\nlast without its newline";
  const std::vector<std::string> want = {"first", "sec\xc3\xa9ond", "\xef\xbf\xbd\xef\xbf\xbd"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
    seam::AnswerLines lines;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      lines.add(std::string_view(text).substr(at, piece));
      while (auto l = lines.next()) got.push_back(*l);
    }
    EXPECT_EQ(got, want) << "pieces of " << piece;
    EXPECT_EQ(lines.total(), text.size());
  }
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
