#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "commands/job_control.h"
#include "commands/table.h"
#include "json_io/json_io.h"
#include "pid_file/pid_file.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
namespace json = common::json;
using testsupport::read_file;
using testsupport::write_file;

json_io::Timing fast() {
  json_io::Timing t;
  t.lock_limit = 300ms;
  t.retry_after_first = 20ms;
  t.retry_after_second = 40ms;
  return t;
}

// Every open of the calling thread (and of threads it starts) fails with `err` from here on,
// as where a security module refuses it; the process's other threads are untouched.
bool refuse_opens_here(int err) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  std::vector<std::uint32_t> opens = {SYS_openat, SYS_openat2};
#ifdef SYS_open
  opens.push_back(SYS_open);
#endif
  for (std::uint32_t nr : opens) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

class JsonIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::create_directories(root / "config");
    ::setenv("VELLMAR_DATA_ROOT", root.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELLMAR_DATA_ROOT"); }
  testsupport::TempDir root;
};

TEST_F(JsonIo, ReadsMissingAndBlankDocumentsAsEmptyObjectsAndAnyValueAsIs) {
  auto missing = json_io::read_json(root / "config/none.json", fast());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(json::write(*missing), "{}");
  EXPECT_FALSE(std::filesystem::exists(root / "config/none.json"));

  write_file(root / "config/blank.json", "  \r\n\n ");
  EXPECT_EQ(json::write(*json_io::read_json(root / "config/blank.json", fast())), "{}");
  write_file(root / "config/list.json", "[1,\"x\"]");
  EXPECT_EQ(json::write(*json_io::read_json(root / "config/list.json", fast())), "[1,\"x\"]");
  write_file(root / "config/n.json", " 42 ");
  EXPECT_EQ(json::write(*json_io::read_json(root / "config/n.json", fast())), "42");
}

TEST_F(JsonIo, RetriesInvalidJsonThreeTimesThenReportsIt) {
  write_file(root / "config/two.json", "{}\n{}");
  auto start = std::chrono::steady_clock::now();
  auto r = json_io::read_json(root / "config/two.json", fast());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  std::string text = r.error().display();
  EXPECT_EQ(text.rfind((root / "config/two.json").native() + " contains invalid JSON: ", 0), 0u) << text;
  EXPECT_NE(text.find("at line 2 column"), std::string::npos) << text;
  EXPECT_GE(took, 60ms);  // both sleeps between the three attempts

  write_file(root / "config/dup.json", "{\"a\":1,\n\"a\":2}");
  auto dup = json_io::read_json(root / "config/dup.json", fast());
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), (root / "config/dup.json").native() + " contains invalid JSON: repeated member \"a\" at line 2 column 3");

  write_file(root / "config/bad.json", "\xff\xfe");
  auto io = json_io::read_json(root / "config/bad.json", fast());
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().kind, json_io::JsonIoError::Kind::Io);
}

TEST_F(JsonIo, WritesIndentedCrLfTextAndKeepsMemberOrder) {
  json::Value v = json::Value::object().set("a", 1).set("b", json::Value::array());
  auto w = json_io::write_json(root / "config/doc.json", v, fast());
  ASSERT_TRUE(w.ok()) << w.error().display();
  std::string expected = "{\r\n    \"a\": 1,\r\n    \"b\": []\r\n}";
  EXPECT_EQ(read_file(root / "config/doc.json"), expected);
  EXPECT_EQ(w->bytes, 30u);
  EXPECT_EQ(w->attempts, 1u);
  EXPECT_EQ(json::write(w->to_json()).substr(0, 30), "{\"lock\":\"acquired\",\"waitedMs\":");

  json::Value nested = json::Value::object()
                           .set("zeta", json::Value::object().set("ß", "é\u0001"))
                           .set("alpha", json::Value(json::Array{true, nullptr, 2.5}));
  ASSERT_TRUE(json_io::write_json(root / "config/doc.json", nested, fast()).ok());
  EXPECT_EQ(read_file(root / "config/doc.json"),
            "{\r\n    \"zeta\": {\r\n        \"ß\": \"é\\u0001\"\r\n    },\r\n    \"alpha\": [\r\n        true,\r\n"
            "        null,\r\n        2.5\r\n    ]\r\n}");
  EXPECT_EQ(*json_io::read_json(root / "config/doc.json", fast()), nested);
  for (const auto& e : std::filesystem::directory_iterator(root / "config"))
    EXPECT_EQ(e.path().extension(), ".json") << "left behind: " << e.path();
}

TEST_F(JsonIo, NumbersTheWriterLeftAsTheyWereKeepTheirText) {
  write_file(root / "config/doc.json",
             "{\"a\": 1.0, \"big\": 100000000000000000000, \"c\": 2, \"list\": [1.50, 7], \"n\": {\"x\": 1e2}}");
  // What a page sends back after reading it: its numbers went through floating point.
  auto page = json::parse(R"({"a":1,"big":100000000000000000000,"c":3,"list":[1.5,8],"n":{"x":100},"new":1.0})");
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(json_io::write_json(root / "config/doc.json", *page, fast()).ok());
  EXPECT_EQ(read_file(root / "config/doc.json"),
            "{\r\n    \"a\": 1.0,\r\n    \"big\": 100000000000000000000,\r\n    \"c\": 3,\r\n    \"list\": [\r\n"
            "        1.50,\r\n        8\r\n    ],\r\n    \"n\": {\r\n        \"x\": 1e2\r\n    },\r\n    \"new\": 1.0\r\n}");
  // Rewriting what was read changes nothing.
  std::string before = read_file(root / "config/doc.json");
  auto read = json_io::read_json(root / "config/doc.json", fast());
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(json_io::write_json(root / "config/doc.json", *read, fast()).ok());
  EXPECT_EQ(read_file(root / "config/doc.json"), before);
}

// A conditional write lands only on the document it was made from: numbers by value and
// members in any order (the page's copy keeps neither literal nor order); a missing document
// holds an empty object; a blank one is being written by someone; anything else is Changed.
// Refused, the document is left as it was.
TEST_F(JsonIo, AConditionalWriteLandsOnlyOnWhatItWasMadeFrom) {
  const auto path = root / "config/doc.json";
  const json::Value next = json::Value::object().set("written", true);
  const std::string changed = path.native() + " changed meanwhile (another program wrote it while this change was made); nothing was written";
  const std::string blank = path.native() + " is blank, as while another program writes it; nothing was written — if it stays blank, remove it and try again";
  struct Case {
    const char* holds;  // the document's text, or null for no document
    const char* made_from;
    std::string refused;  // empty: it lands
  } cases[] = {
      {R"({"b": [1.0, "x"], "a": {"n": 1e2}})", R"({"a":{"n":100},"b":[1,"x"]})", ""},
      {R"({"b": [1.0, "x"], "a": {"n": 1e2}})", R"({"a":{"n":100},"b":[1,"y"]})", changed},
      {R"({"p": [1, 2]})", R"({"p":[2,1]})", changed},
      {R"({"p": [1, 2]})", R"({"p":[1,2],"q":null})", changed},
      {R"({"p": [{"id": "o1"}]})", "{}", changed},
      {"{\"p\": [", R"({"p":[]})", changed},
      {nullptr, "{}", ""},
      {nullptr, R"({"p":[]})", changed},
      {" \r\n", "{}", blank},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.holds ? c.holds : "no document") + " / " + c.made_from);
    std::filesystem::remove(path);
    if (c.holds) write_file(path, c.holds);
    const json::Value from = *json::parse(c.made_from);
    auto w = json_io::write_json(path, next, fast(), &from);
    if (c.refused.empty()) {
      ASSERT_TRUE(w.ok()) << w.error().display();
      EXPECT_EQ(read_file(path), "{\r\n    \"written\": true\r\n}");
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().display(), c.refused);
      EXPECT_EQ(std::filesystem::exists(path) ? read_file(path) : "", c.holds ? c.holds : "");
    }
  }
}

// A refused clean-up leaves a temporary file of this process beside the document: the next
// write that can removes it. Another writer's, and another document's, are not this write's.
TEST_F(JsonIo, TemporaryFilesLeftBehindAreRemovedByTheNextWrite) {
  const std::string pid = std::to_string(::getpid());
  const std::string ours[] = {"doc.json." + pid + ".3.tmp", "doc.json." + pid + ".4.1.tmp"};
  const std::string others[] = {"doc.json.1.3.tmp", "other.json." + pid + ".3.tmp", "doc.json." + pid + ".x.tmp"};
  for (const auto& name : ours) write_file(root / "config" / name, "{\"half");
  for (const auto& name : others) write_file(root / "config" / name, "{}");
  ASSERT_TRUE(json_io::write_json(root / "config/doc.json", json::Value::object(), fast()).ok());
  for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(root / "config" / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(root / "config" / name)) << name;
}

// The page's change of a document, as its update chain makes it: read, change, write onto
// what was read; a write refused as changed meanwhile is made again to a fresh read, a few
// times. Answers the refusal's text, or nothing when the change landed.
std::optional<std::string> page_change(const std::string& doc, const std::function<void(json::Value&)>& change) {
  std::string last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto read = commands::read_vellmar_json({doc});
    if (!read) return read.error();
    json::Value next = *read;
    change(next);
    auto w = commands::write_vellmar_json({doc, next, *read});
    if (w) return std::nullopt;
    last = w.error();
    if (last.find("nothing was written") == std::string::npos) return last;
  }
  return last;
}

// Another program rewrites config.json in place without the lock (truncate, then write what it
// held), or moves config/ aside and back, while the page adds processes: what was there is
// never lost, and every add either lands on the fresh copy or is refused in words.
TEST_F(JsonIo, ChangesWhileAnotherProgramDisturbsTheDocumentLoseNothing) {
  const auto path = root / "config/config.json";
  const std::string originals = R"({"firebase":{"enabled":true},"processes":[{"id":"o1"},{"id":"o2"},{"id":"o3"}]})";
  struct Disturber {
    const char* name;
    std::function<void()> once;
  } disturbers[] = {
      {"rewrites in place", [&] {
         int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
         if (fd < 0) return;
         std::string held;
         char buf[4096];
         for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) held.append(buf, static_cast<std::size_t>(n));
         if (::ftruncate(fd, 0) == 0) {
           std::this_thread::sleep_for(1ms);  // the blank moment, long enough to be met
           [[maybe_unused]] auto w = ::pwrite(fd, held.data(), held.size(), 0);
         }
         ::close(fd);
         std::this_thread::sleep_for(2ms);
       }},
      {"moves config/ aside and back", [&] {
         std::error_code ec;
         std::filesystem::rename(root / "config", root / "config.away", ec);
         std::this_thread::sleep_for(2ms);
         std::filesystem::rename(root / "config.away", root / "config", ec);
         std::this_thread::sleep_for(2ms);
       }},
  };
  for (const auto& d : disturbers) {
    SCOPED_TRACE(d.name);
    write_file(path, originals);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread other([&] {
      while (!stop) {
        d.once();
        ++rounds;
      }
    });
    std::vector<std::string> landed;
    std::vector<std::string> refusals;
    for (int i = 0; i < 1000 && (i < 60 || rounds < 100); ++i) {
      const std::string id = "add" + std::to_string(i);
      auto refused = page_change("config/config.json", [&](json::Value& doc) {
        if (!doc.is_object()) doc = json::Value::object();
        if (!doc.get("processes")) doc.set("processes", json::Value::array());
        for (auto& [key, list] : doc.as_object())
          if (key == "processes" && list.is_array()) list.push(json::Value::object().set("id", id));
      });
      if (refused) refusals.push_back(*refused);
      else landed.push_back(id);
    }
    stop = true;
    other.join();
    std::string text = read_file(path);
    for (const char* id : {"\"o1\"", "\"o2\"", "\"o3\""}) EXPECT_NE(text.find(id), std::string::npos) << id << " lost: " << text;
    EXPECT_NE(text.find("\"firebase\""), std::string::npos) << text;
    for (const auto& id : landed) EXPECT_NE(text.find("\"" + id + "\""), std::string::npos) << id << " lost: " << text;
    EXPECT_FALSE(landed.empty());
    for (const auto& r : refusals) {
      EXPECT_EQ(r.find("os error"), std::string::npos) << r;
      EXPECT_TRUE(r.find("nothing was written") != std::string::npos || r.find("was left as it was") != std::string::npos) << r;
    }
  }
}

// The command surface without a running application: the document commands need none of it.
class NoApp : public commands::Context {
 public:
  struct NoScreen : tcc::ScreenAccess {
    bool request() override { return false; }
    bool preflight() override { return false; }
  } no_screen;
  std::vector<std::string> args;
  std::shared_ptr<host::Host> host() override { return nullptr; }
  agent_cli::Runs* runs() override { return nullptr; }
  window_state::LayoutState* layout() override { return nullptr; }
  std::string resolved_appearance() override { return "dark"; }
  bool apply_theme(window_state::ThemeChoice) override { return false; }
  void refresh_tray() override {}
  const std::vector<std::string>& launch_args() override { return args; }
  tcc::ScreenAccess& screen() override { return no_screen; }
};

// The page sends what its change was made from as it read it: a document that held null was
// read as null, and a write made from that lands only while the document still holds null.
// Only a write that carries nothing is unconditional.
TEST_F(JsonIo, AChangeMadeFromNullIsComparedLikeAnyOtherValue) {
  const auto path = root / "config/config.json";
  const std::string three = R"({"processes":[{"id":"s1"},{"id":"s2"},{"id":"s3"}]})";
  const std::string written = "{\r\n    \"processes\": [\r\n        {\r\n            \"id\": \"page\"\r\n        }\r\n    ]\r\n}";
  const std::string changed = path.native() + " changed meanwhile (another program wrote it while this change was made); nothing was written";
  struct Case {
    const char* what;
    const char* holds;  // when the write comes; null: no document
    bool carries;       // the call carries `madeFrom: null`
    std::string said;   // empty: written
  } cases[] = {
      {"still null", "null", true, ""},
      {"three processes written meanwhile", three.c_str(), true, changed},
      {"removed meanwhile", nullptr, true, changed},
      {"written meanwhile, the change carrying nothing", three.c_str(), false, ""},
  };
  NoApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    if (c.holds) write_file(path, c.holds);
    json::Value args = json::Value::object()
                           .set("path", "config/config.json")
                           .set("json", *json::parse(R"({"processes":[{"id":"page"}]})"));
    if (c.carries) args.set("madeFrom", json::Value());
    auto r = commands::call(app, "write_vellmar_json", args);
    EXPECT_EQ(r ? "written" : r.error().message, c.said.empty() ? "written" : c.said);
    const std::string now = std::filesystem::exists(path) ? read_file(path) : "(no document)";
    EXPECT_EQ(now, c.said.empty() ? written : c.holds ? c.holds : "(no document)");
  }
}

// Kill and restart mark the process in tmp/app_states.json by replacing it: offered only where
// that replacement can land. A folder that takes new files may still refuse the rename over the
// document (a sticky folder, as /tmp is, over another account's file; a file marked immutable;
// a folder where the file belongs): said in words before anything is tried, and a write that
// meets it says the same. Asked on a thread without the superuser's ways past modes and owners.
TEST_F(JsonIo, WhatStopsTheDocumentBeingReplacedIsSaidBeforeAWrite) {
  VELLMAR_SKIP_UNLESS_ROOT();
  const auto tmp = root / "tmp";
  const auto doc = tmp / "app_states.json";
  const std::string held = R"({"41":{"id":"v","status":"RUNNING"}})";
  auto as_user = [&](const std::function<std::string()>& body) {
    std::string got;
    std::thread([&] {
      if (!testsupport::give_up_folder_override() || !testsupport::give_up_owner_override())
        return void(got = "the superuser's ways kept");
      got = body();
    }).join();
    return got;
  };
  auto problem = [&] {
    return as_user([] {
      auto r = commands::document_write_problem({"tmp/app_states.json"});
      return r ? json::write(*r) : "error: " + r.error().message;
    });
  };
  auto immutable = [&](bool on) {
    int fd = ::open(doc.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                ::ioctl(fd, FS_IOC_SETFLAGS, (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, &flags)) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  const std::string sticky = "app_states.json belongs to the account nobody, and the folder " + tmp.native() +
                             " that holds it lets only a file's owner replace the file (it is sticky, as /tmp is)";
  struct Case {
    const char* what;
    std::function<bool()> make;  // false: not made here
    std::string said;            // "null" where the write can land
  } cases[] = {
      {"a sticky folder, the document another account's", [&] {
         return ::chown(tmp.c_str(), testsupport::kNobody, testsupport::kNobody) == 0 && ::chmod(tmp.c_str(), 01777) == 0 &&
                ::chown(doc.c_str(), testsupport::kNobody, testsupport::kNobody) == 0;
       }, json::write(json::Value(sticky))},
      {"a sticky folder of another account, the document this user's", [&] {
         return ::chown(tmp.c_str(), testsupport::kNobody, testsupport::kNobody) == 0 && ::chmod(tmp.c_str(), 01777) == 0;
       }, "null"},
      {"a sticky folder of this user, the document another account's", [&] {
         return ::chmod(tmp.c_str(), 01777) == 0 && ::chown(doc.c_str(), testsupport::kNobody, testsupport::kNobody) == 0;
       }, "null"},
      {"a folder another account's and open to all, not sticky", [&] {
         return ::chown(tmp.c_str(), testsupport::kNobody, testsupport::kNobody) == 0 && ::chmod(tmp.c_str(), 0777) == 0 &&
                ::chown(doc.c_str(), testsupport::kNobody, testsupport::kNobody) == 0;
       }, "null"},
      {"the document marked immutable", [&] { return immutable(true); },
       json::write(json::Value("app_states.json is marked immutable, so it may not be replaced"))},
      {"a folder in the document's place", [&] {
         std::filesystem::remove(doc);
         return std::filesystem::create_directory(doc);
       }, json::write(json::Value("app_states.json is a folder, where a file belongs"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(doc);
    write_file(doc, held);
    ASSERT_EQ(::chown(tmp.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
    if (!c.make()) {
      std::cout << "(" << c.what << ": not made here)\n";
      continue;
    }
    EXPECT_EQ(problem(), c.said);
    // The write meets what was said, and says the same; where nothing was said, it lands.
    std::string wrote = as_user([] {
      auto w = commands::write_vellmar_json({"tmp/app_states.json", *json::parse(R"({"41":{"id":"v","status":"KILLED"}})")});
      return w ? std::string("written") : w.error();
    });
    if (c.said == "null") {
      EXPECT_EQ(wrote, "written");
    } else {
      const std::string why = json::parse(c.said)->as_string();
      EXPECT_EQ(wrote.rfind("vellmar cannot save " + doc.native() + ": " + why + " — ", 0), 0u) << wrote;
    }
    immutable(false);
  }
  ::chown(tmp.c_str(), 0, 0);
  ::chmod(tmp.c_str(), 0755);
}

// Runs `body` in a child process with a user namespace of its own, whose maps know only the
// user ids `uids` and group ids `gids` (each as itself), written from outside as a container's
// runtime writes them: a rootless container or sandbox that maps only some ids, and where this
// account is the namespace's superuser. The text the body answered, or the line saying why no
// such namespace could be had (it starts "no user namespace").
std::string in_namespace_knowing(const std::vector<unsigned>& uids, const std::vector<unsigned>& gids,
                                 const std::function<std::string()>& body) {
  int ready[2], go[2], out[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    return "no user namespace: no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    ::close(out[0]);
    const char said = ::unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &said, 1);
    char maps = 'n';
    if (said != 'y' || ::read(go[0], &maps, 1) != 1 || maps != 'y') ::_exit(0);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(out[1]);
  std::string why;
  char said = 'n';
  if (child < 0 || ::read(ready[0], &said, 1) != 1 || said != 'y') {
    why = "no user namespace: unshare(CLONE_NEWUSER) was refused";
  } else {
    auto map = [](const std::vector<unsigned>& ids) {
      std::string text;
      for (unsigned id : ids) text += std::to_string(id) + " " + std::to_string(id) + " 1\n";
      return text;
    };
    const std::string proc = "/proc/" + std::to_string(child) + "/";
    std::ofstream(proc + "uid_map") << map(uids);
    std::ofstream(proc + "gid_map") << map(gids);
    std::ifstream uid_check(proc + "uid_map"), gid_check(proc + "gid_map");
    std::string first;
    if (!std::getline(uid_check, first) || !std::getline(gid_check, first))
      why = "no user namespace: its maps could not be written";
  }
  const char maps = why.empty() ? 'y' : 'n';
  (void)!::write(go[1], &maps, 1);
  ::close(go[1]);
  ::close(ready[0]);
  auto [text, status] = testsupport::read_and_reap(out[0], child);
  if (!why.empty()) return why;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return text + "(the child ended badly)";
  return text;
}

// The names in a folder.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().native());
  return names;
}

// In a user namespace that knows only some ids (a rootless container mapping only the user's
// own), a file whose account or group it does not know shows as the overflow id, and the
// namespace's superuser may not act as its owner. The system refuses a rename over such a
// file only where that matters: in a sticky folder where this account owns neither the file
// nor the folder. Everywhere else the states document's mark lands, so kill and restart are
// offered; where it does not, the words name what the namespace does not know (the account,
// or only the group). What the program says is checked against what the system does: an
// exchange of a file of this account's with the document, made and undone in the namespace.
TEST_F(JsonIo, AUserNamespaceThatKnowsOnlySomeIdsWithholdsTheMarkOnlyWhereTheSystemRefusesIt) {
  VELLMAR_SKIP_UNLESS_ROOT();
  const auto tmp = root / "tmp";
  const auto doc = tmp / "app_states.json";
  const std::string held = R"({"41":{"id":"v","status":"RUNNING"}})";
  // The namespace knows this account (0) and one other (4242, its group too); not 4243.
  constexpr unsigned kKnown = 4242, kUnknown = 4243;
  const std::string only_owners =
      "the folder " + tmp.native() + " that holds it lets only a file's owner replace the file (it is sticky, as /tmp is)";
  const std::string account = "app_states.json belongs to an account that this program's user namespace does not know, and " +
                              only_owners;
  const std::string group = "app_states.json belongs to a group that this program's user namespace does not know, and " +
                            only_owners + "; a superuser acts as the owner only of a file whose account and group it knows";
  struct Case {
    const char* what;
    unsigned folder_uid;
    mode_t folder_mode;
    unsigned doc_uid, doc_gid;
    std::string said;  // empty: nothing stops the mark
  } cases[] = {
      {"a sticky folder of an unknown account, the document an unknown account's", kUnknown, 01777, kUnknown, kUnknown, account},
      {"a sticky folder of an unknown account, the document a known account's in an unknown group", kUnknown, 01777, kKnown,
       kUnknown, group},
      {"a sticky folder of an unknown account, the document a known account's in a known group", kUnknown, 01777, kKnown,
       kKnown, ""},
      {"a sticky folder of an unknown account, the document this account's in an unknown group", kUnknown, 01777, 0, kUnknown,
       ""},
      {"a sticky folder of this account's, the document an unknown account's", 0, 01777, kUnknown, kUnknown, ""},
      {"a folder of an unknown account open to all, not sticky, the document an unknown account's", kUnknown, 0777, kUnknown,
       kUnknown, ""},
      {"this account's folder, not sticky, the document an unknown account's", 0, 0755, kUnknown, kUnknown, ""},
      {"this account's folder, not sticky, the document this account's in an unknown group", 0, 0755, 0, kUnknown, ""},
  };
  // The lock file is there before the folder is handed over.
  ASSERT_TRUE(json_io::read_json(doc, fast()).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(doc);
    write_file(doc, held);
    ASSERT_EQ(::chown(doc.c_str(), c.doc_uid, c.doc_gid), 0);
    ASSERT_EQ(::chown(tmp.c_str(), c.folder_uid, c.folder_uid), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), c.folder_mode), 0);
    const auto before = names_in(tmp);
    const std::string answer = in_namespace_knowing({0, kKnown}, {0, kKnown}, [&] {
      auto problem = commands::document_write_problem({"tmp/app_states.json"});
      std::string said = problem ? (problem->is_string() ? problem->as_string() : json::write(*problem)) : "error: " + problem.error().message;
      // What the system does: a file of this account's exchanged with the document, and back.
      const auto probe = tmp / "probe";
      std::string system = "no probe";
      int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        if (::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, doc.c_str(), RENAME_EXCHANGE) == 0) {
          system = ::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, doc.c_str(), RENAME_EXCHANGE) == 0 ? "lands" : "not undone";
        } else {
          system = errno == EPERM ? "refused" : std::string("fails: ") + std::strerror(errno);
        }
        ::unlink(probe.c_str());
      }
      auto w = commands::write_vellmar_json({"tmp/app_states.json", *json::parse(R"({"41":{"id":"v","status":"KILLED"}})")});
      return said + "\n" + system + "\n" + (w ? std::string("written") : w.error());
    });
    if (answer.starts_with("no user namespace")) GTEST_SKIP() << answer;
    const auto lines = [&] {
      std::vector<std::string> v;
      std::size_t at = 0;
      for (std::size_t end; (end = answer.find('\n', at)) != std::string::npos; at = end + 1) v.push_back(answer.substr(at, end - at));
      v.push_back(answer.substr(at));
      return v;
    }();
    ASSERT_EQ(lines.size(), 3u) << answer;
    EXPECT_EQ(lines[0], c.said.empty() ? "null" : c.said);
    EXPECT_EQ(lines[1], c.said.empty() ? "lands" : "refused");
    if (c.said.empty()) {
      EXPECT_EQ(lines[2], "written");
      EXPECT_EQ(read_file(doc), "{\r\n    \"41\": {\r\n        \"id\": \"v\",\r\n        \"status\": \"KILLED\"\r\n    }\r\n}");
    } else {
      EXPECT_EQ(lines[2].rfind("vellmar cannot save " + doc.native() + ": " + c.said + " — ", 0), 0u) << lines[2];
      EXPECT_EQ(read_file(doc), held);
    }
    EXPECT_EQ(names_in(tmp), before);
  }
  ::chown(tmp.c_str(), 0, 0);
  ::chmod(tmp.c_str(), 0755);
}

// Marks a folder or file append-only (`on`) or takes the mark off; false where the file system
// or this process may not.
bool mark_append_only(const std::filesystem::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// With tmp/ marked append-only, nothing in it may be renamed or removed: a save of a document
// there, or a marker's, would leave its temporary file behind for good, once per try. Known
// beforehand, the refusal is said and no temporary file is made; the folder holds the same
// names before and after, however often it is tried.
TEST_F(JsonIo, AnAppendOnlyFolderGetsNoTemporaryFileFromAWriteItWouldRefuse) {
  const auto tmp = root / "tmp";
  const auto doc = tmp / "app_states.json";
  const std::string held = R"({"41":{"id":"v","status":"RUNNING"}})";
  write_file(doc, held);
  ASSERT_TRUE(pid_file::write(root.path(), "tmp/tray.pid").ok());
  ASSERT_TRUE(json_io::read_json(doc, fast()).ok());  // the lock file is made before the mark
  if (!mark_append_only(tmp, true)) GTEST_SKIP() << "this file system or process cannot mark a folder append-only";
  struct Unmark {
    std::filesystem::path p;
    ~Unmark() { mark_append_only(p, false); }
  } unmark{tmp};
  const std::string folder = "the folder " + tmp.native() + " is marked append-only, so no file in it may be replaced";
  const std::string refused = "vellmar cannot save " + doc.native() + ": " + folder +
                              " — have the mark taken off (the superuser can do it with chattr), then try again; "
                              "app_states.json was left as it was.";
  const std::string killed = R"({"41":{"id":"v","status":"KILLED"}})";
  pid_file::Markers markers;
  struct Case {
    const char* what;
    std::function<std::string()> write;
    std::string said;
  } cases[] = {
      {"the page's check before a kill", [] {
         auto r = commands::document_write_problem({"tmp/app_states.json"});
         return r ? json::write(*r) : r.error();
       }, json::write(json::Value(folder))},
      {"a save of the states document", [&] {
         auto w = commands::write_vellmar_json({"tmp/app_states.json", *json::parse(killed)});
         return w ? std::string("written") : w.error();
       }, refused},
      {"a change made from what the page read", [&] {
         auto w = commands::write_vellmar_json({"tmp/app_states.json", *json::parse(killed), *json::parse(held)});
         return w ? std::string("written") : w.error();
       }, refused},
      {"a document not there yet", [&] {
         auto w = json_io::write_json(tmp / "new.json", json::Value::object(), fast());
         return w ? std::string("written") : w.error().display();
       }, (tmp / "new.json").native() + ": " + folder},
      {"the window's marker", [&] {
         auto w = pid_file::write(root.path(), "tmp/gui.pid");
         return w ? std::string("written") : sys::error_text(w.error());
       }, sys::error_text(EPERM)},
      {"the tray's marker, written again at a start", [&] {
         auto w = markers.write(root.path(), "tmp/tray.pid");
         return w ? std::string("written") : sys::error_text(w.error());
       }, sys::error_text(EPERM)},
  };
  const auto before = names_in(tmp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.write(), c.said);
    const auto after = names_in(tmp);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(read_file(doc), held);
  EXPECT_EQ(read_file(tmp / "tray.pid"), std::to_string(::getpid()));
}

// Marks a folder or file immutable (`on`) or takes the mark off; false where the file system
// or this process may not.
bool mark_immutable(const std::filesystem::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A folder marked immutable takes no new file, and so no document in it may be replaced: the
// page's check says so before an edit or a kill is offered, every write says the same at once
// (no temporary file, no second try: the counter of temporary names does not move), and the
// folder holds the same names however often it is tried. For config/ and for tmp/, where the
// program's markers are refused too.
TEST_F(JsonIo, AnImmutableFolderIsSaidBeforeAnyWriteAndNoneIsTried) {
  const std::string held = R"({"41":{"id":"v","status":"RUNNING"}})";
  const std::string changed = R"({"41":{"id":"v","status":"KILLED"}})";
  for (const char* folder_name : {"config", "tmp"}) {
    SCOPED_TRACE(folder_name);
    const auto folder = root / folder_name;
    const std::string doc_rel = std::string(folder_name) + (folder_name == std::string("tmp") ? "/app_states.json" : "/config.json");
    const auto doc = root / doc_rel;
    const std::string doc_name = doc.filename().native();
    write_file(doc, held);
    ASSERT_TRUE(pid_file::write(root.path(), "tmp/tray.pid").ok());
    ASSERT_TRUE(json_io::read_json(doc, fast()).ok());  // the lock file is made before the mark
    if (!mark_immutable(folder, true)) GTEST_SKIP() << "this file system or process cannot mark a folder immutable";
    struct Unmark {
      std::filesystem::path p;
      ~Unmark() { mark_immutable(p, false); }
    } unmark{folder};
    const std::string why = "the folder " + folder.native() + " is marked immutable, so no file in it may be replaced";
    const std::string refused = "vellmar cannot save " + doc.native() + ": " + why +
                                " — have the mark taken off (the superuser can do it with chattr), then try again; " +
                                doc_name + " was left as it was.";
    struct Case {
      const char* what;
      std::function<std::string()> write;
      std::string said;
    } cases[] = {
        {"the page's check before an edit or a kill", [&] {
           auto r = commands::document_write_problem({doc_rel});
           return r ? json::write(*r) : r.error().message;
         }, json::write(json::Value(why))},
        {"a save", [&] {
           auto w = commands::write_vellmar_json({doc_rel, *json::parse(changed)});
           return w ? std::string("written") : w.error().message;
         }, refused},
        {"a change made from what the page read", [&] {
           auto w = commands::write_vellmar_json({doc_rel, *json::parse(changed), *json::parse(held)});
           return w ? std::string("written") : w.error().message + (w.error().kind.empty() ? "" : " [" + w.error().kind + "]");
         }, refused},
        {"a document not there yet", [&] {
           auto w = json_io::write_json(folder / "new.json", json::Value::object(), fast());
           return w ? std::string("written") : w.error().display();
         }, (folder / "new.json").native() + ": " + why},
        {"the window's marker", [&] {
           auto w = pid_file::write(root.path(), "tmp/gui.pid");
           return w ? std::string("written") : sys::error_text(w.error());
         }, folder_name == std::string("tmp") ? sys::error_text(EPERM) : "written"},
    };
    const auto before = names_in(folder);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      for (int i = 0; i < 3; ++i) {
        const auto seq = json_io::TEMP_SEQ.load();
        EXPECT_EQ(c.write(), c.said);
        EXPECT_EQ(json_io::TEMP_SEQ.load(), seq);
      }
      EXPECT_EQ(names_in(folder), before);
    }
    EXPECT_EQ(read_file(doc), held);
  }
}

// A conditional write can compare only with a document: where it finds at the name what no
// read takes as one (a FIFO put there), or a mark that refuses the rename, it says what stands
// there, as the look before the comparison does; not that the document changed meanwhile, which
// the page would read again and try anew. Both when that stood there from the start and when it
// came while the new text was written (the look right before the rename); nothing is tried
// again (one temporary name taken) and the folder keeps its names.
TEST_F(JsonIo, AConditionalWriteSaysWhatStandsAtTheDocumentsName) {
  const auto doc = root / "tmp/app_states.json";
  const std::string held = R"({"41":{"id":"v","status":"RUNNING"}})";
  const json::Value killed = *json::parse(R"({"41":{"id":"v","status":"KILLED"}})");
  const json::Value from = *json::parse(held);
  const std::string fifo = "app_states.json is a FIFO (a named pipe), where a file belongs";
  const std::string immutable = "app_states.json is marked immutable, so it may not be replaced";
  auto put_fifo = [&] {
    testsupport::make_fifo(root / "tmp/planted");
    std::filesystem::rename(root / "tmp/planted", doc);
    return true;
  };
  auto mark = [&] { return mark_immutable(doc, true); };
  struct Case {
    const char* what;
    std::function<bool()> before;  // made before the write; false: not made here
    std::function<bool()> during;  // made while the new text is written
    std::string why, todo;
  } cases[] = {
      {"a FIFO at the name from the start", put_fifo, {}, fifo, "remove it"},
      {"a FIFO put at the name while the text was written", [] { return true; }, put_fifo, fifo, "remove it"},
      {"the document marked immutable from the start", mark, {}, immutable,
       "have the mark taken off (the superuser can do it with chattr)"},
      {"the document marked immutable while the text was written", [] { return true; }, mark, immutable,
       "have the mark taken off (the superuser can do it with chattr)"},
  };
  ASSERT_TRUE(json_io::read_json(doc, fast()).ok());  // the lock file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mark_immutable(doc, false);
    std::filesystem::remove(doc);
    write_file(doc, held);
    if (!c.before()) {
      std::cout << "(" << c.what << ": not made here)\n";
      continue;
    }
    bool made = true;
    json_io::Timing timing = fast();
    if (c.during) timing.after_sync = [&] { made = c.during(); };
    const auto names = names_in(root / "tmp");
    const auto seq = json_io::TEMP_SEQ.load();
    auto w = json_io::write_json(doc, killed, timing, &from);
    if (!made) {
      std::cout << "(" << c.what << ": not made here)\n";
      continue;
    }
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, json_io::JsonIoError::Kind::Io);
    EXPECT_EQ(w.error().message, c.why);
    EXPECT_EQ(json_io::TEMP_SEQ.load() - seq, c.during ? 1u : 0u);
    EXPECT_EQ(names_in(root / "tmp"), names);
    // The page's command says it in its words, of no kind the page tries again on.
    if (c.during) continue;
    auto page = commands::write_vellmar_json({"tmp/app_states.json", killed, from});
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message, "vellmar cannot save " + doc.native() + ": " + c.why + " — " + c.todo +
                                        ", then try again; app_states.json was left as it was.");
    EXPECT_EQ(page.error().kind, "");
  }
  mark_immutable(doc, false);
}

// A held report holds the person's own words (their description, their screenshots' names):
// it is written for them alone, 0600 whatever the file-creation mask, and one that an earlier
// run left open to others is closed when it is written again. Any other document is the
// service's to read too: a new one takes the mask's mode, and one that is replaced keeps the
// mode it had, never opened wider (nor closed) by the replacement. Under the masks 002 and 022.
TEST_F(JsonIo, AHeldReportIsItsOwnersAloneAndAReplacedDocumentKeepsItsMode) {
  const std::string report_rel = commands::held_reports_document();
  const auto report = root / report_rel;
  const json::Value words = *json::parse(R"({"reports":[{"description":"my words","attachments":[]}]})");
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
  };
  const mode_t saved = ::umask(022);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{saved};
  for (mode_t mask : {mode_t{002}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ::umask(mask);
    std::filesystem::remove(report);
    std::filesystem::remove(root / "config/new.json");
    struct Case {
      const char* what;
      std::string rel;
      std::optional<mode_t> had;  // none: no document before
      bool conditional;
      mode_t expected;
    } cases[] = {
        {"a new held report", report_rel, std::nullopt, false, 0600},
        {"a held report written again", report_rel, 0600, true, 0600},
        {"a held report an earlier run left open to others", report_rel, 0644, true, 0600},
        {"a held report its owner may only read", report_rel, 0400, false, 0400},
        {"a new document", "config/new.json", std::nullopt, false, static_cast<mode_t>(0666 & ~mask)},
        {"a document closed to others", "config/config.json", 0640, false, 0640},
        {"a document closed to others, changed from what was read", "config/config.json", 0640, true, 0640},
        {"a document open to all", "tmp/app_states.json", 0666, false, 0666},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto path = root / c.rel;
      if (c.had) {
        std::filesystem::remove(path);
        write_file(path, json::write(words));
        ASSERT_EQ(::chmod(path.c_str(), *c.had), 0);
      }
      commands::WriteVellmarJsonArgs args{c.rel, words};
      if (c.conditional) args.made_from = *json_io::read_json(path, fast());
      auto w = commands::write_vellmar_json(args);
      ASSERT_TRUE(w.ok()) << w.error().message;
      EXPECT_EQ(mode_of(path), c.expected);
      EXPECT_EQ(*json_io::read_json(path, fast()), words);
    }
  }
}

// Runs `body` in a child process that has become the account `uid` with the supplementary
// `groups` (its own group is `uid` too), with what the superuser has given up when `uid` is
// not 0; its text is what it answered.
std::string as_account(unsigned uid, const std::vector<gid_t>& groups, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string text = ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                               ::setresuid(uid, uid, uid) == 0
                           ? body()
                           : std::string("could not become uid ") + std::to_string(uid) + ": " + std::strerror(errno);
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child < 0 ? "no child" : text;
}

// A replaced document keeps its group, which may be what its former owner (and the service)
// reach it through: another member of the group saving it, or one whose folder gives new files
// that group, leaves it in the group. One that may not give it the group is refused in words
// before anything is written, where the group may do more with it than others; where it may
// not, nobody loses anything and the save lands. The superuser keeps any group.
TEST_F(JsonIo, AReplacedDocumentKeepsItsGroupOrTheWriterIsToldWhyNot) {
  VELLMAR_SKIP_UNLESS_ROOT();
  constexpr unsigned kOwner = 4300, kGroup = 4300, kWriter = 4301;
  const auto config = root / "config";
  const auto doc = config / "config.json";
  const std::string held = R"({"processes":[]})";
  const json::Value changed = *json::parse(R"({"processes":[],"x":1})");
  // The writer may work in the data root and take the documents' lock.
  ASSERT_TRUE(json_io::read_json(doc, fast()).ok());
  ASSERT_EQ(::chmod(root.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "tmp").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "tmp/json.lock").c_str(), 0666), 0);
  const ::group* named = ::getgrgid(kGroup);
  const std::string group = named ? std::string("the group ") + named->gr_name : "the group with gid " + std::to_string(kGroup);
  const std::string refused = "config.json is open to the members of " + group +
                              ", which your user is not in: a copy saved by your user could not keep that group, and they "
                              "would lose their access to it";
  struct Case {
    const char* what;
    unsigned writer;
    std::vector<gid_t> groups;
    mode_t folder_mode, doc_mode;
    std::string said;  // empty: the save lands
    unsigned gid_after;
  } cases[] = {
      {"another member of the group", kWriter, {kGroup}, 0777, 0660, "", kGroup},
      {"one not in the group, in a folder that gives new files its group", kWriter, {}, 02777, 0660, "", kGroup},
      {"the superuser, in no group of it", 0, {}, 0777, 0660, "", kGroup},
      {"one not in the group, which may do no more than others", kWriter, {}, 0777, 0644, "", kWriter},
      {"one not in the group", kWriter, {}, 0777, 0660, refused, kGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(doc);
    write_file(doc, held);
    ASSERT_EQ(::chown(doc.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(doc.c_str(), c.doc_mode), 0);
    ASSERT_EQ(::chown(config.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(config.c_str(), c.folder_mode), 0);
    const auto answer = as_account(c.writer, c.groups, [&] {
      auto problem = commands::document_write_problem({"config/config.json"});
      std::string said = problem ? (problem->is_string() ? problem->as_string() : json::write(*problem)) : "error: " + problem.error().message;
      auto w = commands::write_vellmar_json({"config/config.json", changed});
      return said + "\n" + (w ? std::string("written") : w.error().message);
    });
    struct stat st{};
    ASSERT_EQ(::stat(doc.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, c.gid_after);
    EXPECT_EQ(st.st_mode & 07777, c.doc_mode);
    EXPECT_EQ(names_in(config), std::set<std::string>{"config.json"});
    if (c.said.empty()) {
      EXPECT_EQ(answer, "null\nwritten");
      EXPECT_EQ(st.st_uid, c.writer);
      EXPECT_EQ(*json_io::read_json(doc, fast()), changed);
    } else {
      EXPECT_EQ(answer.rfind(c.said + "\nvellmar cannot save " + doc.native() + ": " + c.said + " — have your user added to " +
                                 group + " (then log in again), or give config.json a group your user is in",
                             0),
                0u)
          << answer;
      EXPECT_EQ(st.st_uid, kOwner);
      EXPECT_EQ(read_file(doc), held);
    }
  }
}

// Runs `body` as `unshare -Ur` runs a command, as a rootless container does: in a child with a
// user namespace of its own that maps only the child's own account and group, each as 0; its
// other groups, and every file of a group it does not map, show as the overflow id there. The
// superuser first becomes the account `uid` (its group `uid` too) with the supplementary
// `groups`; anyone else stays who they are. The body's text, or the line saying why no such
// namespace could be had (it starts "no user namespace").
// With `map_groups` false the namespace maps no group at all, as `unshare --map-user=0` makes
// it: every group, the writer's own too, shows as the overflow id.
std::string rootless(unsigned uid, const std::vector<gid_t>& groups, const std::function<std::string()>& body,
                     bool map_groups = true) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no user namespace: no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    auto say = [&](const std::string& text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::geteuid() == 0 && (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
      say(std::string("could not become uid ") + std::to_string(uid) + ": " + std::strerror(errno));
    // A process that changed its account may not write its own maps unless it says so.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const uid_t me = ::geteuid();
    const gid_t my_group = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) say(std::string("no user namespace: unshare: ") + std::strerror(errno));
    auto put = [](const char* file, const std::string& text) {
      std::ofstream f(file);
      f << text << std::flush;
      return static_cast<bool>(f);
    };
    if (!put("/proc/self/uid_map", "0 " + std::to_string(me) + " 1\n") ||
        (map_groups && (!put("/proc/self/setgroups", "deny") ||
                        !put("/proc/self/gid_map", "0 " + std::to_string(my_group) + " 1\n"))))
      say("no user namespace: its maps could not be written");
    say(body());
  }
  ::close(out[1]);
  if (child < 0) return "no user namespace: no child";
  return testsupport::read_and_reap(out[0], child).text;
}

// An access list as the system encodes it: {tag, permissions, id} entries after a version word.
std::string access_list(const std::vector<std::array<std::uint32_t, 3>>& entries) {
  std::string raw(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(raw.data(), &version, 4);
  for (const auto& [tag, perm, id] : entries) {
    char e[8];
    const std::uint16_t t = static_cast<std::uint16_t>(tag), p = static_cast<std::uint16_t>(perm);
    std::memcpy(e, &t, 2);
    std::memcpy(e + 2, &p, 2);
    std::memcpy(e + 4, &id, 4);
    raw.append(e, 8);
  }
  return raw;
}
std::string access_list_of(const std::filesystem::path& p) {
  char buf[512];
  const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Saves in a rootless container (a user namespace that maps only the writer's own account and
// group, as `unshare -Ur` makes): the writer's other groups, and a document of any group but
// its own, show as the overflow id and cannot be given to a file. A document its group may do
// no more with than others lands with the writer's group; one its group may do more with is
// refused before anything is written, in words that name the group as what it is here, and the
// write check says the same; a held report, written owner-only, lands whatever its group. An
// access list is kept whole where the namespace knows whom it names, and refused in words where
// it does not; where only a named account may do more than others, the group is not blamed.
// Without the superuser the writer is the one running the test, with its own other groups: a
// case that needs a group it is not in, or another one where it has none, is not run and the
// test says so by the case's name.
class JsonIoNamespace : public JsonIo {
 protected:
  struct Case {
    const char* what;
    std::optional<gid_t> group;  // the document's; none: the case needs a group this run cannot give
    mode_t mode;
    bool sgid_folder = false;
    std::string list{};          // the document's access list, if any
    std::string said{};          // empty: the save lands
    bool held_report = false;
  };
  static constexpr unsigned kWriterAsRoot = 4310, kTheirsAsRoot = 4311, kOtherAsRoot = 4312, kNamed = 4313;
  const bool superuser = ::geteuid() == 0;
  const unsigned writer = superuser ? kWriterAsRoot : ::geteuid();
  const gid_t writer_group = superuser ? kWriterAsRoot : ::getegid();
  // Another group of the writer's; a group the writer is not in (only the superuser can give a
  // file one).
  const std::optional<gid_t> theirs = superuser ? std::optional<gid_t>(kTheirsAsRoot) : second_group();
  const std::optional<gid_t> other = superuser ? std::optional<gid_t>(kOtherAsRoot) : std::nullopt;
  const std::filesystem::path config = root / "config";
  const std::string unknown = "a group this system does not know here (it shows as gid 65534, as every group outside "
                              "this user namespace does)";
  const std::string not_given = "config.json is open to the members of " + unknown +
                                ": a copy saved here could not be given that group, and they would lose their access to it";
  const std::string unknown_todo = " — save it where that group is known (outside this user namespace), or give config.json "
                                   "a group known here, then try again";
  // The words where the new file's group shows as the document's: `whose` says whose it is.
  std::string not_told(const std::string& whose) const {
    return "config.json is open to the members of " + unknown + ": a copy saved here gets " + whose +
           ", which this system cannot tell apart from that one here, and where they differ its members would lose "
           "their access to it";
  }
  std::optional<gid_t> second_group() const {
    std::vector<gid_t> mine(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    mine.resize(static_cast<std::size_t>(std::max(0, ::getgroups(static_cast<int>(mine.size()), mine.data()))));
    std::optional<gid_t> found;
    for (gid_t g : mine)
      if (g != ::getegid()) found = g;
    return found;
  }
  // Runs the cases in a namespace that maps the writer's group (`map_groups`) or none; the
  // names of those this run could not make, with why.
  using NotRun = std::map<std::string, std::string>;  // why: the cases' names
  NotRun run(const std::vector<Case>& cases, bool map_groups) {
    const std::string held = R"({"processes":[]})";
    const json::Value changed = *json::parse(R"({"processes":[],"x":1})");
    EXPECT_TRUE(json_io::read_json(config / "config.json", fast()).ok());  // the lock file
    if (superuser) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
        EXPECT_EQ(::lchown(e.path().c_str(), writer, writer_group), 0);
    }
    EXPECT_EQ(::chown(root.path().c_str(), writer, writer_group), 0);
    NotRun not_run;
    auto skip = [&](const std::string& why, const char* what) {
      std::string& names = not_run[why];
      names += (names.empty() ? "" : "; ") + std::string(what);
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      if (!c.group) {
        skip("without the superuser, a case needs a group of this account's besides its own, or one it is not in, "
             "which only the superuser may give a file",
             c.what);
        continue;
      }
      // The held report's name holds the writer's id as the namespace shows it: 0.
      const std::string rel = c.held_report ? "tmp/held_issue_reports.0.json" : "config/config.json";
      const auto path = root / rel;
      std::filesystem::remove(path);
      write_file(path, held);
      EXPECT_EQ(::chown(path.c_str(), writer, *c.group), 0);
      EXPECT_EQ(::chmod(path.c_str(), c.mode), 0);
      if (!c.list.empty() && ::setxattr(path.c_str(), "system.posix_acl_access", c.list.data(), c.list.size(), 0) != 0) {
        EXPECT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
        skip("this file system keeps no access lists", c.what);
        continue;
      }
      const auto folder = path.parent_path();
      EXPECT_EQ(::chown(folder.c_str(), writer, c.sgid_folder ? *c.group : writer_group), 0);
      EXPECT_EQ(::chmod(folder.c_str(), c.sgid_folder ? 02775 : 0755), 0);
      struct stat before{};
      EXPECT_EQ(::stat(path.c_str(), &before), 0);
      const std::string list_before = access_list_of(path);
      const std::string answer = rootless(
          writer, {theirs.value_or(writer_group)},
          [&] {
            auto problem = commands::document_write_problem({rel});
            std::string said = problem ? (problem->is_string() ? problem->as_string() : json::write(*problem))
                                       : "error: " + problem.error().message;
            auto w = commands::write_vellmar_json({rel, changed});
            return said + "\n" + (w ? std::string("written") : w.error().message);
          },
          map_groups);
      if (answer.starts_with("no user namespace")) {
        skip(answer, c.what);
        continue;
      }
      struct stat after{};
      EXPECT_EQ(::stat(path.c_str(), &after), 0);
      if (c.said.empty()) {
        EXPECT_EQ(answer, "null\nwritten");
        EXPECT_EQ(*json_io::read_json(path, fast()), changed);
        EXPECT_EQ(after.st_mode & 07777, c.held_report ? 0600 : c.mode);
        // Kept where the namespace could give it; the writer's (or the folder's) where nothing is lost.
        if (!c.held_report) {
          EXPECT_EQ(after.st_gid, c.sgid_folder || *c.group == writer_group ? *c.group : writer_group);
        }
        EXPECT_EQ(access_list_of(path), c.held_report ? std::string() : list_before);
      } else {
        EXPECT_EQ(answer.rfind(c.said + "\nvellmar cannot save " + path.native() + ": " + c.said + " — ", 0), 0u) << answer;
        if (c.said.starts_with("config.json is open to the members of " + unknown)) {
          EXPECT_NE(answer.find(unknown_todo), std::string::npos) << answer;
        }
        EXPECT_EQ(read_file(path), held);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(access_list_of(path), list_before);
      }
      std::set<std::string> names = names_in(folder);
      for (const auto& n : names) EXPECT_FALSE(n.ends_with(".tmp")) << n;
    }
    return not_run;
  }
  static std::string listed(const NotRun& not_run) {
    std::string out;
    for (const auto& [why, names] : not_run) out += (out.empty() ? "" : "\n") + why + "; not run: " + names;
    return out;
  }
};

TEST_F(JsonIoNamespace, ASaveInARootlessContainerLandsOrIsRefusedTruly) {
  const std::string list_refused = "config.json has an access list that gives an account or group this system does not know "
                                   "here access of its own: a copy saved here could not keep that list, and they would lose "
                                   "their access to it";
  constexpr std::uint32_t kAll = 0xffffffffu;
  // Owner rw, group r, a named account rw, mask rw, others nothing (mode 0660).
  const std::string named_list = access_list({{1, 6, kAll}, {2, 6, kNamed}, {4, 4, kAll}, {0x10, 6, kAll}, {0x20, 0, kAll}});
  // The same with the group given nothing: only the named account may do more than others.
  const std::string named_only = access_list({{1, 6, kAll}, {2, 6, kNamed}, {4, 0, kAll}, {0x10, 6, kAll}, {0x20, 0, kAll}});
  // Naming the writer itself, which the namespace knows.
  const std::string writer_list = access_list({{1, 6, kAll}, {2, 6, writer}, {4, 4, kAll}, {0x10, 6, kAll}, {0x20, 0, kAll}});
  const auto not_run = run(
      {
          {"the writer's own group, 0640", writer_group, 0640},
          {"another group of the writer's, 0600", theirs, 0600},
          {"another group of the writer's, 0644", theirs, 0644},
          {"another group of the writer's, 0640", theirs, 0640, false, "", not_given},
          {"a group the writer is not in, 0644", other, 0644},
          {"a group the writer is not in, 0640", other, 0640, false, "", not_given},
          {"another group of the writer's, 0660, in a set-group-id folder of that group", theirs, 0660, true, "",
           not_told("the group of the folder " + config.native())},
          {"another group of the writer's, 0644, in a set-group-id folder of that group", theirs, 0644, true},
          {"the writer's group, with a list naming an account unknown here", writer_group, 0660, false, named_list,
           list_refused},
          {"another group of the writer's, with a list giving the group read", theirs, 0660, false, named_list, not_given},
          {"another group of the writer's, with a list giving only an unknown account more", theirs, 0660, false,
           named_only, list_refused},
          {"the writer's group, with a list naming the writer", writer_group, 0660, false, writer_list},
          {"a held report of a group the writer is not in, 0640", other, 0640, false, "", "", true},
          {"a held report of another group of the writer's, 0640", theirs, 0640, false, "", "", true},
      },
      true);
  if (!not_run.empty()) GTEST_SKIP() << listed(not_run);
}

// In a namespace that maps the writer's account and no group (`unshare --map-user=0`), every
// group shows as the overflow id, the writer's own too: the program can tell none of them, nor
// whether the new file's group is the document's. A document its group may do more with than
// others is refused in words, whatever its group, and the write check says the same; what loses
// nothing by its group lands.
TEST_F(JsonIoNamespace, ASaveInANamespaceWithNoGroupMapRefusesWhatItCannotKeep) {
  const std::string gets_mine = not_told("your user's group");
  const auto not_run = run(
      {
          {"the writer's own group, 0640", writer_group, 0640, false, "", gets_mine},
          {"another group of the writer's, 0640", theirs, 0640, false, "", gets_mine},
          {"a group the writer is not in, 0660", other, 0660, false, "", gets_mine},
          {"another group of the writer's, 0660, in a set-group-id folder of that group", theirs, 0660, true, "",
           not_told("the group of the folder " + config.native())},
          {"a group the writer is not in, 0644", other, 0644},
          {"a held report of a group the writer is not in, 0640", other, 0640, false, "", "", true},
      },
      false);
  if (!not_run.empty()) GTEST_SKIP() << listed(not_run);
}

// A document with an access list keeps it whole through a save: the account it names keeps its
// access and the group gains none (the mode's group bits are the list's mask). One without a
// list gets none from the folder's default list either: nobody gains access by a save.
TEST_F(JsonIo, AReplacedDocumentKeepsItsAccessListAndGainsNone) {
  constexpr std::uint32_t kAll = 0xffffffffu, kNamed = 1700;
  const auto doc = root / "config" / "config.json";
  // Owner rw, group r, account 1700 rw, mask rw, others nothing.
  const std::string list = access_list({{1, 6, kAll}, {2, 6, kNamed}, {4, 4, kAll}, {0x10, 6, kAll}, {0x20, 0, kAll}});
  // The folder's default: account 1700 may read and write what is made in it.
  const std::string by_default = access_list({{1, 7, kAll}, {2, 6, kNamed}, {4, 5, kAll}, {0x10, 7, kAll}, {0x20, 5, kAll}});
  struct Case {
    const char* what;
    std::string had;  // the document's list
    bool folder_default;
  } cases[] = {
      {"a document with a list", list, false},
      {"a document with a list, in a folder with a default list", list, true},
      {"a document without a list, in a folder with a default list", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(doc);
    ::removexattr(doc.parent_path().c_str(), "system.posix_acl_default");
    write_file(doc, R"({"processes":[]})");
    ASSERT_EQ(::chmod(doc.c_str(), 0640), 0);
    if (!c.had.empty() && ::setxattr(doc.c_str(), "system.posix_acl_access", c.had.data(), c.had.size(), 0) != 0) {
      ASSERT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
      GTEST_SKIP() << "this file system keeps no access lists";
    }
    if (c.folder_default) {
      ASSERT_EQ(::setxattr(doc.parent_path().c_str(), "system.posix_acl_default", by_default.data(), by_default.size(), 0), 0);
    }
    struct stat before{};
    ASSERT_EQ(::stat(doc.c_str(), &before), 0);
    auto w = commands::write_vellmar_json({"config/config.json", *json::parse(R"({"processes":[],"x":1})")});
    ASSERT_TRUE(w.ok()) << w.error().message;
    struct stat after{};
    ASSERT_EQ(::stat(doc.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(access_list_of(doc), c.had);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  }
  ::removexattr(doc.parent_path().c_str(), "system.posix_acl_default");
}

// A reader the document keeps out gets nothing from its saves, not even in the moment between
// making the new file and giving it the document's group, list and mode: a descriptor opened
// then stays on the document after the rename. The reader watches the folder and tries to open
// every new file as soon as it is made, beside 300 saves, where the new file would first carry
// what lets it in: a default list of the folder naming it, the group of a set-group-id folder
// that it is in, and, under the mask 002 over a document its group may write, the writer's own
// group, which it is in. Once the saves are done the writer makes one file as a new document is
// made there, which the reader must open: proof that it was watching and could get in.
TEST_F(JsonIo, AReaderTheDocumentKeepsOutOpensNoneOfItsSaves) {
  VELLMAR_SKIP_UNLESS_ROOT();
  constexpr unsigned kWriter = 4320, kDocGroup = 4321, kReaderGroup = 4322, kReader = 1700;
  constexpr int kSaves = 300;
  constexpr std::uint32_t kAll = 0xffffffffu;
  const auto config = root / "config";
  const auto doc = config / "config.json";
  ASSERT_TRUE(json_io::read_json(doc, fast()).ok());  // the lock file
  ASSERT_EQ(::chmod(root.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "tmp").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "tmp/json.lock").c_str(), 0666), 0);
  // The folder's default: the reader may read and write what is made in it.
  const std::string naming_reader =
      access_list({{1, 7, kAll}, {2, 6, kReader}, {4, 5, kAll}, {0x10, 7, kAll}, {0x20, 5, kAll}});
  struct Case {
    const char* what;
    mode_t doc_mode;
    bool default_list, sgid_folder;
    mode_t mask;
  } cases[] = {
      {"a default list of the folder naming the reader", 0640, true, false, 022},
      {"a set-group-id folder of the reader's group", 0640, false, true, 022},
      {"the writer's group, which the reader is in, under the mask 002", 0660, false, false, 002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::removexattr(config.c_str(), "system.posix_acl_default");
    for (const auto& n : names_in(config)) std::filesystem::remove(config / n);
    write_file(doc, R"({"processes":[]})");
    ASSERT_EQ(::chown(doc.c_str(), kWriter, kDocGroup), 0);
    ASSERT_EQ(::chmod(doc.c_str(), c.doc_mode), 0);
    ASSERT_EQ(::chown(config.c_str(), kWriter, c.sgid_folder ? kReaderGroup : kWriter), 0);
    ASSERT_EQ(::chmod(config.c_str(), c.sgid_folder ? 02755 : 0755), 0);
    if (c.default_list &&
        ::setxattr(config.c_str(), "system.posix_acl_default", naming_reader.data(), naming_reader.size(), 0) != 0) {
      ASSERT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
      GTEST_SKIP() << "not run: " << c.what << " (this file system keeps no access lists)";
    }
    // Watched from before the first save; the reader gets the watch and the folder as it is made
    // the reader.
    const int notes = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(notes, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(notes, config.c_str(), IN_CREATE), 0) << std::strerror(errno);
    const int folder = ::open(config.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
      ::close(out[0]);
      const gid_t groups[] = {kReaderGroup, kWriter};
      std::string said;
      if (::setgroups(2, groups) != 0 || ::setresgid(kReader, kReader, kReader) != 0 ||
          ::setresuid(kReader, kReader, kReader) != 0) {
        said = std::string("could not become the reader: ") + std::strerror(errno);
      } else {
        int made = 0, opened = 0;
        bool reached = false, done = false;
        alignas(inotify_event) char buf[16384];
        while (!done) {
          const ssize_t n = ::read(notes, buf, sizeof buf);
          if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            said = "the watch ended";
            break;
          }
          for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            const std::string name = e->len ? e->name : "";
            if (name == "done") done = true;
            if (!name.ends_with(".tmp")) continue;
            // Either way in counts: a reader's copy or a writer's.
            int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) fd = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (name == "reach.tmp") {
              reached = fd >= 0;
            } else {
              ++made;
              opened += fd >= 0;
            }
            if (fd >= 0) ::close(fd);
          }
        }
        said += "opened " + std::to_string(opened) + " of " + std::to_string(made) + (reached ? ", reached" : "");
      }
      (void)!::write(out[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(notes);
    ::close(folder);
    ASSERT_GT(reader, 0);
    const auto answer = as_account(kWriter, {kDocGroup}, [&] {
      ::umask(c.mask);
      for (int i = 0; i < kSaves; ++i)
        if (auto w = commands::write_vellmar_json({"config/config.json", *json::parse("{\"saves\":" + std::to_string(i) + "}")});
            !w)
          return w.error().message;
      // As a new document is made here: open to the reader.
      const int fd = ::open((config / "reach.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, c.doc_mode);
      if (fd < 0) return std::string("no reach.tmp: ") + std::strerror(errno);
      ::close(fd);
      return std::string("written");
    });
    write_file(config / "done", "");
    const auto seen = testsupport::read_and_reap(out[0], reader).text;
    EXPECT_EQ(answer, "written");
    EXPECT_EQ(seen, "opened 0 of " + std::to_string(kSaves) + ", reached");
    struct stat st{};
    ASSERT_EQ(::stat(doc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.doc_mode);
    EXPECT_EQ(st.st_gid, kDocGroup);
    EXPECT_EQ(access_list_of(doc), "");
  }
  ::removexattr(config.c_str(), "system.posix_acl_default");
}

// Where a rootless layout maps the overflow id (65534) itself, an account outside the
// namespace shows as 65534 as that id's own account does, and the program cannot tell them
// apart beforehand: a sticky folder over a document that shows as 65534's is no refusal it
// can name, and the write is tried. Where the system refuses it (the account is one outside),
// the words say that the owner may be an account outside this user namespace, beside the
// advice on write access; where the document is 65534's own, the write lands.
TEST_F(JsonIo, AnOwnerShownAsTheOverflowIdMayBeOneOutsideTheNamespace) {
  VELLMAR_SKIP_UNLESS_ROOT();
  const auto tmp = root / "tmp";
  const auto doc = tmp / "app_states.json";
  const std::string held = R"({"41":{"id":"v","status":"RUNNING"}})";
  constexpr unsigned kOverflow = 65534, kOutside = 4243;
  const std::string refused =
      "vellmar cannot save " + doc.native() + ": permission denied: your user may not write to it or to the folder " +
      tmp.native() + " that holds it; app_states.json shows as owned by uid 65534, as every file of an account that "
      "this program's user namespace does not know does: its owner may be an account outside the namespace — give your "
      "user write access to both (the vellmar service's installer sets this up), or run vellmar where that account is "
      "known (outside this user namespace), then try again; app_states.json was left as it was.";
  struct Case {
    const char* what;
    unsigned doc_owner;
    std::string said;  // empty: written
  } cases[] = {
      {"the document of an account outside the namespace", kOutside, refused},
      {"the document of the overflow id's own account", kOverflow, ""},
  };
  ASSERT_TRUE(json_io::read_json(doc, fast()).ok());  // the lock file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(doc);
    write_file(doc, held);
    ASSERT_EQ(::chown(doc.c_str(), c.doc_owner, c.doc_owner), 0);
    ASSERT_EQ(::chown(tmp.c_str(), kOutside, kOutside), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    const std::string answer = in_namespace_knowing({0, kOverflow}, {0, kOverflow}, [&] {
      auto problem = commands::document_write_problem({"tmp/app_states.json"});
      auto w = commands::write_vellmar_json({"tmp/app_states.json", *json::parse(R"({"41":{"id":"v","status":"KILLED"}})")});
      return (problem ? json::write(*problem) : "error") + "\n" + (w ? std::string("written") : w.error().message);
    });
    if (answer.starts_with("no user namespace")) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "null\n" + (c.said.empty() ? std::string("written") : c.said));
    EXPECT_EQ(read_file(doc) == held, !c.said.empty());
  }
  ::chown(tmp.c_str(), 0, 0);
  ::chmod(tmp.c_str(), 0755);
}

// A folder standing where the states document belongs is said as a folder by every write, a
// change the page made from what it read too: not as a change made meanwhile, which the page
// would read again and try anew (it tries when the words say that nothing was written).
TEST_F(JsonIo, AFolderWhereTheDocumentBelongsIsSaidAsAFolderByEveryWrite) {
  const auto doc = root / "tmp/app_states.json";
  const std::string held = R"({"41":{"id":"v","status":"RUNNING"}})";
  const std::string killed = R"({"41":{"id":"v","status":"KILLED"}})";
  const std::string why = "app_states.json is a folder, where a file belongs";
  const std::string refused = "vellmar cannot save " + doc.native() + ": " + why +
                              " — remove that folder, then try again; app_states.json was left as it was.";
  struct Case {
    const char* what;
    std::optional<std::string> made_from;  // none: an unconditional write
  } cases[] = {
      {"a save carrying nothing it was made from", std::nullopt},
      {"a change made from the document as it was read", held},
      {"a change made from a document that was not there", "{}"},
      {"a change made from null", "null"},
  };
  std::filesystem::create_directory(doc);
  write_file(doc / "inside", "kept");
  auto check = commands::document_write_problem({"tmp/app_states.json"});
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(json::write(*check), json::write(json::Value(why)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    commands::WriteVellmarJsonArgs args{"tmp/app_states.json", *json::parse(killed)};
    if (c.made_from) args.made_from = *json::parse(*c.made_from);
    auto w = commands::write_vellmar_json(args);
    EXPECT_EQ(w ? std::string("written") : w.error(), refused);
    auto direct = json_io::write_json(doc, *json::parse(killed), fast(), args.made_from ? &*args.made_from : nullptr);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().kind, json_io::JsonIoError::Kind::Io);
    EXPECT_EQ(direct.error().err, EISDIR);
    EXPECT_TRUE(std::filesystem::is_directory(doc));
    EXPECT_EQ(read_file(doc / "inside"), "kept");
    EXPECT_EQ(names_in(root / "tmp"), (std::set<std::string>{"app_states.json", "json.lock"}));
  }
}

// One save of a program that rewrites config.json in place without the lock: it reads the
// document, truncates it and writes what it read with one process of its own added at the end
// of the list. False when it found nothing to add to.
bool save_in_place(const std::filesystem::path& path, const std::string& id) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::string held;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) held.append(buf, static_cast<std::size_t>(n));
  bool saved = false;
  if (std::size_t end = held.rfind(']'); end != std::string::npos && end > 0) {
    const std::string entry = "{\"id\":\"" + id + "\"}";
    held.insert(end, held[held.find_last_not_of(" \r\n", end - 1)] == '[' ? entry : "," + entry);
    saved = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, held.data(), held.size(), 0) == static_cast<ssize_t>(held.size());
  }
  ::close(fd);
  return saved;
}

// A conditional write compares, then writes and syncs its text, then renames: a save that a
// program writing the document in place makes in between lands in the file the rename puts
// aside. Looked at again right before the rename, the document that changed is not renamed
// over (the page's change is made again to a fresh read), so such a save is lost only in the
// moment between that look and the rename. The page adds processes one after another; the
// other program saves in the gap of every other write (where a slow disk spends its time);
// every save it made is there at the end, and so is every add of the page's. A write that did
// not look again would lose each of those saves.
TEST_F(JsonIo, AWriteLooksAgainRightBeforeItsRenameSoAnInPlaceSaveIsNotPutAside) {
  const auto path = root / "config/config.json";
  write_file(path, R"({"processes": []})");
  int saves = 0, lost = 0, page_lost = 0, tries = 0, gaps = 0;
  json_io::Timing timing = fast();
  timing.after_sync = [&] {
    if (gaps++ % 2 == 0 && save_in_place(path, "w" + std::to_string(saves))) ++saves;
  };
  constexpr int kAdds = 40;
  for (int i = 0; i < kAdds; ++i) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      ++tries;
      auto read = json_io::read_json(path, timing);
      if (!read || !read->is_object()) continue;
      json::Value next = *read;
      for (auto& [key, list] : next.as_object())
        if (key == "processes" && list.is_array()) list.push(json::Value::object().set("id", "p" + std::to_string(i)));
      if (json_io::write_json(path, next, timing, &*read)) break;
    }
  }
  const std::string text = read_file(path);
  for (int k = 0; k < saves; ++k)
    if (text.find("\"w" + std::to_string(k) + "\"") == std::string::npos) ++lost;
  for (int i = 0; i < kAdds; ++i)
    if (text.find("\"p" + std::to_string(i) + "\"") == std::string::npos) ++page_lost;
  std::cout << "in-place saves lost: " << lost << " of " << saves << " (" << tries << " writes)\n";
  EXPECT_GE(saves, 20);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(page_lost, 0);
}

TEST_F(JsonIo, RefusesAMissingDirectoryBeforeTakingTheLock) {
  std::filesystem::remove_all(root / "tmp");
  std::filesystem::create_directories(root / "tmp");
  auto w = json_io::write_json(root / "nowhere/doc.json", json::Value::object(), fast());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), (root / "nowhere").native() + ": directory does not exist");
  EXPECT_FALSE(std::filesystem::exists(root / "tmp/json.lock"));

  auto enc = json_io::write_json(root / "config/doc.json", json::Value(std::string("\xff")), fast());
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().display().rfind("could not encode JSON: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(root / "config/doc.json"));
}

TEST_F(JsonIo, WritesAnywayAfterTheLockTimeOutWhileAnotherProcessHoldsIt) {
  testsupport::LogRecorder log;
  std::string lock = (root / "tmp/json.lock").native();
  testsupport::Child holder("exec flock '" + lock + "' sleep 30");
  // Wait until the other process holds the lock.
  for (int i = 0; i < 200; ++i) {
    int fd = ::open(lock.c_str(), O_RDWR);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (held) break;
    std::this_thread::sleep_for(10ms);
  }
  auto w = json_io::write_json(root / "config/doc.json", json::Value::object().set("k", 1), fast());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->lock, json_io::LockOutcome::Timeout);
  // Gave up at its own limit, long before the holder's 30 s were out.
  EXPECT_GE(w->waited_ms, 300u);
  EXPECT_LT(w->waited_ms, 15000u);
  EXPECT_EQ(json::write(w->to_json()).substr(0, 18), "{\"lock\":\"timeout\",");
  EXPECT_TRUE(log.has(common::log::Level::Warn, "vellmar json write on " + (root / "config/doc.json").native() +
                                                   " proceeding without the cross-process lock (Timeout after "));
}

// A root made again with only its configuration's folder: the lock's folder is made by the
// first read rather than every read logging the missing lock until the program makes it. Where
// it cannot be made (a file stands in its place), the access goes on unlocked, said as an error.
TEST_F(JsonIo, TheLockFolderIsMadeWhereItIsMissing) {
  testsupport::LogRecorder log;
  std::filesystem::remove_all(root / "tmp");
  write_file(root / "config/doc.json", "{}");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(json_io::read_json(root / "config/doc.json", fast()).ok());
  EXPECT_TRUE(std::filesystem::is_directory(root / "tmp"));
  EXPECT_EQ(log.count(common::log::Level::Error, "could not open the vellmar json lock"), 0);
  auto w = json_io::write_json(root / "config/doc.json", json::Value::object(), fast());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->lock, json_io::LockOutcome::Acquired);

  std::filesystem::remove_all(root / "tmp");
  write_file(root / "tmp", "not a folder");
  w = json_io::write_json(root / "config/doc.json", json::Value::object(), fast());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->lock, json_io::LockOutcome::Unavailable);
  EXPECT_TRUE(log.has(common::log::Level::Error, "could not open the vellmar json lock " +
                                                    (root / "tmp/json.lock").native() + " ("));
  EXPECT_TRUE(log.has(common::log::Level::Warn, "(Unavailable after "));
}

TEST_F(JsonIo, APlantedLinkAtTheNextTemporaryNameIsNeverWrittenThrough) {
  write_file(root / "victim", "untouched");
  std::string next = "doc.json." + std::to_string(::getpid()) + "." + std::to_string(json_io::TEMP_SEQ.load()) + ".tmp";
  std::filesystem::create_symlink(root / "victim", root / "config" / next);
  auto w = json_io::write_json(root / "config/doc.json", json::Value::object().set("k", 2), fast());
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_EQ(read_file(root / "victim"), "untouched");
  EXPECT_EQ(read_file(root / "config/doc.json"), "{\r\n    \"k\": 2\r\n}");
}

TEST_F(JsonIo, ThreadsNeverShareATemporaryName) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (!json_io::write_json(root / "config/doc.json", json::Value::object().set("t", t).set("i", i)).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(json_io::read_json(root / "config/doc.json").ok());
}

TEST_F(JsonIo, ReadsOnlyARegularFileOfBoundedSizeNotAPlantedOne) {
  write_file(root / "private.json", "{\"secret\":1}", 0600);
  std::filesystem::create_symlink(root / "private.json", root / "config/linked.json");
  std::filesystem::create_symlink(root / "absent.json", root / "config/dangling.json");
  auto sized = [&](const char* name, std::uintmax_t size) {
    write_file(root / "config" / name, "");
    std::filesystem::resize_file(root / "config" / name, size);  // sparse: nothing is written
  };
  write_file(root / "config/at_cap.json", std::string(json_io::kMaxDocumentBytes, ' '));
  write_file(root / "config/over_cap.json", std::string(json_io::kMaxDocumentBytes + 1, ' '));
  sized("sparse.json", std::uintmax_t{64} << 20);
  const std::string too_large = ": File too large";
  const std::string link = ": Too many levels of symbolic links";
  struct Case {
    const char* name;
    std::string answer;  // the value written compactly, or the error's display text after the path
  } cases[] = {
      {"at_cap.json", "{}"},
      {"over_cap.json", too_large},
      {"sparse.json", too_large},
      {"linked.json", link},
      {"dangling.json", link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json_io::read_json(root / "config" / c.name, fast());
    if (c.answer.front() == '{') {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(json::write(*r), c.answer);
    } else {
      ASSERT_FALSE(r.ok()) << json::write(*r);
      EXPECT_EQ(r.error().display(), (root / "config" / c.name).native() + c.answer);
    }
  }
  // What the page reads it may write back into the shared folder: the private file stays private.
  EXPECT_FALSE(commands::read_vellmar_json({"config/linked.json"}).ok());
}

TEST_F(JsonIo, WritesOnlyWhatTheReadAcceptsAgain) {
  // {CR LF, four spaces, "a": "…" CR LF} around the text: 17 bytes.
  auto doc = [](std::size_t text_bytes) {
    return json::Value::object().set("a", std::string(text_bytes - 17, 'x'));
  };
  auto path = root / "config/config.json";
  auto at_cap = json_io::write_json(path, doc(json_io::kMaxDocumentBytes), fast());
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().display();
  EXPECT_EQ(at_cap->bytes, json_io::kMaxDocumentBytes);
  EXPECT_TRUE(json_io::read_json(path, fast()).ok());

  ASSERT_TRUE(commands::write_vellmar_json({"config/config.json", json::Value::object().set("keep", 1)}).ok());
  struct Case {
    std::size_t bytes;
    std::function<std::string()> write;  // the error text, or "written"
  } cases[] = {
      {json_io::kMaxDocumentBytes + 1, [&] {
         auto w = json_io::write_json(path, doc(json_io::kMaxDocumentBytes + 1), fast());
         return w ? std::string("written") : w.error().display();
       }},
      {5u << 20, [&] {
         auto w = commands::write_vellmar_json({"config/config.json", doc(5u << 20)});
         return w ? std::string("written") : w.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.write(), path.native() + ": File too large");
    // The old document stays, readable, and no temporary file is left beside it.
    EXPECT_EQ(read_file(path), "{\r\n    \"keep\": 1\r\n}");
    auto again = commands::read_vellmar_json({"config/config.json"});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(json::write(*again), "{\"keep\":1}");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "config"), std::filesystem::directory_iterator()), 1);
  }
}

TEST_F(JsonIo, APlantedLockFileIsNotUsedNorFollowed) {
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_symlink(root / "elsewhere/made-by-us", root / "tmp/json.lock");
  auto w = json_io::write_json(root / "config/doc.json", json::Value::object(), fast());
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_EQ(w->lock, json_io::LockOutcome::Unavailable);
  EXPECT_FALSE(std::filesystem::exists(root / "elsewhere/made-by-us"));
}

TEST_F(JsonIo, CommandsConfinePagePathsToTheDataRoot) {
  auto w = commands::write_vellmar_json({"config/config.json", json::Value::object().set("x", true)});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(json::write(*commands::read_vellmar_json({"config/config.json"})), "{\"x\":true}");
  auto escape = commands::read_vellmar_json({"/etc/passwd"});
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error(), "path escapes the vellmar data directory: /etc/passwd");
  auto dots = commands::write_vellmar_json({"../x.json", json::Value::object()});
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error(), "path must not contain '..': ../x.json");
  // The system stops at the NUL: the write would land on config.json itself.
  auto nul = commands::write_vellmar_json({std::string("config/config.json\0.bak", 23), json::Value::object()});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "path must not contain a NUL byte: \"config/config.json\\u0000.bak\"");
  EXPECT_EQ(json::write(*commands::read_vellmar_json({"config/config.json"})), "{\"x\":true}");
}

// A document this account may not read is said to the page in words, not as the system's
// error number; read on a thread that has given up the superuser's way past a file's mode.
TEST_F(JsonIo, ADocumentThisUserMayNotReadIsSaidInWords) {
  const auto path = root / "config/config.json";
  testsupport::write_file(path, R"({"processes":[]})");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  std::string got;
  std::thread([&] {
    if (!testsupport::give_up_folder_override()) return void(got = "the superuser's way past modes kept");
    auto r = commands::read_vellmar_json({"config/config.json"});
    got = r ? json::write(*r) : r.error();
  }).join();
  EXPECT_EQ(got, "vellmar cannot read " + path.native() +
                     ": permission denied — give your user read access to it (the vellmar service's installer sets "
                     "this up); this window reads it again as soon as it changes.");
}

// What stops a read, or a write of the states document where kill and restart mark a process,
// is said in the program's own words, never as the system's error number.
TEST_F(JsonIo, ReadsAndWritesThatCannotBeDoneAreSaidInWords) {
  testsupport::write_file(root / "elsewhere/config.json", R"({"processes":[]})");
  testsupport::write_file(root / "elsewhere/app_states.json", "{}");
  const std::string again = "; this window reads it again as soon as it changes.";
  const auto doc = (root / "config/config.json").native();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string says;
  } reads[] = {
      {"config/ is a link", [&] {
         std::filesystem::remove_all(root / "config");
         std::filesystem::create_directory_symlink(root / "elsewhere", root / "config");
       }, "vellmar cannot read " + doc + ": config/ is a link, which vellmar does not follow — put the folder itself in its place" + again},
      {"config.json is a link", [&] {
         std::filesystem::create_symlink(root / "elsewhere/config.json", root / "config/config.json");
       }, "vellmar cannot read " + doc + ": config/config.json is a link, which vellmar does not follow — put the file itself in its place" + again},
      {"config.json is too large", [&] {
         testsupport::write_file(root / "config/config.json", "");
         std::filesystem::resize_file(root / "config/config.json", json_io::kMaxDocumentBytes + 1);
       }, "vellmar cannot read " + doc + ": it is larger than the 4 MB a document may hold — remove what does not belong in it" + again},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root / "config");
    std::filesystem::create_directories(root / "config");
    c.make();
    auto r = commands::read_vellmar_json({"config/config.json"});
    EXPECT_EQ(r ? json::write(*r) : r.error(), c.says);
  }

  // Asked on a thread that has given up the superuser's way past a folder's mode.
  const auto tmp = (root / "tmp").native();
  auto problem = [&] {
    std::string got;
    std::thread([&] {
      if (!testsupport::give_up_folder_override()) return void(got = "the superuser's way past modes kept");
      auto r = commands::document_write_problem({"tmp/app_states.json"});
      got = r ? json::write(*r) : "error: " + r.error().message;
    }).join();
    return got;
  };
  EXPECT_EQ(problem(), "null");
  std::filesystem::permissions(root / "tmp", std::filesystem::perms(0555));
  EXPECT_EQ(problem(), json::write(json::Value("permission denied: your user may not write to it or to the folder " + tmp +
                                               " that holds it")));
  std::filesystem::permissions(root / "tmp", std::filesystem::perms(0755));
  std::filesystem::remove_all(root / "tmp");
  std::filesystem::create_directory_symlink(root / "elsewhere", root / "tmp");
  EXPECT_EQ(problem(), "\"tmp/ is a link, which vellmar does not follow\"");

  // The walk to the document's folder refused on the way (EPERM, as a security module or a
  // system call filter refuses an open): said as that walk's failure.
  std::filesystem::remove(root / "tmp");
  std::filesystem::create_directories(root / "tmp");
  std::string walked;
  std::thread([&] {
    if (!refuse_opens_here(EPERM)) return void(walked = "no system call filter here");
    auto r = commands::document_write_problem({"tmp/app_states.json"});
    walked = r ? json::write(*r) : "error: " + r.error().message;
  }).join();
  EXPECT_EQ(walked, json::write(json::Value("permission denied: your user may not write to it or to the folder " + tmp +
                                            " that holds it")));
}

TEST(CommandBodies, AnswerWhatTheyThrowAsAnErrorText) {
  testsupport::LogRecorder log;
  struct Case {
    std::function<commands::Answer()> body;
    std::string error;
  } cases[] = {
      {[]() -> commands::Answer { throw std::bad_alloc(); }, "read_vellmar_json failed: std::bad_alloc"},
      {[]() -> commands::Answer { throw 7; }, "read_vellmar_json failed: an unknown exception"},
      {[]() -> commands::Answer { return json::Value(1); }, ""},
  };
  for (const auto& c : cases) {
    auto r = commands::guarded("read_vellmar_json", c.body);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.has(common::log::Level::Error, c.error));
    }
  }
}

}  // namespace
