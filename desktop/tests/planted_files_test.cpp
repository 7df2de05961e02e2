// Another local user with write access to folders under the data root plants a FIFO where
// the desktop expects one of its small files: every such call answers at once with a
// refusal instead of waiting for a writer or reader that never comes. Or they plant a link
// to a folder of theirs at any point of a path under the root: nothing is read from there
// and nothing is written there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "awake/awake.h"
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
#include "tcc/tcc.h"
#include "tray/status.h"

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
                                    root / "ipc/kavro/a.exit.json", root.path()};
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
    for (auto d : {"tmp", "config", "mid", "ipc/requests", "ipc/jobs", "ipc/issue-attachments", "ipc/kavro", "logs/kavro"})
      std::filesystem::create_directories(base / d);
    std::filesystem::create_directories(base / "ipc/results" / kJob);
    testsupport::write_file(base / "config/config.json", "{\"who\":\"" + mark + "\"}");
    testsupport::write_file(base / "mid/hostname", "{\"who\":\"" + mark + "\"}");
    testsupport::write_file(base / "ipc/request_nonce", mark);
    testsupport::write_file(base / "ipc/jobs" / (std::string(kJob) + ".json"), "{}");
    // Only the planter's status document asks to keep the screens awake.
    testsupport::write_file(base / "tmp/service_status.json",
                            "{\"who\":\"" + mark + "\",\"keep_awake\":{\"wanted\":" + (mark == "OUTSIDE" ? "true" : "false") + "}}");
    // A marker with this process's id, as if written through the link before: not ours to remove.
    testsupport::write_file(base / "tmp/gui.pid", std::to_string(::getpid()));
    testsupport::write_file(base / "ipc/tcc.json", mark);
    testsupport::write_file(base / "ipc/keep_awake.json", mark);
    bind_socket(base / "ipc/kavro/s.sock");  // nobody listens: a launch stops at its connection
  }
  static void bind_socket(const std::filesystem::path& p) {
    sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
    ::chmod(p.c_str(), 0770);
  }
  jobrunner::Job launch_job() const {
    jobrunner::Job j;
    j.id = kJob;
    j.type = "launch";
    j.trusted = true;
    j.program = "vellmar-kavro";
    j.args = {"run"};
    j.socket = (data() / "ipc/kavro/s.sock").native();
    j.stderr_path = (data() / "logs/kavro/kavro.err").native();
    j.exit_file = (data() / "ipc/kavro/a.exit.json").native();
    return j;
  }
  // What a call logged, one line each.
  template <typename F>
  static std::string logged(F&& call) {
    testsupport::LogRecorder log;
    call();
    std::string lines;
    for (const auto& l : log.lines()) lines += l + "\n";
    return lines;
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
  auto text = [](const commands::Answer& a) { return a ? json::write(*a) : a.error().message; };
  auto path_or_error = [](const common::Result<std::filesystem::path, int>& r) {
    return r ? r->native() : sys::error_text(r.error());
  };
  const std::string refused = "Too many levels of symbolic links";
  struct Case {
    std::vector<std::string> links;  // each planted alone, on a fresh tree
    std::function<std::string()> call;
    std::string says = {};  // a part of the answer, when it must be a refusal
  };
  const Case cases[] = {
      {{"tmp"}, [&] { return path_or_error(pid_file::write(data(), "tmp/tray.pid")); }, refused},
      {{"tmp", "tmp/gui.pid"}, [&] { return logged([&] { pid_file::remove(data(), "tmp/gui.pid"); }); },
       "could not read " + (data() / "tmp/gui.pid").native() + ": " + refused},
      {{"ipc"}, [&] { return path_or_error(tcc::write_report(data(), true, true)); }, refused},
      {{"ipc"}, [&] {
         struct NoPower : awake::Power {
           common::Result<std::uint32_t, std::uint32_t> create() override { return std::uint32_t{1}; }
           std::uint32_t declare() override { return 0; }
           void release(std::uint32_t) override {}
         } power;
         awake::Holder h(data(), power);
         return logged([&] { h.pass(std::chrono::steady_clock::now(), std::chrono::system_clock::now()); });
       }, "could not write the keep-awake report: " + (data() / "ipc/keep_awake.json").native() + ": " + refused},
      {{"tmp", "tmp/service_status.json"}, [&] {
         auto doc = tray::read_status_doc(data(), std::chrono::system_clock::now());
         return std::to_string(static_cast<int>(doc.kind)) + " " + json::write(doc.value);
       }},
      {{"tmp", "tmp/service_status.json"}, [&] {
         return awake::read_wish(data(), std::chrono::system_clock::now()) == awake::Wish::Yes ? std::string("OUTSIDE wants it")
                                                                                              : std::string("no wish");
       }},
      {{"logs", "logs/kavro", "ipc", "ipc/kavro"}, [&] {
         jobrunner::JobResult r;
         jobrunner::run(r, app, data(), data() / "ipc/results", launch_job(), true);
         return r.encode();
       }, "{\"error\":\"launch_refused\",\"message\":\""},
      {{"ipc", "ipc/kavro"}, [&] {
         auto w = jobrunner::write_exit(data(), data() / "ipc/kavro/a.exit.json", 42, 0);
         return w ? std::string("written") : sys::error_text(w.error());
       }, refused},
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
        EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
        EXPECT_EQ(planter_files(), before) << answer;
      }
    }
  }
}

TEST_F(PlantedLink, AWriterThatTriesAgainAndAgainTellsARefusalOnce) {
  struct NoScreen : tcc::ScreenAccess {
    bool request() override { return false; }
    bool preflight() override { return false; }
  } screen;
  struct NoPower : awake::Power {
    common::Result<std::uint32_t, std::uint32_t> create() override { return std::uint32_t{1}; }
    std::uint32_t declare() override { return 0; }
    void release(std::uint32_t) override {}
  } power;
  awake::Holder holder(data(), power);
  auto t = std::chrono::steady_clock::now();
  struct Case {
    const char* link;
    std::function<void()> attempt;
    std::string line;
  } cases[] = {
      {"ipc", [&] { tcc::report_once(data(), screen); }, "could not write the screen recording report: "},
      {"ipc", [&] { holder.pass(t += 61s, std::chrono::system_clock::now()); }, "could not write the keep-awake report: "},
      {"ipc/jobs", [&] {
         std::set<std::string> seen;
         jobrunner::sweep(app, data(), data() / "ipc/jobs", data() / "ipc/results", seen);
       }, "could not take jobs from " + (data() / "ipc/jobs").native() + ": Too many levels of symbolic links"},
  };
  sys::override_self_exe_for_tests(data() / "app/vellmar-desktop");  // no self-check beside it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::filesystem::remove_all(data());
    std::filesystem::remove_all(outside());
    fill(data(), "inside");
    fill(outside(), "OUTSIDE");
    testsupport::LogRecorder log;
    plant(c.link);
    for (int i = 0; i < 3; ++i) c.attempt();
    EXPECT_EQ(log.count(common::log::Level::Warn, c.line) + log.count(common::log::Level::Error, c.line), 1);
    // Mended, then planted again: news again.
    std::filesystem::remove(data() / c.link);
    std::filesystem::create_directories(data() / c.link);
    c.attempt();
    plant(c.link);
    c.attempt();
    EXPECT_EQ(log.count(common::log::Level::Warn, c.line) + log.count(common::log::Level::Error, c.line), 2);
  }
}

// The service may keep its status document elsewhere under the root and put a link in its
// usual place: that counts as the document, but only when it leads to a file under the root,
// through no other link, made by the file's own owner, the superuser or the root's owner.
// Every reader of it (the tray, keep-awake, the page's service panel) holds to that.
TEST_F(PlantedLink, ALinkInTheStatusDocumentsPlaceCountsOnlyInsideTheRoot) {
  const std::filesystem::path place = data() / "tmp/service_status.json";
  std::filesystem::create_directories(data() / "state");
  const std::string wanted = R"({"who":"inside","keep_awake":{"wanted":true}})";
  testsupport::write_file(data() / "tmp/real.json", wanted);
  testsupport::write_file(data() / "state/status.json", wanted);
  std::filesystem::create_directory_symlink(data() / "state", data() / "linked");
  std::filesystem::create_symlink("real.json", data() / "tmp/chain.json");
  constexpr uid_t kService = 4242;  // the account the service runs as
  auto owns = [](const std::filesystem::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, 0), 0) << p; };
  // No service manager here: the panel's answer is the document's facts alone.
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (root / "no-systemctl").native());
  using Kind = tray::StatusDoc::Kind;
  struct Case {
    std::string target;                 // of the link in the document's place
    Kind kind;
    std::string why = "";
    std::function<void()> also = [] {};  // more planting, as the superuser
    bool as_root = false;                // the planting needs the superuser
  } cases[] = {
      {"real.json", Kind::Value},
      {(data() / "tmp/real.json").native(), Kind::Value},
      {"../state/status.json", Kind::Value},
      {"chain.json", Kind::Value},
      {(outside() / "tmp/service_status.json").native(), Kind::Missing},
      {"../../planter/tmp/service_status.json", Kind::Missing},
      {(data() / "../planter/tmp/service_status.json").native(), Kind::Missing},
      {"../linked/status.json", Kind::Missing},
      {"../state/../tmp/real.json", Kind::Missing},
      {"gone.json", Kind::Missing},
      {"real.json", Kind::Value, "an installer's link to the service's file",
       [&] { owns(data() / "tmp/real.json", kService); }, true},
      {"real.json", Kind::Value, "the root's owner's link to a file of another account",
       [&] { owns(data(), kService), owns(place, kService), owns(data() / "tmp/real.json", testsupport::kNobody); }, true},
      {"real.json", Kind::Value, "a link to a file of its own maker",
       [&] { owns(place, testsupport::kNobody), owns(data() / "tmp/real.json", testsupport::kNobody); }, true},
      {"real.json", Kind::Missing, "another account's link to the superuser's file",
       [&] { owns(place, testsupport::kNobody); }, true},
      {"real.json", Kind::Missing, "another account's link to the service's file",
       [&] { owns(data(), kService), owns(place, testsupport::kNobody), owns(data() / "tmp/real.json", kService); }, true},
      {"chain.json", Kind::Missing, "an installer's link on to another account's link to the superuser's file",
       [&] { owns(data() / "tmp/chain.json", testsupport::kNobody); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.why);
    if (c.as_root && ::geteuid() != 0) continue;
    std::filesystem::remove(place);
    std::filesystem::create_symlink(c.target, place);
    if (::geteuid() == 0) {
      for (const auto& p : {data(), data() / "tmp/real.json", data() / "tmp/chain.json"}) owns(p, 0);
    }
    c.also();
    auto doc = tray::read_status_doc(data(), std::chrono::system_clock::now());
    EXPECT_EQ(static_cast<int>(doc.kind), static_cast<int>(c.kind)) << json::write(doc.value);
    if (c.kind == Kind::Value) {
      EXPECT_EQ(json::write(doc.value), wanted);
    }
    EXPECT_EQ(awake::read_wish(data(), std::chrono::system_clock::now()),
              c.kind == Kind::Value ? awake::Wish::Yes : awake::Wish::No);
    // The page's service panel sees the same document, or none.
    auto service = commands::service_status();
    ASSERT_TRUE(service) << service.error();
    const json::Value& file = *service->get("statusFile");
    EXPECT_EQ(json::write(*file.get("exists")) + " " + json::write(*file.get("stale")),
              c.kind == Kind::Value ? "true false" : "false true");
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
