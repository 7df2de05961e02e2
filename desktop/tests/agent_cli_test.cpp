#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent_cli/agent_cli.h"
#include "commands/job_control.h"
#include "fake_host.h"
#include "support.h"
#include "sys/proc.h"

namespace {

using namespace std::chrono_literals;
namespace json = common::json;
using testsupport::append;
using testsupport::FakeHost;
using testsupport::FakeService;

using testsupport::held_kb;

// Sets `release` on every way out of a test, a failed step's too: a fake service's answer that
// waits for it would otherwise hold the test's end for its whole minute. Declared after the
// service, so that it goes first.
struct LetGo {
  std::atomic<bool>& release;
  ~LetGo() { release = true; }
};

class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "ipc/requests");
    testsupport::write_file(root / "ipc/request_nonce", "n");
    std::filesystem::path r = root.path();
    runs.state->make_seam = [r] {
      seam::Seam s;
      s.root = r;
      s.answer_within = 1s;
      s.poll_every = 10ms;
      return s;
    };
  }
  // The events of one run, in order.
  std::vector<std::string> events_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app->events()) {
      EXPECT_EQ(name, "vellmar://agent-cli");
      if (payload.find("\"run\":\"" + id + "\"") != std::string::npos) out.push_back(payload);
    }
    return out;
  }
  std::string exit_of(const std::string& id, int code) {
    return "{\"run\":\"" + id + "\",\"stream\":\"exit\",\"line\":null,\"code\":" + std::to_string(code) + "}";
  }
  testsupport::TempDir root;
  std::shared_ptr<FakeHost> app = std::make_shared<FakeHost>();
  agent_cli::Runs runs;
};

TEST_F(AgentCli, RefusesBadStartsWithoutTakingARunNumber) {
  struct Case {
    const char* mode;
    std::optional<json::Value> payload;
    std::optional<std::string> server;
    const char* error;
  } cases[] = {
      {"JOIN", std::nullopt, std::nullopt, "unknown agent mode: JOIN"},
      {"join ", std::nullopt, std::nullopt, "unknown agent mode: join "},
      {"", std::nullopt, std::nullopt, "unknown agent mode: "},
      {"join", std::nullopt, "PROD", "unknown server: PROD"},
      {"join", std::nullopt, "", "unknown server: "},
      {"leave", json::Value::object(), "prod", "the leave mode takes no server"},
      {"reboot-now", std::nullopt, "dev", "the reboot-now mode takes no server"},
      {"report-issue", std::nullopt, std::nullopt, "a feedback report needs a payload"},
      {"report-issue", json::Value(), std::nullopt, "a feedback report needs a payload"},
      {"report-issue", json::Value("text"), std::nullopt, "a feedback report's payload must be a JSON object"},
      {"report-issue", json::Value(json::Array{}), std::nullopt, "a feedback report's payload must be a JSON object"},
      {"dismiss-reboot", json::Value::object(), std::nullopt, "the dismiss-reboot mode takes no payload"},
      {"join", json::Value(1), std::nullopt, "the join mode takes no payload"},
  };
  for (const auto& c : cases) {
    auto r = agent_cli::start(app, runs, c.mode, c.payload, c.server);
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(r.error(), c.error);
  }
  FakeService service(root / "ipc/requests", [](const std::filesystem::path& answer, const json::Value&) {
    append(answer, "{\"event\":\"done\"}\n");
  });
  EXPECT_EQ(*agent_cli::start(app, runs, "leave", json::Value(), std::nullopt), "leave-0");
  auto second = commands::agent_cli_start(app, runs, {"report-issue", json::Value::object(), std::nullopt, std::nullopt});
  EXPECT_EQ(json::write(*second), "\"report-issue-1\"");
  EXPECT_TRUE(app->wait_for(exit_of("report-issue-1", 0)));
  EXPECT_TRUE(app->wait_for(exit_of("leave-0", 0)));
}

TEST_F(AgentCli, SendsEachModesRequestAndForwardsEveryLine) {
  FakeService service(root / "ipc/requests", [](const std::filesystem::path& answer, const json::Value& body) {
    std::string verb = body.get("verb")->as_string();
    append(answer, "{\"event\":\"step\",\"value\":\"" + verb + "\"}\n  \n");
    append(answer, verb == "leave" ? "{\"event\":\"error\",\"value\":\"no\"}\n"
                   : verb == "pair" ? "{\"event\":\"authorized\"}\n"
                                    : "{\"event\":\"done\"}\n");
  });
  auto join = *agent_cli::start(app, runs, "join", std::nullopt, "dev");
  auto leave = *agent_cli::start(app, runs, "leave", std::nullopt, std::nullopt);
  auto report = *agent_cli::start(app, runs, "report-issue", json::Value::object().set("title", "t"), std::nullopt);
  auto plain = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  ASSERT_TRUE(app->wait_for(exit_of(join, 0)));
  ASSERT_TRUE(app->wait_for(exit_of(leave, 1)));
  ASSERT_TRUE(app->wait_for(exit_of(report, 0)));
  ASSERT_TRUE(app->wait_for(exit_of(plain, 0)));
  EXPECT_EQ(events_of(join), (std::vector<std::string>{
                                 "{\"run\":\"join-0\",\"stream\":\"stdout\",\"line\":\"{\\\"event\\\":\\\"step\\\",\\\"value\\\":\\\"pair\\\"}\",\"code\":null}",
                                 "{\"run\":\"join-0\",\"stream\":\"stdout\",\"line\":\"{\\\"event\\\":\\\"authorized\\\"}\",\"code\":null}",
                                 exit_of(join, 0)}));
  std::vector<std::string> bodies;
  for (const auto& b : service.bodies()) bodies.push_back(json::write(b));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"server\":\"dev\",\"verb\":\"pair\",\"nonce\":\"n\"}",
                                              "{\"title\":\"t\",\"verb\":\"report_issue\",\"nonce\":\"n\"}",
                                              "{\"verb\":\"leave\",\"nonce\":\"n\"}",
                                              "{\"verb\":\"pair\",\"nonce\":\"n\"}"}));
}

// A service that writes a million short lines (2 MB, under the answer's cap) costs the page
// a handful of events at the pace, not one per line, and leaves the program holding what it
// held before. What is coalesced is the latest line of each kind: the pairing phrase among
// the flood reaches the page, the last status comes before the end, and the end comes last.
TEST_F(AgentCli, AFloodOfLinesReachesThePageAtItsPaceAndLeavesNothingHeld) {
  constexpr int kLines = 1'000'000;
  std::string answer;
  answer.reserve(2 * kLines + 4096);
  for (int i = 0; i < kLines; ++i) {
    if (i % 100'000 == 0) answer += "{\"event\":\"status\",\"value\":\"" + std::to_string(i / 100'000) + "\"}\n";
    if (i == 1) answer += "{\"event\":\"phrase\",\"value\":{\"pairPhrase\":\"amber fox\"}}\n";
    answer += "s\n";
  }
  const std::string done = "{\"event\":\"done\",\"value\":{}}";
  answer += done + "\n";
  std::atomic<int> asked{0};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& path, const json::Value&) {
    append(path, asked++ == 0 ? done + "\n" : answer);
  });
  // A short run first: what any first run sets up (a thread's stack and allocator) is
  // then in place before the measure.
  ASSERT_TRUE(app->wait_for(exit_of(*agent_cli::start(app, runs, "leave", std::nullopt, std::nullopt), 0), 60s));
  const long before_kb = held_kb();
  const auto started = std::chrono::steady_clock::now();
  auto id = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  ASSERT_TRUE(app->wait_for(exit_of(id, 0), 600s));
  const auto took = std::chrono::steady_clock::now() - started;
  const long after_kb = held_kb();

  auto events = events_of(id);
  // At most one event of each of three kinds per pace over the run's own time, then the end.
  const auto paces = static_cast<std::size_t>(took / agent_cli::kLinePace) + 2;
  EXPECT_LE(events.size(), 3 * paces + 2) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  auto line_event = [&](const std::string& line) {
    return json::write(json::Value::object().set("run", id).set("stream", "stdout").set("line", line).set("code", json::Value()));
  };
  auto at = [&](const std::string& event) {
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) - events.begin());
  };
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), exit_of(id, 0));
  EXPECT_EQ(events[events.size() - 2], line_event(done));
  EXPECT_LT(at(line_event("{\"event\":\"phrase\",\"value\":{\"pairPhrase\":\"amber fox\"}}")), events.size() - 2);
  EXPECT_LT(at(line_event("{\"event\":\"status\",\"value\":\"9\"}")), events.size() - 2);
  // Less than half of the answer it read, whatever the page has not taken yet included.
  EXPECT_LT(after_kb - before_kb, static_cast<long>(answer.size() / 1024 / 2)) << before_kb << " kB before, " << after_kb << " after";
}

// A line held back by the pace reaches the page while the service pauses, not with its next
// line: a status followed by nothing for a while is shown.
TEST_F(AgentCli, AHeldLineGoesWhenTheServicePauses) {
  std::atomic<bool> shown{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& path, const json::Value&) {
    append(path, "{\"event\":\"status\",\"value\":\"first\"}\n{\"event\":\"status\",\"value\":\"second\"}\n");
    for (int i = 0; i < 60000 && !shown; ++i) std::this_thread::sleep_for(1ms);
    append(path, "{\"event\":\"done\"}\n");
  });
  auto id = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  shown = app->wait_for("\\\"second\\\"", 60s);
  EXPECT_TRUE(shown);
  ASSERT_TRUE(app->wait_for(exit_of(id, 0), 60s));
}

TEST_F(AgentCli, AFailedAskShowsAnErrorLineThenExitOne) {
  testsupport::LogRecorder log;
  std::filesystem::remove(root / "ipc/request_nonce");
  auto id = *agent_cli::start(app, runs, "reboot-now", std::nullopt, std::nullopt);
  ASSERT_TRUE(app->wait_for(exit_of(id, 1)));
  auto events = events_of(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("{\"run\":\"reboot-now-0\",\"stream\":\"stdout\",\"line\":\"{\\\"event\\\":\\\"error\\\",\\\"value\\\":\\\"could not read ", 0), 0u)
      << events[0];
  EXPECT_TRUE(log.has(common::log::Level::Warn, "the vellmar service did not carry out reboot: could not read "));
}

// The page words a run by whether the service had its request: a failure before the request
// was in the service's folder carries the kind "not-asked", one after it carries none.
TEST_F(AgentCli, AFailureThatAskedNothingCarriesItsKind) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* starts;  // the error text's beginning
    bool asked;
  } cases[] = {
      {"nonce missing", [&] { std::filesystem::remove(root / "ipc/request_nonce"); }, "could not read ", false},
      {"nonce blank", [&] { testsupport::write_file(root / "ipc/request_nonce", " \n"); },
       "the vellmar service has not issued a request nonce yet", false},
      {"request folder unwritable",
       [&] {
         // Not even the superuser writes a request into a file.
         std::filesystem::remove_all(root / "ipc/requests");
         testsupport::write_file(root / "ipc/requests", "");
       },
       "could not ask the vellmar service (", false},
      {"no answer", [] {}, "the vellmar service did not answer within 1s", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root / "ipc");
    std::filesystem::create_directories(root / "ipc/requests");
    testsupport::write_file(root / "ipc/request_nonce", "n");
    c.arrange();
    auto id = *agent_cli::start(app, runs, "leave", std::nullopt, std::nullopt);
    ASSERT_TRUE(app->wait_for(exit_of(id, 1)));
    auto events = events_of(id);
    ASSERT_EQ(events.size(), 2u);
    auto event = json::parse(events[0]);
    ASSERT_TRUE(event);
    auto line = json::parse(event->get("line")->as_string());
    ASSERT_TRUE(line) << events[0];
    EXPECT_EQ(line->get("event")->as_string(), "error");
    EXPECT_EQ(line->get("value")->as_string().rfind(c.starts, 0), 0u) << events[0];
    EXPECT_EQ(line->get("value")->as_string().find("os error"), std::string::npos) << events[0];
    const json::Value* kind = line->get("kind");
    if (c.asked) EXPECT_EQ(kind, nullptr) << events[0];
    else EXPECT_TRUE(kind && kind->is_string() && kind->as_string() == "not-asked") << events[0];
  }
}

// A page that went while it sent a report asks, by the report's key, how the send ended: the
// program keeps it, and does not send a report again while its send goes on.
TEST_F(AgentCli, ARunsOutcomeIsKeptByItsKeyAndAKeyBeingSentIsNotSentAgain) {
  std::atomic<bool> release{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value&) {
    append(answer, "{\"event\":\"status\",\"value\":\"uploading\"}\n");
    for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    append(answer, "{\"event\":\"done\",\"value\":{\"issueNumber\":4}}\n");
  });
  const LetGo let_go{release};
  const std::string key = "0b7e1c2a-1111-4222-8333-444455556666";
  EXPECT_FALSE(agent_cli::outcome(runs, key)) << "nothing sent under it yet";
  auto id = agent_cli::start(app, runs, "report-issue", json::Value::object(), std::nullopt, key);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(json::write(*agent_cli::outcome(runs, key)), R"({"event":"running"})");
  auto again = commands::agent_cli_start(app, runs, {"report-issue", json::Value::object(), std::nullopt, key});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "this request is being carried out already; it is not asked twice");
  release.store(true);
  ASSERT_TRUE(app->wait_for(exit_of(*id, 0)));
  EXPECT_EQ(json::write(*commands::agent_cli_outcome(runs, key)), R"({"event":"done","value":{"issueNumber":4}})");
  EXPECT_EQ(service.bodies().size(), 1u) << "one request in all";
  for (const char* bad : {"", "KEY", "a/b"})
    EXPECT_FALSE(agent_cli::start(app, runs, "report-issue", json::Value::object(), std::nullopt, std::string(bad))) << bad;
  // A failure is kept as the page would have heard it.
  std::filesystem::remove(root / "ipc/request_nonce");
  auto failed = agent_cli::start(app, runs, "report-issue", json::Value::object(), std::nullopt, key);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(app->wait_for(exit_of(*failed, 1)));
  auto end = agent_cli::outcome(runs, key);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->get("event")->as_string(), "error");
  EXPECT_EQ(end->get("kind")->as_string(), "not-asked");
  // Only the last so many keys are remembered.
  for (std::size_t i = 0; i < agent_cli::Runs::kOutcomesKept; ++i) {
    auto other = agent_cli::start(app, runs, "report-issue", json::Value::object(), std::nullopt, std::to_string(i));
    ASSERT_TRUE(other);
    ASSERT_TRUE(app->wait_for(exit_of(*other, 1)));
  }
  EXPECT_FALSE(agent_cli::outcome(runs, key));
  EXPECT_TRUE(agent_cli::outcome(runs, "0"));
}

// A key whose run goes on is never let go, however many keys come after it: a page that
// comes back and asks again under it is refused, and the service is asked once.
TEST_F(AgentCli, AKeyStillRunningIsNeverLetGoAndIsAskedOnce) {
  std::atomic<bool> release{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value& body) {
    const json::Value* title = body.get("title");
    if (title && title->as_string() == "first") {
      append(answer, "{\"event\":\"status\",\"value\":\"uploading\"}\n");
      for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(10ms);
    }
    append(answer, "{\"event\":\"done\"}\n");
  });
  const LetGo let_go{release};
  const std::string first = "0b7e1c2a-1111-4222-8333-444455556666";
  auto id = agent_cli::start(app, runs, "report-issue", json::Value::object().set("title", "first"), std::nullopt, first);
  ASSERT_TRUE(id) << "the first start: " << id.error();
  for (std::size_t i = 0; i < agent_cli::Runs::kOutcomesKept; ++i) {
    auto other = agent_cli::start(app, runs, "report-issue", json::Value::object(), std::nullopt, std::to_string(i));
    ASSERT_TRUE(other) << "the start under key " << i << ": " << other.error();
    ASSERT_TRUE(app->wait_for(exit_of(*other, 0))) << "the run under key " << i << " did not end";
  }
  EXPECT_EQ(json::write(agent_cli::outcome(runs, first).value_or(json::Value())), R"({"event":"running"})")
      << "the first key after " << agent_cli::Runs::kOutcomesKept << " others";
  auto again = agent_cli::start(app, runs, "report-issue", json::Value::object().set("title", "first"), std::nullopt, first);
  ASSERT_FALSE(again) << "the first key asked again was started again as " << *again;
  EXPECT_EQ(again.error(), "this request is being carried out already; it is not asked twice");
  // The key that went to make room was the oldest that had ended.
  EXPECT_FALSE(agent_cli::outcome(runs, "0"));
  EXPECT_TRUE(agent_cli::outcome(runs, "1"));
  release = true;
  ASSERT_TRUE(app->wait_for(exit_of(*id, 0))) << "the first run did not end once let go";
  int asked = 0;
  for (const auto& b : service.bodies())
    if (const json::Value* title = b.get("title"); title && title->as_string() == "first") ++asked;
  EXPECT_EQ(asked, 1);
}

// A burst of starts without a key: the runs going at once stay within their bound, each start
// beyond it is refused in words, and the runs started all end.
TEST_F(AgentCli, ABurstOfStartsIsBoundedAndThoseBeyondAreRefusedInWords) {
  std::atomic<bool> release{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value&) {
    append(answer, "{\"event\":\"status\",\"value\":\"working\"}\n");
    for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(10ms);
    append(answer, "{\"event\":\"done\"}\n");
  });
  const LetGo let_go{release};
  constexpr int kStarts = 1000;
  std::vector<std::string> started;
  std::map<std::string, int> refusals;
  for (int i = 0; i < kStarts; ++i) {
    auto r = agent_cli::start(app, runs, "dismiss-reboot", std::nullopt, std::nullopt);
    if (r) started.push_back(*r);
    else ++refusals[r.error()];
  }
  std::size_t threads = 0;
  for (const auto& n : testsupport::thread_names()) threads += n == "vellmar-seam";
  EXPECT_EQ(started.size(), agent_cli::Runs::kRunsAtOnce);
  EXPECT_LE(threads, agent_cli::Runs::kRunsAtOnce);
  EXPECT_EQ(refusals, (std::map<std::string, int>{
                          {"vellmar is carrying out 16 requests to the vellmar service already; this one was not asked — "
                           "try again once one of them has ended",
                           kStarts - static_cast<int>(agent_cli::Runs::kRunsAtOnce)}}));
  release = true;
  for (const auto& id : started) ASSERT_TRUE(app->wait_for(exit_of(id, 0)));
  // Room again once they ended.
  ASSERT_TRUE(testsupport::thread_gone("vellmar-seam"));
  auto later = agent_cli::start(app, runs, "dismiss-reboot", std::nullopt, std::nullopt);
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE(app->wait_for(exit_of(*later, 0)));
}

TEST_F(AgentCli, OnlyARunningPairingCanBeCancelledAndOnlyOnce) {
  testsupport::LogRecorder log;
  std::atomic<bool> cancelled{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value& body) {
    std::string verb = body.get("verb")->as_string();
    if (verb == "pair") {
      append(answer, "{\"event\":\"waiting\"}\n");
      while (!cancelled) std::this_thread::sleep_for(5ms);
      append(answer, "{\"event\":\"error\",\"value\":\"cancelled\"}\n");
    } else if (verb == "cancel_pair") {
      append(answer, "{\"event\":\"done\"}\n");
      cancelled = true;
    } else {
      std::this_thread::sleep_for(200ms);
      append(answer, "{\"event\":\"done\"}\n");
    }
  });
  auto pair = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  ASSERT_TRUE(app->wait_for("waiting"));
  auto leave = *agent_cli::start(app, runs, "leave", std::nullopt, std::nullopt);
  EXPECT_FALSE(*agent_cli::cancel(runs, leave));
  EXPECT_FALSE(*agent_cli::cancel(runs, "join-99"));
  EXPECT_EQ(json::write(*commands::agent_cli_cancel(runs, {pair})), "true");
  EXPECT_FALSE(*agent_cli::cancel(runs, pair));
  ASSERT_TRUE(app->wait_for(exit_of(pair, 1)));
  EXPECT_FALSE(*agent_cli::cancel(runs, pair));
  ASSERT_TRUE(app->wait_for(exit_of(leave, 0)));
  for (int i = 0; i < 6000 && !log.has(common::log::Level::Info, "pairing cancelled"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.has(common::log::Level::Info, "pairing cancelled"));
  // The cancel itself shows the page nothing.
  EXPECT_TRUE(app->payloads_with("cancel_pair").empty());
}

// What an exit waits for: a pairing cancel under way, until the service has answered it, and
// no more: not a pairing still waiting for its approval, nor a cancel beyond the exit's bound.
TEST_F(AgentCli, AnExitWaitsForACancelUnderWayUntilItsAnswerAndForNothingElse) {
  testsupport::LogRecorder log;
  std::atomic<bool> answer_cancel{false}, cancelled{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value& body) {
    std::string verb = body.get("verb")->as_string();
    if (verb == "pair") {
      append(answer, "{\"event\":\"waiting\"}\n");
      for (int i = 0; i < 6000 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
      append(answer, "{\"event\":\"error\",\"value\":\"cancelled\"}\n");
    } else if (verb == "cancel_pair") {
      for (int i = 0; i < 6000 && !answer_cancel; ++i) std::this_thread::sleep_for(5ms);
      cancelled = true;
      append(answer, "{\"event\":\"done\"}\n");
    }
  });
  runs.state->make_seam = [r = root.path()] {
    seam::Seam s;
    s.root = r;
    s.answer_within = 60s;
    s.poll_every = 10ms;
    return s;
  };
  auto pair = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  ASSERT_TRUE(app->wait_for("waiting"));
  // A pairing waiting is no cancel: nothing to wait for.
  EXPECT_TRUE(agent_cli::settle_cancels(runs, 0s));
  ASSERT_TRUE(*agent_cli::cancel(runs, pair));
  // Unanswered, the wait ends at its bound and says so.
  EXPECT_FALSE(agent_cli::settle_cancels(runs, 100ms));
  EXPECT_FALSE(log.has(common::log::Level::Info, "pairing cancelled"));
  // Answered, the wait ends once the answer is in.
  std::thread answering([&] {
    std::this_thread::sleep_for(200ms);
    answer_cancel = true;
  });
  EXPECT_TRUE(agent_cli::settle_cancels(runs, 60s));
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(log.has(common::log::Level::Info, "pairing cancelled"));
  answering.join();
  ASSERT_TRUE(app->wait_for(exit_of(pair, 1)));
  EXPECT_TRUE(agent_cli::settle_cancels(runs, 0s));
}

TEST_F(AgentCli, ThePairingAndItsCancelRunOnNamedThreads) {
  // Nobody answers: both requests wait for the service while the names are looked at.
  auto pair = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  ASSERT_TRUE(*agent_cli::cancel(runs, pair));
  std::set<std::string> seen;
  // Until both are seen (a busy machine may start a thread late); only a failure waits the minute.
  for (int i = 0; i < 12000 && seen.size() < 2; ++i) {
    for (const auto& n : testsupport::thread_names())
      if (n == "vellmar-seam" || n == "vellmar-cancel") seen.insert(n);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"vellmar-cancel", "vellmar-seam"}));
  ASSERT_TRUE(app->wait_for(exit_of(pair, 1)));
}

TEST_F(AgentCli, AThrowingShellEndsTheRunNotTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testsupport::LogRecorder log;
        std::filesystem::remove(root / "ipc/request_nonce");
        app->emit_throws = "out of memory";
        (void)agent_cli::start(app, runs, "reboot-now", std::nullopt, std::nullopt);
        for (int i = 0; i < 6000 && log.count(common::log::Level::Error, "the agent run reboot-now-0 failed: out of memory") < 2; ++i)
          std::this_thread::sleep_for(10ms);
        std::exit(log.count(common::log::Level::Error, "the agent run reboot-now-0 failed: out of memory") == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The program's exit: no page can take a waiting pairing up any more, so it is called off
// (once); what else the service carries out is left to it.
TEST_F(AgentCli, ExitingCallsOffAWaitingPairingOnlyAndARefusedEventIsLoggedAndDropped) {
  testsupport::LogRecorder log;
  std::atomic<bool> cancelled{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value& body) {
    std::string verb = body.get("verb")->as_string();
    // The answer begun: the seam asks the next request.
    append(answer, "{\"event\":\"waiting\"}\n");
    if (verb == "pair") {
      for (int i = 0; i < 6000 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
      append(answer, "{\"event\":\"error\",\"value\":\"cancelled\"}\n");
      return;
    }
    if (verb == "cancel_pair") cancelled = true;
    else std::this_thread::sleep_for(100ms);
    append(answer, "{\"event\":\"done\"}\n");
  });
  app->emit_error = "the window is gone";
  auto pair = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  auto leave = *agent_cli::start(app, runs, "leave", std::nullopt, std::nullopt);
  for (int i = 0; i < 6000 && service.bodies().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service.bodies().size(), 2u);
  agent_cli::cancel_all(runs);
  agent_cli::cancel_all(runs);
  // Every event refused, each logged: of each run its first line, its last line and its exit.
  for (int i = 0; i < 6000 && log.count(common::log::Level::Warn, "could not forward an agent helper event: the window is gone") < 6; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.count(common::log::Level::Warn, "could not forward an agent helper event: the window is gone"), 6);
  std::multiset<std::string> verbs;
  for (const auto& b : service.bodies()) verbs.insert(b.get("verb")->as_string());
  EXPECT_EQ(verbs, (std::multiset<std::string>{"cancel_pair", "leave", "pair"}));
  EXPECT_FALSE(*agent_cli::cancel(runs, pair));
  EXPECT_FALSE(*agent_cli::cancel(runs, leave));
}

// The exit's call-off of a pairing reaches the service while another request holds the seam
// (a report the service has not answered yet): it is in the service's folder once the exit's
// call returns.
TEST_F(AgentCli, TheExitsCallOffReachesTheServiceWhileAnotherRequestWaitsForItsAnswer) {
  std::atomic<bool> answer_report{false};
  std::filesystem::path r = root.path();
  runs.state->make_seam = [r] {
    seam::Seam s;
    s.root = r;
    s.answer_within = 60s;
    s.poll_every = 10ms;
    return s;
  };
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value& body) {
    std::string verb = body.get("verb")->as_string();
    if (verb == "report_issue") {
      // No answer yet: the request holds the seam meanwhile.
      for (int i = 0; i < 6000 && !answer_report; ++i) std::this_thread::sleep_for(10ms);
    } else if (verb == "pair") {
      append(answer, "{\"event\":\"phrase\",\"value\":{\"pairPhrase\":\"amber river\"}}\n");
      for (int i = 0; i < 6000 && !answer_report; ++i) std::this_thread::sleep_for(10ms);
    }
    append(answer, "{\"event\":\"done\"}\n");
  });
  auto pair = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  ASSERT_TRUE(app->wait_for("amber river"));
  auto report = *agent_cli::start(app, runs, "report-issue", json::Value::object(), std::nullopt);
  for (int i = 0; i < 6000 && service.bodies().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service.bodies().size(), 2u);
  agent_cli::cancel_all(runs);
  // In the folder now, not once the report was answered.
  int placed = 0;
  for (const auto& e : std::filesystem::directory_iterator(root / "ipc/requests"))
    if (e.path().extension() == ".json" && testsupport::read_file(e.path()).find("\"cancel_pair\"") != std::string::npos) ++placed;
  EXPECT_EQ(placed, 1);
  answer_report = true;
  ASSERT_TRUE(app->wait_for(exit_of(report, 0)));
  ASSERT_TRUE(app->wait_for(exit_of(pair, 0)));
}

// What a page that comes back takes up: each run going on, oldest first, with its latest
// phrase and status lines in the order they came; not a pairing called off, not a run ended.
TEST_F(AgentCli, TheRunsGoingOnAreListedWithWhatAPageNeedsToTakeThemUp) {
  std::atomic<bool> end{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value& body) {
    std::string verb = body.get("verb")->as_string();
    // The answer begun (a line neither phrase nor status): the seam asks the next request.
    append(answer, "{\"event\":\"waiting\"}\n");
    if (verb == "pair") {
      append(answer, "{\"event\":\"status\",\"value\":\"asking\"}\n{\"event\":\"phrase\",\"value\":{\"pairPhrase\":\"amber river\"}}\n"
                     "{\"event\":\"status\",\"value\":\"one\"}\n{\"event\":\"status\",\"value\":\"two\"}\n");
    } else if (verb == "cancel_pair") {
      append(answer, "{\"event\":\"done\"}\n");
      return;
    }
    for (int i = 0; i < 6000 && !end; ++i) std::this_thread::sleep_for(10ms);
    append(answer, "{\"event\":\"done\"}\n");
  });
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)), "[]");
  auto reboot = *agent_cli::start(app, runs, "reboot-now", std::nullopt, std::nullopt);
  auto pair = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  const std::string listed =
      "[{\"run\":\"" + reboot + "\",\"mode\":\"reboot-now\",\"lines\":[]},"
      "{\"run\":\"" + pair + "\",\"mode\":\"join\",\"lines\":[\"{\\\"event\\\":\\\"phrase\\\",\\\"value\\\":{\\\"pairPhrase\\\":\\\"amber river\\\"}}\","
      "\"{\\\"event\\\":\\\"status\\\",\\\"value\\\":\\\"two\\\"}\"]}]";
  std::string seen;
  for (int i = 0; i < 6000 && (seen = json::write(agent_cli::in_flight(runs))) != listed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen, listed);
  ASSERT_TRUE(*agent_cli::cancel(runs, pair));
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)), "[{\"run\":\"" + reboot + "\",\"mode\":\"reboot-now\",\"lines\":[]}]");
  end = true;
  ASSERT_TRUE(app->wait_for(exit_of(reboot, 0)));
  ASSERT_TRUE(app->wait_for(exit_of(pair, 0)));
  // The restart's end stays for a page that comes back, until its prompt is closed.
  const std::string ended = "[{\"run\":\"" + reboot + "\",\"mode\":\"reboot-now\",\"lines\":[\"{\\\"event\\\":\\\"done\\\"}\"],\"code\":0}]";
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)), ended);
  agent_cli::forget_restart(runs);
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)), "[]");
}

// A run of the restart prompt (a restart, or its dismissal) that ended is listed with its end,
// for a page that went before it: until the next of them is asked, or its prompt is let go. So
// is a leave, until a page has shown it; and a leave is not asked twice while one runs.
TEST_F(AgentCli, ARestartItsDismissalOrALeaveThatEndedIsListedWithItsEndUntilAnotherIsAskedOrItIsSeen) {
  std::atomic<bool> end_leave{false};
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& answer, const json::Value& body) {
    const std::string verb = body.get("verb")->as_string();
    if (verb == "leave") {
      append(answer, "{\"event\":\"status\",\"value\":\"leaving\"}\n");
      for (int i = 0; i < 6000 && !end_leave; ++i) std::this_thread::sleep_for(10ms);
      append(answer, "{\"event\":\"error\",\"value\":\"the site refused: this machine has open jobs\"}\n");
    } else if (verb == "reboot") {
      append(answer, "{\"event\":\"error\",\"value\":\"no\"}\n");
    } else {
      append(answer, "{\"event\":\"error\",\"value\":\"not called off\"}\n");
    }
  });
  auto reboot = *agent_cli::start(app, runs, "reboot-now", std::nullopt, std::nullopt);
  ASSERT_TRUE(app->wait_for(exit_of(reboot, 1)));
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)),
            "[{\"run\":\"" + reboot + "\",\"mode\":\"reboot-now\",\"lines\":[\"{\\\"event\\\":\\\"error\\\",\\\"value\\\":\\\"no\\\"}\"],\"code\":1}]");
  auto dismiss = *agent_cli::start(app, runs, "dismiss-reboot", std::nullopt, std::nullopt);
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)).find(reboot), std::string::npos) << "let go as its dismissal is asked";
  ASSERT_TRUE(app->wait_for(exit_of(dismiss, 1)));
  // The dismissal's refusal stands for the page that comes back: it counts down no more.
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)),
            "[{\"run\":\"" + dismiss + "\",\"mode\":\"dismiss-reboot\",\"lines\":[\"{\\\"event\\\":\\\"error\\\",\\\"value\\\":\\\"not called off\\\"}\"],\"code\":1}]");
  agent_cli::forget_restart(runs);
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)), "[]");

  auto leave = *agent_cli::start(app, runs, "leave", std::nullopt, std::nullopt);
  ASSERT_TRUE(app->wait_for("leaving"));
  auto again = agent_cli::start(app, runs, "leave", std::nullopt, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "this machine is leaving its site already; the leave is not asked twice");
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)),
            "[{\"run\":\"" + leave + "\",\"mode\":\"leave\",\"lines\":[\"{\\\"event\\\":\\\"status\\\",\\\"value\\\":\\\"leaving\\\"}\"]}]");
  end_leave = true;
  ASSERT_TRUE(app->wait_for(exit_of(leave, 1)));
  const std::string left = json::write(agent_cli::in_flight(runs));
  EXPECT_NE(left.find("this machine has open jobs"), std::string::npos) << left;
  EXPECT_NE(left.find("\"code\":1"), std::string::npos) << left;
  EXPECT_FALSE(agent_cli::seen(runs, reboot));
  EXPECT_TRUE(agent_cli::seen(runs, leave));
  EXPECT_EQ(json::write(agent_cli::in_flight(runs)), "[]");
  int requests = 0;
  for (const auto& b : service.bodies()) requests += b.get("verb")->as_string() == "leave";
  EXPECT_EQ(requests, 1);
}

// A report's request is named by its key, and stays in the service's folder with its answer,
// ended or not, until the page has kept how it ended (take_out): a program started after the
// one that asked went (killed while the service worked on it, or after its answer ended and
// before the page kept that) follows it under the key, reading or awaiting its end, and asks
// nothing again.
TEST_F(AgentCli, AKeyedRequestIsFollowedByItsKeyAfterTheProgramThatAskedWent) {
  const std::string key = "0a1b2c3d-0000-4000-8000-00000000000e";
  const auto dir = root / "ipc/requests";
  auto folder = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().native());
    return names;
  };
  auto outcome_of = [](agent_cli::Runs& r, const std::string& k) {
    return json::write(agent_cli::outcome(r, k).value_or(json::Value()));
  };
  std::atomic<bool> end{false};
  std::string named;
  std::mutex mu;
  {
    // The service while the run goes on.
    FakeService service(dir, [&](const std::filesystem::path& answer, const json::Value&) {
      {
        std::lock_guard lock(mu);
        named = answer.filename();
      }
      append(answer, "{\"event\":\"status\",\"value\":\"sending\"}\n");
      for (int i = 0; i < 6000 && !end; ++i) std::this_thread::sleep_for(10ms);
      append(answer, "{\"event\":\"done\"}\n");
    });
    LetGo let_go{end};
    auto run = *agent_cli::start(app, runs, "report-issue", json::Value::object(), std::nullopt, key);
    ASSERT_TRUE(app->wait_for("sending"));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(named.starts_with(key + "-")) << named;
    }
    end = true;
    ASSERT_TRUE(app->wait_for(exit_of(run, 0)));
  }
  // Ended and read: the request and its answer wait for the page to keep that end.
  std::string id;
  {
    std::lock_guard lock(mu);
    id = named.substr(0, named.size() - 7);
  }
  EXPECT_EQ(folder(), (std::set<std::string>{id + ".json", id + ".result"}));
  ASSERT_TRUE(seam::take_out(root.path(), key));
  // Another send's files stay where one is taken out.
  const std::string other = "0a1b2c3d-0000-4000-8000-00000000000f-1-2-4.result";
  testsupport::write_file(dir / other, "{\"event\":\"done\"}\n");
  EXPECT_EQ(folder(), (std::set<std::string>{other}));

  struct Case {
    const char* name;
    const char* before;  // what the service wrote while no program ran
    const char* after;   // what it writes once the next start follows
    const char* end;
  };
  for (const Case c : {
           Case{"ended and read, the page not told", "{\"event\":\"status\",\"value\":\"sending\"}\n{\"event\":\"done\"}\n", "",
                R"({"event":"done"})"},
           Case{"still under way, then refused", "{\"event\":\"status\",\"value\":\"sending\"}\n", "{\"event\":\"error\",\"value\":\"refused\"}\n",
                R"({"event":"error","value":"refused"})"},
           Case{"not answered yet, then sent", "", "{\"event\":\"done\"}\n", R"({"event":"done"})"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string left = key + "-1f-2f-3";
    testsupport::write_file(dir / (left + ".json"), R"({"verb":"report_issue","nonce":"n"})");
    if (*c.before) testsupport::write_file(dir / (left + ".result"), c.before);
    // The next start: it follows the send rather than ask for it again.
    agent_cli::Runs later;
    later.state->make_seam = runs.state->make_seam;
    auto app2 = std::make_shared<FakeHost>();
    auto followed = agent_cli::follow_send(app2, later, key);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_TRUE(*followed);
    // Asked again while it goes on (a page that came back): the one run goes on.
    EXPECT_TRUE(*agent_cli::follow_send(app2, later, key));
    if (*c.after) {
      EXPECT_EQ(outcome_of(later, key), R"({"event":"running"})");
      append(dir / (left + ".result"), c.after);
    }
    ASSERT_TRUE(app2->wait_for("\"stream\":\"exit\"")) << "the send not followed to its end; the folder holds "
                                                             << testing::PrintToString(folder());
    EXPECT_EQ(outcome_of(later, key), c.end);
    // One request in all, and it stays until the page has kept its end.
    EXPECT_TRUE(folder().count(left + ".json"));
    EXPECT_TRUE(folder().count(left + ".result"));
    ASSERT_TRUE(seam::take_out(root.path(), key));
    EXPECT_EQ(folder(), (std::set<std::string>{other}));
    // Nothing of it left: nothing to follow.
    agent_cli::Runs after;
    after.state->make_seam = runs.state->make_seam;
    EXPECT_FALSE(*agent_cli::follow_send(app2, after, key));
  }
  // The service never answers the one it finds: withdrawn once the answer's time is up, said.
  testsupport::write_file(dir / (key + "-1f-2f-4.json"), R"({"verb":"report_issue","nonce":"n"})");
  agent_cli::Runs unanswered;
  unanswered.state->make_seam = runs.state->make_seam;
  ASSERT_TRUE(*agent_cli::follow_send(app, unanswered, key));
  for (int i = 0; i < 1000 && outcome_of(unanswered, key) == R"({"event":"running"})"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome_of(unanswered, key), R"({"event":"error","value":"the vellmar service did not answer within 1s — it may not be running"})");
  EXPECT_FALSE(folder().count(key + "-1f-2f-4.json"));
  EXPECT_FALSE(agent_cli::follow_send(app, unanswered, "../x"));
  EXPECT_FALSE(seam::take_out(root.path(), "../x"));

  // The sender: this program runs; the same pid started at another moment does not.
  const std::string me = sys::proc::self_id();
  EXPECT_TRUE(sys::proc::alive(me));
  EXPECT_FALSE(sys::proc::alive(me + "1"));
  for (const char* bad : {"", "-", "12", "x-1", "1-2-3", "0-0"}) EXPECT_FALSE(sys::proc::alive(bad)) << bad;
}

// A leave asked by a run of the program that went (killed, or ended) before its answer is
// still in the service's folder: the next start carries it on as a run of its own, listed for
// its page, and asks no second leave; a leave the page asks meanwhile is that one. A request
// another user planted under the leave's name is nobody's; one whose answer was read to its
// end is gone with it.
TEST_F(AgentCli, ALeaveAskedBeforeTheProgramWentIsTakenUpAndNeverAskedTwice) {
  const auto dir = root / "ipc/requests";
  const std::string left = "leave-1f-2f-3";
  const auto request = dir / (left + ".json");
  const auto answer = dir / (left + ".result");
  struct Case {
    const char* name;
    const char* answered_before;  // what the service wrote while no program ran
    bool page_asks;               // the page's "leave site", rather than the start, finds it
    const char* answered_after;
    int code;
  };
  // The service's folder, by name: a second leave asked would stand there beside the first.
  auto folder = [&] {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names += e.path().filename().native() + " ";
    return names;
  };
  for (const Case c : {
           Case{"unanswered, then refused", "", false, R"({"event":"error","value":"this machine has open jobs"})", 1},
           Case{"under way, then done", R"({"event":"status","value":"telling the site"})", false, R"({"event":"done"})", 0},
           Case{"ended while no program ran", R"({"event":"error","value":"this machine has open jobs"})", false, "", 1},
           Case{"asked again by the page", R"({"event":"status","value":"telling the site"})", true, R"({"event":"done"})", 0},
       }) {
    SCOPED_TRACE(c.name);
    agent_cli::Runs later;
    // The service may take its time: nothing here waits for the answer to be late.
    later.state->make_seam = [make = runs.state->make_seam] {
      seam::Seam s = make();
      s.answer_within = 60s;
      return s;
    };
    auto app2 = std::make_shared<FakeHost>();
    testsupport::write_file(request, R"({"verb":"leave","nonce":"n"})");
    if (*c.answered_before) testsupport::write_file(answer, std::string(c.answered_before) + "\n");
    std::optional<std::string> run = c.page_asks ? std::optional<std::string>() : agent_cli::take_up(app2, later);
    if (c.page_asks) {
      auto asked = agent_cli::start(app2, later, "leave", std::nullopt, std::nullopt);
      ASSERT_TRUE(asked) << asked.error();
      run = *asked;
    }
    ASSERT_TRUE(run);
    if (*c.answered_after) {
      // Listed for the page while it goes on, with what the service said so far.
      EXPECT_NE(json::write(agent_cli::in_flight(later)).find("\"run\":\"" + *run + "\""), std::string::npos);
      if (*c.answered_before) {
        ASSERT_TRUE(app2->wait_for("telling the site")) << "the earlier request's answer not read; the folder: " << folder();
      }
      auto again = agent_cli::start(app2, later, "leave", std::nullopt, std::nullopt);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "this machine is leaving its site already; the leave is not asked twice");
      testsupport::append(answer, std::string(c.answered_after) + "\n");
    }
    ASSERT_TRUE(app2->wait_for(exit_of(*run, c.code))) << "the earlier request's end not taken up; the folder: " << folder();
    // Its end waits for the page; nothing else was asked; the request went with its answer.
    const std::string listed = json::write(agent_cli::in_flight(later));
    EXPECT_NE(listed.find("\"mode\":\"leave\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"code\":" + std::to_string(c.code)), std::string::npos) << listed;
    EXPECT_EQ(folder(), "");
    // A start after that has nothing to take up.
    agent_cli::Runs after;
    after.state->make_seam = runs.state->make_seam;
    EXPECT_EQ(agent_cli::take_up(app2, after), std::nullopt);
  }

  // Taken up, its answer never ends (the service stopped part-way): once the follow is over,
  // the dead request goes with its answer; no later start takes it up, and the next "leave
  // site" asks a leave of its own.
  {
    testsupport::write_file(request, R"({"verb":"leave","nonce":"n"})");
    testsupport::write_file(answer, "{\"event\":\"status\",\"value\":\"telling the site\"}\n");
    agent_cli::Runs later;
    later.state->make_seam = [make = runs.state->make_seam] {
      seam::Seam s = make();
      s.finish_within = 1s;
      return s;
    };
    auto app2 = std::make_shared<FakeHost>();
    auto run = agent_cli::take_up(app2, later);
    ASSERT_TRUE(run);
    ASSERT_TRUE(app2->wait_for(exit_of(*run, 1)));
    EXPECT_TRUE(app2->wait_for("did not finish the leave within 1s"));
    EXPECT_EQ(folder(), "") << "the dead request left for the next start";
    agent_cli::Runs after;
    after.state->make_seam = runs.state->make_seam;
    EXPECT_EQ(agent_cli::take_up(app2, after), std::nullopt);
    FakeService service(dir, [](const std::filesystem::path& file, const json::Value&) { append(file, "{\"event\":\"done\"}\n"); });
    auto again = agent_cli::start(app2, after, "leave", std::nullopt, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(app2->wait_for(exit_of(*again, 0)));
    EXPECT_EQ(service.bodies().size(), 1u) << "a new leave asked";
    EXPECT_EQ(folder(), "");
  }

  // Planted by another user, or a link: not a request of this user's.
  testsupport::write_file(request, R"({"verb":"leave","nonce":"n"})");
  ASSERT_EQ(::chown(request.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
  std::filesystem::create_symlink(request, dir / "leave-1f-2f-4.json");
  EXPECT_EQ(agent_cli::take_up(app, runs), std::nullopt);
  EXPECT_EQ(seam::waiting_request(root.path(), agent_cli::kLeavePrefix, ::getuid()), std::nullopt);
}

// The page's cancel of a pairing waits its turn behind the pairing's own request, which waits
// for its answer; the program exits meanwhile: the call-off goes beside them, and is in the
// service's folder once the exit's call returns.
TEST_F(AgentCli, AnExitPlacesAPairingCancelThatWaitsItsTurn) {
  std::atomic<bool> answer{false};
  std::filesystem::path r = root.path();
  runs.state->make_seam = [r] {
    seam::Seam s;
    s.root = r;
    s.answer_within = 60s;
    s.poll_every = 10ms;
    return s;
  };
  FakeService service(root / "ipc/requests", [&](const std::filesystem::path& file, const json::Value& body) {
    // The pairing is slow to answer: its request holds the seam meanwhile.
    if (body.get("verb")->as_string() == "pair")
      for (int i = 0; i < 6000 && !answer; ++i) std::this_thread::sleep_for(10ms);
    append(file, "{\"event\":\"error\",\"value\":\"cancelled\"}\n");
  });
  auto pair = *agent_cli::start(app, runs, "join", std::nullopt, std::nullopt);
  for (int i = 0; i < 6000 && service.bodies().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service.bodies().size(), 1u);
  ASSERT_TRUE(*agent_cli::cancel(runs, pair));
  // Its turn does not come while the exit waits.
  EXPECT_FALSE(agent_cli::settle_cancels(runs, 200ms));
  agent_cli::cancel_all(runs);
  int placed = 0;
  for (const auto& e : std::filesystem::directory_iterator(root / "ipc/requests"))
    if (e.path().extension() == ".json" && testsupport::read_file(e.path()).find("\"cancel_pair\"") != std::string::npos) ++placed;
  EXPECT_EQ(placed, 1);
  answer = true;
  ASSERT_TRUE(app->wait_for(exit_of(pair, 1)));
  EXPECT_TRUE(agent_cli::settle_cancels(runs, 60s));
}

}  // namespace
