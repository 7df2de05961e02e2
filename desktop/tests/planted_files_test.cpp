// Another local user with write access to folders under the data root plants a FIFO where
// the desktop expects one of its small files: every such call answers at once with a
// refusal instead of waiting for a writer or reader that never comes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "json_io/json_io.h"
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

}  // namespace
