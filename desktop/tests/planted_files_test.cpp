// Another local user with write access to folders under the data root plants a FIFO where
// the desktop expects one of its small files: every such call answers at once with a
// refusal instead of waiting for a writer or reader that never comes. Or they plant a link
// to a folder of theirs at any point of a path under the root: nothing is read from there
// and nothing is written there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "commands/job_control.h"
#include "fake_host.h"
#include "issue_attachments/issue_attachments.h"
#include "jobrunner/intake.h"
#include "json_io/json_io.h"
#include "shell/fs_scope.h"
#include "jobrunner/run.h"
#include "pid_file/pid_file.h"
#include "seam/seam.h"
#include "support.h"
#include "sys/tools.h"

namespace {

using namespace std::chrono_literals;
namespace json = common::json;

class PlantedFifo : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"tmp", "config", "ipc/requests", "ipc/kavro", "logs/kavro", "app"}) std::filesystem::create_directories(root / d);
    ::setenv("VELLMAR_DATA_ROOT", root.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELLMAR_DATA_ROOT"); }
  testsupport::TempDir root;
};

TEST_F(PlantedFifo, NeverHoldsTheCaller) {
  json_io::Timing fast;
  fast.lock_limit = 300ms;
  fast.retry_after_first = 20ms;
  fast.retry_after_second = 40ms;
  struct Case {
    const char* planted;
    std::function<std::string()> call;  // the answer or the log, as text
    std::string expected;               // a part of it
  } cases[] = {
      {"config/config.json",
       [&] {
         auto r = json_io::read_json(root / "config/config.json", fast);
         return r ? json::write(*r) : r.error().display();
       },
       (root / "config/config.json").native() + ": not a regular file"},
      {"tmp/json.lock",
       [&] {
         auto w = json_io::write_json(root / "config/doc.json", json::Value::object(), fast);
         return w ? json::write(w->to_json()) : w.error().display();
       },
       "{\"lock\":\"unavailable\","},
      {"tmp/gui.pid",
       [&] {
         testsupport::LogRecorder log;
         pid_file::remove(root.path(), "tmp/gui.pid");
         std::string lines;
         for (const auto& l : log.lines()) lines += l + "\n";
         return lines;
       },
       "could not read " + (root / "tmp/gui.pid").native() + ": not a regular file"},
      {"ipc/request_nonce",
       [&] {
         seam::Seam s;
         s.root = root.path();
         s.answer_within = 200ms;
         auto r = s.ask(seam::Verb::Restart, std::nullopt, nullptr);
         return r ? json::write(*r) : r.error();
       },
       "could not read " + (root / "ipc/request_nonce").native() + " (not a regular file)"},
      {"logs/kavro/kavro.err",
       [&] {
         jobrunner::Job job;
         job.type = "launch";
         job.program = "vellmar-kavro";
         jobrunner::Checked checked{root / "app/vellmar-kavro", root / "ipc/kavro/s.sock", root / "logs/kavro/kavro.err",
                                    root / "ipc/kavro/a.exit.json"};
         auto r = jobrunner::start(checked, job);
         return r ? std::to_string(*r) : r.error().encode();
       },
       "could not open " + (root / "logs/kavro/kavro.err").native() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    std::filesystem::path fifo = root / c.planted;
    std::filesystem::remove(fifo);  // an earlier call may have made the lock file
    testsupport::make_fifo(fifo);
    std::string answer;
    EXPECT_FALSE(testsupport::blocks([&] { answer = c.call(); }, {fifo})) << "the call waited on the FIFO";
    EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    std::filesystem::remove(fifo);
  }
}

// The data root and a tree of the planter's own beside it, with the same folders: a link
// at any point of a path under the root leads into the planter's tree.
class PlantedLink : public ::testing::Test {
 protected:
  static constexpr const char* kJob = "abcdef00000000000000000000000001";
  void SetUp() override {
    fill(data(), "inside");
    fill(outside(), "OUTSIDE");
    ::setenv("VELLMAR_DATA_ROOT", data().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELLMAR_DATA_ROOT");
    shell::fs_scope::use_kernel_walk(true);
  }
  std::filesystem::path data() const { return root / "data"; }
  std::filesystem::path outside() const { return root / "planter"; }
  void fill(const std::filesystem::path& base, const std::string& mark) {
    for (auto d : {"tmp", "config", "mid", "ipc/requests", "ipc/jobs", "ipc/issue-attachments"})
      std::filesystem::create_directories(base / d);
    std::filesystem::create_directories(base / "ipc/results" / kJob);
    testsupport::write_file(base / "config/config.json", "{\"who\":\"" + mark + "\"}");
    testsupport::write_file(base / "mid/hostname", "{\"who\":\"" + mark + "\"}");
    testsupport::write_file(base / "ipc/request_nonce", mark);
    testsupport::write_file(base / "ipc/jobs" / (std::string(kJob) + ".json"), "{}");
  }
  // Every file of the planter's tree with its content.
  std::map<std::string, std::string> planter_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside()))
      out[e.path().native()] = e.is_regular_file() ? testsupport::read_file(e.path()) : "(folder)";
    return out;
  }
  // Replaces the root's `prefix` by a link to the planter's.
  void plant(const std::string& prefix) {
    std::filesystem::remove_all(data() / prefix);
    std::filesystem::create_directory_symlink(outside() / prefix, data() / prefix);
  }
  testsupport::TempDir root;
  testsupport::FakeHost app;
};

TEST_F(PlantedLink, NothingIsReadFromOrWrittenToThePlantersTree) {
  json_io::Timing fast;
  fast.lock_limit = 300ms;
  fast.retry_after_first = 1ms;
  fast.retry_after_second = 1ms;
  auto text = [](const commands::Answer& a) { return a ? json::write(*a) : a.error(); };
  struct Case {
    std::vector<std::string> links;  // each planted alone, on a fresh tree
    std::function<std::string()> call;
  };
  const Case cases[] = {
      {{"mid", "mid/hostname"}, [&] { return text(commands::read_vellmar_json({"mid/hostname"})); }},
      {{"mid"}, [&] { return text(commands::write_vellmar_json({"mid/evil.json", json::Value::object().set("a", 1)})); }},
      {{"config", "config/config.json"}, [&] {
         auto r = json_io::read_json(data() / "config/config.json", fast);
         return r ? json::write(*r) : r.error().display();
       }},
      {{"tmp"}, [&] {
         auto w = json_io::write_json(data() / "config/doc.json", json::Value::object(), fast);
         return w ? json::write(w->to_json()) : w.error().display();
       }},
      {{"mid"}, [&] {
         auto p = sys::verified_path_under(data(), data() / "mid");
         return p ? p->native() : sys::error_text(p.error());
       }},
      {{"ipc", "ipc/requests", "ipc/request_nonce"}, [&] {
         seam::Seam s;
         s.root = data();
         s.answer_within = 100ms;
         auto r = s.ask(seam::Verb::Restart, std::nullopt, nullptr);
         return r ? json::write(*r) : r.error();
       }},
      {{"ipc", "ipc/jobs", "ipc/results", std::string("ipc/results/") + kJob}, [&] {
         std::set<std::string> seen;
         jobrunner::sweep(app, data(), data() / "ipc/jobs", data() / "ipc/results", seen);
         std::error_code ec;
         return std::filesystem::exists(data() / "ipc/results" / kJob / "result.json", ec) ? std::string("answered")
                                                                                           : std::string("not answered");
       }},
      {{"ipc", "ipc/issue-attachments"}, [&] {
         auto r = issue_attachments::stage_bytes(data() / "ipc/issue-attachments", "\x89PNG\r\n\x1a\nxxxx");
         return r ? r->id : r.error();
       }},
  };
  for (bool kernel : {true, false}) {
    shell::fs_scope::use_kernel_walk(kernel);
    for (const auto& c : cases) {
      for (const auto& link : c.links) {
        SCOPED_TRACE((kernel ? "kernel walk, link at " : "component walk, link at ") + link);
        std::filesystem::remove_all(data());
        std::filesystem::remove_all(outside());
        fill(data(), "inside");
        fill(outside(), "OUTSIDE");
        plant(link);
        auto before = planter_files();
        std::string answer = c.call();
        EXPECT_EQ(answer.find("OUTSIDE"), std::string::npos) << answer;
        EXPECT_EQ(planter_files(), before) << answer;
      }
    }
  }
}

TEST_F(PlantedLink, WithoutALinkEveryPathStillWorks) {
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel walk" : "component walk");
    shell::fs_scope::use_kernel_walk(kernel);
    auto read = commands::read_vellmar_json({"mid/hostname"});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(json::write(*read), R"({"who":"inside"})");
    ASSERT_TRUE(commands::write_vellmar_json({"mid/new.json", json::Value::object().set("a", 1)}));
    EXPECT_EQ(testsupport::read_file(data() / "mid/new.json"), "{\r\n    \"a\": 1\r\n}");
    auto verified = sys::verified_path_under(data(), data() / "mid");
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, std::filesystem::canonical(data() / "mid"));
    std::set<std::string> seen;
    jobrunner::sweep(app, data(), data() / "ipc/jobs", data() / "ipc/results", seen);
    EXPECT_NE(testsupport::read_file(data() / "ipc/results" / kJob / "result.json").find("malformed_job"),
              std::string::npos);
    auto staged = issue_attachments::stage_bytes(data() / "ipc/issue-attachments", "\x89PNG\r\n\x1a\nxxxx");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(data() / "ipc/issue-attachments" / staged->id));
    std::filesystem::remove(data() / "mid/new.json");
    std::filesystem::remove_all(data() / "ipc/results" / kJob);
  }
}

}  // namespace
