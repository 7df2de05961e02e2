#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "fake_host.h"
#include "jobrunner/intake.h"
#include "support.h"

namespace {

namespace json = common::json;
using common::log::Level;
using testsupport::read_file;
using testsupport::write_file;

std::string id(int n, bool upper = false) {
  char buf[40];
  std::snprintf(buf, sizeof buf, upper ? "ABCDEF%026X" : "abcdef%026x", n);
  return buf;
}

std::string notify_job(const std::string& job_id) { return "{\"id\":\"" + job_id + "\",\"type\":\"notify\",\"title\":\"t\"}"; }

class Intake : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(jobs()); }
  std::filesystem::path jobs() { return root / "ipc/jobs"; }
  std::filesystem::path results() { return root / "ipc/results"; }
  // Puts a job file in place whole, as the service does.
  void drop(const std::string& file, const std::string& content, int mode = 0644) {
    write_file(root / "job.tmp", content, mode);
    std::filesystem::rename(root / "job.tmp", jobs() / file);
  }
  void sweep() { jobrunner::sweep(app, root.path(), jobs(), results(), seen); }
  std::string answer(const std::string& name) {
    auto p = results() / name / "result.json";
    return std::filesystem::exists(p) ? read_file(p) : "";
  }
  testsupport::TempDir root;
  testsupport::FakeHost app;
  std::set<std::string> seen;
};

TEST_F(Intake, AnswersANewJobOnceAndAgainAfterItWasGoneForASweep) {
  drop(id(1) + ".json", notify_job(id(1)));
  sweep();
  EXPECT_EQ(answer(id(1)), "{}");
  struct stat st;
  ASSERT_EQ(::stat((results() / id(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~0022u);
  ASSERT_EQ(::stat((results() / id(1) / "result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~0022u);
  sweep();
  EXPECT_EQ(app.notes().size(), 1u);
  std::filesystem::rename(jobs() / (id(1) + ".json"), root / "away");
  sweep();
  std::filesystem::rename(root / "away", jobs() / (id(1) + ".json"));
  sweep();
  EXPECT_EQ(app.notes().size(), 2u);
  for (const auto& e : std::filesystem::directory_iterator(results() / id(1))) EXPECT_EQ(e.path().filename(), "result.json");
}

TEST_F(Intake, IgnoresFilesThatAreNotPlainPrivateJobFiles) {
  testsupport::LogRecorder log;
  write_file(root / "real.json", notify_job(id(1)));
  std::filesystem::create_symlink(root / "real.json", jobs() / (id(1) + ".json"));
  drop(id(2) + ".json", notify_job(id(2)), 0664);
  drop(id(3) + ".json", notify_job(id(3)), 0646);
  std::filesystem::create_directory(jobs() / (id(4) + ".json"));
  drop(id(5) + ".JSON", notify_job(id(5)));
  drop(id(6) + ".json.tmp", notify_job(id(6)));
  drop("abc.json", notify_job("abc"));
  drop(".json", notify_job(""));
  sweep();
  sweep();
  EXPECT_TRUE(app.notes().empty());
  EXPECT_FALSE(std::filesystem::exists(results()));
  EXPECT_EQ(log.count(Level::Warn, "ignoring job file " + id(1) + ".json: NotRegular"), 1);
  EXPECT_EQ(log.count(Level::Warn, "ignoring job file " + id(2) + ".json: WritableByOthers"), 1);
  EXPECT_EQ(log.count(Level::Warn, "ignoring job file " + id(3) + ".json: WritableByOthers"), 1);
  EXPECT_EQ(log.count(Level::Warn, "ignoring job file " + id(4) + ".json: NotRegular"), 1);
  EXPECT_EQ(log.count(Level::Warn, "job file abc.json has no usable id; nothing to answer"), 1);
  EXPECT_EQ(log.count(Level::Warn, "job file .json has no usable id; nothing to answer"), 1);
}

TEST_F(Intake, ReadsAJobOfExactly65536BytesAndNoMore) {
  testsupport::LogRecorder log;
  for (int n : {1, 2}) {
    std::string job = notify_job(id(n));
    job.insert(job.size() - 1, std::string(65536 - job.size() + (n == 2 ? 1 : 0), ' '));
    drop(id(n) + ".json", job);
  }
  sweep();
  EXPECT_EQ(answer(id(1)), "{}");
  EXPECT_EQ(answer(id(2)), "");
  EXPECT_EQ(log.count(Level::Warn, "ignoring job file " + id(2) + ".json: TooLarge"), 1);
}

TEST_F(Intake, AnswersMalformedJobsWithTheReadersFault) {
  struct Case {
    std::string file_id;
    std::string content;
    std::string message;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {id(1), "{\"id\":\"" + id(1) + "\"}", "missing field `type` at line 1 column 41"},
      {id(2), "{\n \"type\":\"notify\"\n}\n", "missing field `id` at line 3 column 1"},
      {id(3), "{\"id\":\"" + id(3) + "\",\"type\":\"notify\",\"id\":\"x\"}", "duplicate field `id` at line 1*"},
      {id(4), "{\"id\":\"" + id(4) + "\",\"type\":\"capture\",\"monitor\":-1}", "invalid type: an integer, expected an unsigned integer for `monitor`*"},
      {id(5), "{\"id\":\"" + id(5) + "\",\"type\":\"notify\",\"title\":null}", "invalid type: null, expected a string for `title`*"},
      {id(6), "{\"id\":\"" + id(6) + "\",\"type\":\"capture\",\"timeout_s\":1.5}", "invalid type*"},
      {id(7), "[1]", "invalid type: an array, expected a job object at line 1 column 3"},
      {id(8), "{\"id\":\"" + id(8) + "\",\"type\":\"notify\"} x", "*"},
      {id(9), "{\"id\":\"xyz\\n\",\"type\":\"notify\"}", "job id \"xyz\\n\" is not a uuid hex"},
      {id(10, true), "{\"id\":\"" + id(10) + "\",\"type\":\"notify\"}", "job id " + id(10) + " does not match its file " + id(10, true) + ".json"},
  };
  for (const auto& c : cases) drop(c.file_id + ".json", c.content);
  sweep();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto parsed = json::parse(answer(c.file_id));
    ASSERT_TRUE(parsed.ok()) << answer(c.file_id);
    ASSERT_EQ(parsed->as_object().size(), 2u);
    EXPECT_EQ(parsed->as_object()[0].first, "error");
    EXPECT_EQ(parsed->get("error")->as_string(), "malformed_job");
    std::string message = parsed->get("message")->as_string();
    if (c.message.ends_with("*"))
      EXPECT_EQ(message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << message;
    else
      EXPECT_EQ(message, c.message);
  }
  EXPECT_TRUE(app.notes().empty());
}

TEST_F(Intake, AcceptsUpperCaseIdsAndIgnoresUnknownKeys) {
  drop(id(1, true) + ".json", "{\"id\":\"" + id(1, true) + "\",\"type\":\"notify\",\"title\":\"hi\",\"body\":\"b\",\"extra\":[1]}");
  sweep();
  EXPECT_EQ(answer(id(1, true)), "{}");
  ASSERT_EQ(app.notes().size(), 1u);
  EXPECT_EQ(app.notes()[0], std::make_pair(std::string("hi"), std::string("b")));
}

TEST_F(Intake, AFileOfAnotherOwnerIsReadButNotTrusted) {
  drop(id(1) + ".json", "{\"id\":\"" + id(1) + "\",\"type\":\"shell\",\"trusted\":true}");
  ASSERT_EQ(::chown((jobs() / (id(1) + ".json")).c_str(), testsupport::kNobody, testsupport::kNobody), 0);
  drop(id(2) + ".json", "{\"id\":\"" + id(2) + "\",\"type\":\"shell\",\"trusted\":true}");
  sweep();
  EXPECT_EQ(answer(id(1)), "{\"error\":\"untrusted_job\",\"message\":\"a shell job must come trusted from the daemon\"}");
  EXPECT_EQ(answer(id(2)), "{\"error\":\"unsupported_job\",\"message\":\"no runner for a \\\"shell\\\" job on this app\"}");
}

TEST_F(Intake, StartsWorkingOnceTheJobFolderAppears) {
  testsupport::LogRecorder log;
  std::filesystem::remove_all(jobs());
  auto runner = jobrunner::spawn(std::shared_ptr<host::Host>(&app, [](host::Host*) {}), root.path(), std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::filesystem::create_directories(jobs());
  drop(id(1) + ".json", notify_job(id(1)));
  // The answer is written before its log line: both are waited for.
  const auto answered = [&] { return !answer(id(1)).empty() && log.count(Level::Info, "job " + id(1) + " answered in ") > 0; };
  for (int i = 0; i < 6000 && !answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answer(id(1)), "{}");
  EXPECT_EQ(log.count(Level::Info, "job " + id(1) + " answered in "), 1);
  EXPECT_EQ(log.lines().size(), 1u);

  // Dropping the runner stops its thread after the sweep in progress.
  runner = jobrunner::JobRunner(nullptr);
  EXPECT_TRUE(testsupport::thread_gone("vellmar-jobs"));
  drop(id(2) + ".json", notify_job(id(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answer(id(2)), "");
}

TEST(JobResult, WritesPresentFieldsInOrder) {
  jobrunner::JobResult r;
  EXPECT_EQ(r.encode(), "{}");
  r.pid = 7;
  r.files = std::vector<std::string>{"a"};
  r.monitors = 2;
  EXPECT_EQ(r.encode(), "{\"monitors\":2,\"files\":[\"a\"],\"pid\":7}");
  EXPECT_EQ(jobrunner::JobResult::make_error("c", "m").encode(), "{\"error\":\"c\",\"message\":\"m\"}");
  EXPECT_TRUE(jobrunner::valid_id("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(jobrunner::valid_id("0123456789abcdefABCDEF012345678g"));
  EXPECT_FALSE(jobrunner::valid_id("0123456789abcdef"));
}

}  // namespace
