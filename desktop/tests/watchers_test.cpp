#include "watchers/watchers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.h"

#include "support.h"

namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::mutex mu;
  std::vector<watchers::FileChange> changes;
  watchers::Callback callback() {
    return [this](const watchers::FileChange& c) {
      std::lock_guard lock(mu);
      changes.push_back(c);
    };
  }
  void clear() {
    std::lock_guard lock(mu);
    changes.clear();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : changes) out.emplace_back(watchers::name(c.file));
    return out;
  }
};

// The documents named, each once, in the order they were first named: where a burst of several
// steps is split by a busy machine holding this thread past the quiet time, a document is
// rightly named again, and what a case proves is which documents were followed.
std::vector<std::string> distinct(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

// Waits (generously, for a loaded machine) until `seen` gives `want`, then a little longer so
// that a late duplicate would show; what it gives then.
std::vector<std::string> settled(const std::function<std::vector<std::string>()>& seen,
                                 const std::vector<std::string>& want, std::chrono::milliseconds linger = 300ms) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (seen() != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(linger);
  return seen();
}

// The documents the recorder holds settled at `want`. `split_ok`: a burst of several steps may
// come as more than one event, so each document counts once.
std::vector<std::string> settled(Recorder& rec, const std::vector<std::string>& want, bool split_ok = false,
                                 std::chrono::milliseconds linger = 300ms) {
  return settled([&] { return split_ok ? distinct(rec.names()) : rec.names(); }, want, linger);
}

// Whether this thread took the watcher's quiet time or longer over `steps`: only then may the
// watcher rightly report what they changed in more than one event (a busy machine holding the
// thread between a write's opening and its closing, or between two writes).
template <class Steps>
bool held(std::chrono::milliseconds quiet, Steps&& steps) {
  const auto start = std::chrono::steady_clock::now();
  steps();
  return std::chrono::steady_clock::now() - start >= quiet;
}

watchers::Options settling(std::chrono::milliseconds settle) {
  watchers::Options o;
  o.settle = settle;
  return o;
}

void replace(const std::filesystem::path& p, std::string_view text) {
  auto tmp = p.parent_path() / (p.filename().string() + ".tmp");
  testsupport::write_file(tmp, text);
  std::filesystem::rename(tmp, p);
}

TEST(Watchers, SettledChangesBecomeOneEventPerDocument) {
  testsupport::TempDir root;
  Recorder rec;
  // A quiet time longer than the default 120 ms, so that a loaded machine's late wake-up
  // between two writes of one burst does not split it.
  auto handle = watchers::spawn(root.path(), rec.callback(), settling(400ms));
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(std::filesystem::is_directory(root / "config"));
  // Its name fits the system's 15 bytes, so it is set.
  bool named = false;
  for (int i = 0; i < 12000 && !named; ++i) {
    for (const auto& n : testsupport::thread_names()) named = named || n == "vellmar-watcher";
    if (!named) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(named);

  // A rewrite through a temporary file and a burst of writes: one event. A burst is one only
  // where it ended within the settle time of its first change: a busy machine may hold this
  // thread longer, and then the watcher is right to have flushed in between, so only the
  // burst's span as it really was decides what is owed.
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    replace(root / "tmp/service_status.json", "{}");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(60ms);
  auto early = rec.names();
  if (std::chrono::steady_clock::now() - first < 400ms) {
    EXPECT_TRUE(early.empty()) << "flushed before the changes settled";
    EXPECT_EQ(settled(rec, {"service_status"}), std::vector<std::string>{"service_status"});
  } else {
    auto names = settled(rec, {"service_status"});
    EXPECT_FALSE(names.empty());
    for (const auto& n : names) EXPECT_EQ(n, "service_status");
  }

  // Two documents together: config first, one time for both; other files report nothing.
  // Where this thread was held from the first write's start to the second's end for the quiet
  // time, the watcher may rightly report them apart: then each is still named, and nothing else.
  rec.clear();
  const bool apart_ok = held(400ms, [&] {
    testsupport::write_file(root / "tmp/app_states.json", "{}");
    testsupport::write_file(root / "config/config.json", "{}");
  });
  testsupport::write_file(root / "tmp/other.json", "{}");
  if (!apart_ok) {
    ASSERT_EQ(settled(rec, {"config", "app_states"}), (std::vector<std::string>{"config", "app_states"}));
    EXPECT_EQ(rec.changes[0].at, rec.changes[1].at);
  } else {
    auto named = [&] {
      auto names = distinct(rec.names());
      std::sort(names.begin(), names.end());
      return names;
    };
    ASSERT_EQ(settled(named, {"app_states", "config"}), (std::vector<std::string>{"app_states", "config"}));
  }
  const auto config = std::find_if(rec.changes.begin(), rec.changes.end(),
                                   [](const auto& c) { return c.file == watchers::VellmarFile::Config; });
  EXPECT_EQ(config->to_json(),
            common::json::Value::object()
                .set("file", "config")
                .set("path", std::filesystem::canonical(root.path()).native() + "/config/config.json")
                .set("at", config->at));

  rec.clear();
  testsupport::write_file(root / "tmp/unrelated", "x");
  std::filesystem::remove(root / "tmp/app_states.json");
  EXPECT_EQ(settled(rec, {"app_states"}), std::vector<std::string>{"app_states"});

  // A change just before the handle goes is still reported.
  rec.clear();
  const bool split_ok = held(400ms, [&] { testsupport::write_file(root / "config/config.json", "{\"a\":1}"); });
  std::this_thread::sleep_for(10ms);
  handle->reset();
  EXPECT_EQ(split_ok ? distinct(rec.names()) : rec.names(), std::vector<std::string>{"config"});
}

// A folder that is never quiet — the lock file beside the documents opened for writing for
// every locked read, by the service and by the program — holds back no report: a document's
// change is reported while the lock file goes on being opened, and the lock file's own events
// report nothing.
TEST(Watchers, AChangeIsReportedWhileTheLockFileBesideItIsOpenedWithoutPause) {
  testsupport::TempDir root;
  Recorder rec;
  auto handle = watchers::spawn(root.path(), rec.callback());
  ASSERT_TRUE(handle) << handle.error();
  // Far more opens than the settle time holds, at the pace of a service that reads every 20 ms.
  constexpr int kOpens = 500;
  std::atomic<bool> reported{false};
  std::atomic<int> opens{0}, at_report{-1};
  std::thread locker([&] {
    while (!reported && opens < kOpens) {
      const int fd = ::open((root / "tmp/json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
      if (fd >= 0) ::close(fd);
      ++opens;
      std::this_thread::sleep_for(20ms);
    }
  });
  // The lock file alone: nothing to report, however long it goes on.
  while (opens < 50) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rec.names().empty()) << rec.names().front();
  replace(root / "tmp/app_states.json", "{}");
  const int from = opens;
  while (opens < kOpens && rec.names().empty()) std::this_thread::sleep_for(5ms);
  at_report = rec.names().empty() ? -1 : opens - from;
  reported = true;
  locker.join();
  EXPECT_GE(at_report, 0) << "reported only after the lock file was left alone, " << kOpens - from << " opens later";
  EXPECT_EQ(settled(rec, {"app_states"}), std::vector<std::string>{"app_states"});
}

TEST(Watchers, RootThroughASymbolicLink) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  Recorder rec;
  auto handle = watchers::spawn(dir / "link", rec.callback(), settling(50ms));
  ASSERT_TRUE(handle) << handle.error();
  const bool split_ok = held(50ms, [&] { testsupport::write_file(dir / "link/tmp/app_states.json", "{}"); });
  EXPECT_EQ(settled(rec, {"app_states"}, split_ok), std::vector<std::string>{"app_states"});
}

// The root swapped under the watch, however quickly, in each of the forms it comes back in:
// every document is reported once the swaps settle, and the watch goes on reporting its own
// folders' changes. Changes beside the root, in the folder above it, report nothing.
TEST(Watchers, TheRootComingBackReportsEveryDocument) {
  testsupport::TempDir dir;
  const auto root = dir / "root", aside = dir / "aside", other = dir / "other";
  std::filesystem::create_directories(root);
  Recorder rec;
  auto handle = watchers::spawn(root, rec.callback(), settling(150ms));
  ASSERT_TRUE(handle) << handle.error();
  const std::vector<std::string> all = {"config", "app_states", "service_status"};
  struct Form {
    const char* what;
    std::function<void()> swap;
  } forms[] = {
      {"moved away and back, many times", [&] {
         for (int i = 0; i < 50; ++i) {
           std::filesystem::rename(root, aside);
           std::filesystem::rename(aside, root);
         }
       }},
      {"another folder in its place", [&] {
         std::filesystem::create_directories(other);
         std::filesystem::rename(root, aside);
         std::filesystem::rename(other, root);
       }},
      {"a link in its place, then the folder back", [&] {
         std::filesystem::rename(root, other);
         std::filesystem::create_directory_symlink(aside, root);
         std::filesystem::remove(root);
         std::filesystem::rename(aside, root);
         std::filesystem::rename(other, aside);
       }},
  };
  for (auto& form : forms) {
    SCOPED_TRACE(form.what);
    rec.clear();
    const bool split_ok = held(150ms, form.swap);
    ASSERT_EQ(settled(rec, all, split_ok), all);
  }
  rec.clear();
  testsupport::write_file(dir / "beside", "x");
  std::filesystem::rename(dir / "beside", dir / "beside-moved");
  const bool split_ok = held(150ms, [&] { testsupport::write_file(root / "config/config.json", "{}"); });
  EXPECT_EQ(settled(rec, {"config"}, split_ok), std::vector<std::string>{"config"});
}

// A root this user can only read, lacking the document folders when the watch starts: each
// folder is followed from the moment it appears, what it already holds counts as changed, and
// one removed and brought back is followed again. The watch runs without the superuser's way
// past modes (the service's folder keeps it out of writing); the service's changes are made
// from this thread, which keeps it.
TEST(Watchers, AFolderThatAppearsLaterInARootThisUserCanOnlyReadIsFollowed) {
  testsupport::TempDir dir;
  const auto root = dir / "root";
  std::filesystem::create_directories(root);
  ASSERT_EQ(::chmod(root.c_str(), 0555), 0);
  testsupport::LogRecorder log;
  Recorder rec;
  common::Result<std::unique_ptr<watchers::WatchHandle>, std::string> handle = common::err(std::string("not started"));
  std::thread([&] {
    if (testsupport::give_up_folder_override()) handle = watchers::spawn(root, rec.callback(), settling(100ms));
  }).join();
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_FALSE(std::filesystem::exists(root / "config"));
  // Made as the service makes it: the folder, then its document a moment later.
  bool split_ok = held(100ms, [&] {
    std::filesystem::create_directory(root / "config");
    std::this_thread::sleep_for(50ms);
    replace(root / "config/config.json", "{}");
  });
  EXPECT_EQ(settled(rec, {"config"}, split_ok), std::vector<std::string>{"config"});
  rec.clear();
  replace(root / "config/config.json", R"({"processes":[]})");
  EXPECT_EQ(settled(rec, {"config"}), std::vector<std::string>{"config"});
  // Removed, then one made elsewhere moved in; the other folder made with its document.
  rec.clear();
  split_ok = held(100ms, [&] {
    std::filesystem::remove_all(root / "config");
    std::filesystem::create_directories(dir / "ready");
    testsupport::write_file(dir / "ready/config.json", "{}");
    std::filesystem::rename(dir / "ready", root / "config");
    std::filesystem::create_directory(root / "tmp");
    testsupport::write_file(root / "tmp/app_states.json", "{}");
  });
  const std::vector<std::string> all = {"config", "app_states", "service_status"};
  EXPECT_EQ(settled(rec, all, split_ok), all);
  rec.clear();
  replace(root / "config/config.json", "[]");
  EXPECT_EQ(settled(rec, {"config"}), std::vector<std::string>{"config"});
  // Coming and going again and again: its first coming alone is said.
  for (int i = 0; i < 50; ++i) {
    std::filesystem::remove_all(root / "config");
    std::filesystem::create_directory(root / "config");
  }
  rec.clear();
  replace(root / "config/config.json", "{}");
  EXPECT_EQ(settled(rec, {"config"}, true), std::vector<std::string>{"config"});
  EXPECT_EQ(log.count(common::log::Level::Info,
                      "watching " + (root / "config").native() + ", which appeared in a data folder vellmar can only read"),
            1)
      << testing::PrintToString(log.lines());
}

// What stands at a document folder's name replaced in each way it can be, in a root this user
// may write and in one it may only read: the watch goes to the folder standing there now, whose
// documents are reported as changed, and a write into the folder that went away, or behind a
// link or into a folder moved aside while a link or a file stands at the name, is not
// reported. Whether such a write was reported is read from the order of events: a document of
// the other folder, written after it, comes alone.
TEST(Watchers, AFolderReplacedUnderItsNameIsFollowedByItsName) {
  constexpr auto kQuiet = 60ms;
  struct Folder {
    std::string name;
    std::vector<std::string> files, docs;
    std::string sentinel_file, sentinel;  // in the other folder
  };
  const std::vector<Folder> folders = {
      {"config", {"config.json"}, {"config"}, "tmp/service_status.json", "service_status"},
      {"tmp", {"app_states.json", "service_status.json"}, {"app_states", "service_status"}, "config/config.json", "config"},
  };
  // Each way replaces `f`, using `scratch` beside the root; `quiet` is told each place that
  // stands outside the root while the way is half done. It answers the places left outside.
  using Quiet = std::function<void(const std::filesystem::path&)>;
  using Paths = std::vector<std::filesystem::path>;
  struct Way {
    const char* what;
    std::function<Paths(const std::filesystem::path& f, const std::filesystem::path& scratch, const Quiet& quiet)> replace;
  } ways[] = {
      {"removed and made again",
       [](const auto& f, const auto&, const Quiet&) {
         std::filesystem::remove_all(f);
         std::filesystem::create_directory(f);
         return Paths{};
       }},
      {"renamed away and made again",
       [](const auto& f, const auto& scratch, const Quiet&) {
         std::filesystem::rename(f, scratch / "old");
         std::filesystem::create_directory(f);
         return Paths{scratch / "old"};
       }},
      {"another folder moved in",
       [](const auto& f, const auto& scratch, const Quiet&) {
         std::filesystem::create_directory(scratch / "ready");
         std::filesystem::rename(f, scratch / "old");
         std::filesystem::rename(scratch / "ready", f);
         return Paths{scratch / "old"};
       }},
      {"a link, then a real folder",
       [](const auto& f, const auto& scratch, const Quiet& quiet) {
         std::filesystem::create_directory(scratch / "outside");
         std::filesystem::rename(f, scratch / "old");
         std::filesystem::create_directory_symlink(scratch / "outside", f);
         quiet(scratch / "outside");
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
         return Paths{scratch / "old", scratch / "outside"};
       }},
      {"a file, then a folder",
       [](const auto& f, const auto& scratch, const Quiet& quiet) {
         std::filesystem::rename(f, scratch / "old");
         testsupport::write_file(f, "not a folder");
         quiet(scratch / "old");
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
         return Paths{scratch / "old"};
       }},
  };
  // A late duplicate of a 60 ms quiet time shows well within this.
  constexpr auto kLinger = 150ms;
  // The two roots side by side, each with its own watch and recorder.
  auto run = [&](const bool read_only) {
    testsupport::TempDir dir;
    const auto root = dir / "root";
    for (const auto& f : folders) std::filesystem::create_directories(root / f.name);
    if (read_only) {
      ASSERT_EQ(::chmod(root.c_str(), 0555), 0);
    }
    Recorder rec;
    common::Result<std::unique_ptr<watchers::WatchHandle>, std::string> handle = common::err(std::string("not started"));
    // The watch meets the root as an ordinary user would; the changes keep this thread's way.
    std::thread([&] {
      if (!read_only || testsupport::give_up_folder_override()) handle = watchers::spawn(root, rec.callback(), settling(kQuiet));
    }).join();
    ASSERT_TRUE(handle) << handle.error();
    // The folder's documents written into `place` go unreported: the sentinel, written after
    // them, comes alone.
    auto unreported = [&](const Folder& f, const Paths& places) {
      if (places.empty()) return;
      rec.clear();
      for (const auto& place : places)
        for (const auto& file : f.files) testsupport::write_file(place / file, "{\"outside\":true}");
      testsupport::write_file(root / f.sentinel_file, "{}");
      EXPECT_EQ(settled(rec, {f.sentinel}, false, kLinger), std::vector<std::string>{f.sentinel})
          << "a write beside the root, into " << places.front().filename() << " or after it, was reported";
    };
    int round = 0;
    for (auto& way : ways) {
      SCOPED_TRACE(std::string(way.what) + (read_only ? ", in a root only read" : ", in a writable root"));
      std::map<const Folder*, Paths> outside;
      for (const auto& f : folders) {
        const auto scratch = dir / common::format("{}-{}", f.name, round);
        std::filesystem::create_directory(scratch);
        rec.clear();
        Paths left;
        const bool split_ok = held(kQuiet, [&] {
          left = way.replace(root / f.name, scratch, [&](const std::filesystem::path& place) {
            // Once the watch has heard of what stands at the name now.
            EXPECT_EQ(settled(rec, f.docs, true, kLinger), f.docs);
            unreported(f, {place});
            rec.clear();
          });
        });
        EXPECT_EQ(settled(rec, f.docs, split_ok, kLinger), f.docs) << f.name << " replaced";
        if (HasFailure()) return;
        outside[&f] = left;
      }
      ++round;
      for (const auto& [f, places] : outside) unreported(*f, places);
      if (HasFailure()) return;
      // The folders standing there now are watched.
      rec.clear();
      const bool apart_ok = held(kQuiet, [&] {
        testsupport::write_file(root / "config/config.json", "{}");
        testsupport::write_file(root / "tmp/service_status.json", "{}");
      });
      EXPECT_EQ(settled(rec, {"config", "service_status"}, apart_ok, kLinger), (std::vector<std::string>{"config", "service_status"}));
      // The first step that fails is named; the rest would each wait out their patience.
      if (HasFailure()) return;
    }
  };
  std::thread read_only(run, true);
  run(false);
  read_only.join();
}

// Every watch held on one of this process's notifiers.
int watches_held() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::string text = testsupport::read_file(e.path());
    for (auto at = text.find("inotify wd:"); at != std::string::npos; at = text.find("inotify wd:", at + 1)) ++n;
  }
  return n;
}

// Names churned fast, the folders that went kept beside the root: the watch stays on what
// stands at each name now, so what it holds does not grow with the churn (the root's name
// above it, the root, and one folder per name).
TEST(Watchers, ChurnedNamesKeepOneWatchEach) {
  testsupport::TempDir dir;
  const auto root = dir / "root";
  std::filesystem::create_directories(root);
  Recorder rec;
  auto handle = watchers::spawn(root, rec.callback(), settling(50ms));
  ASSERT_TRUE(handle) << handle.error();
  const int at_start = watches_held();
  EXPECT_EQ(at_start, 4);
  std::filesystem::create_directory(dir / "aside");
  for (int i = 0; i < 300; ++i) {
    const auto old = dir / "aside" / std::to_string(i);
    std::filesystem::create_directory(old);
    std::filesystem::rename(root / (i % 2 ? "config" : "tmp"), old / "f");
    if (i % 3 == 0) {
      std::filesystem::create_directory_symlink(old / "f", root / (i % 2 ? "config" : "tmp"));
      std::filesystem::remove(root / (i % 2 ? "config" : "tmp"));
    }
    std::filesystem::create_directory(root / (i % 2 ? "config" : "tmp"));
  }
  const std::vector<std::string> all = {"config", "app_states", "service_status"};
  EXPECT_EQ(settled(rec, all, true), all);
  EXPECT_EQ(watches_held(), at_start);
  rec.clear();
  testsupport::write_file(root / "config/config.json", "{}");
  EXPECT_EQ(settled(rec, {"config"}), std::vector<std::string>{"config"});
}

using testsupport::held_kb;

// The thread `tid` (0: the caller) kept to one processor.
bool pin(pid_t tid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(tid, sizeof one, &one) == 0;
}

// Another program churning a root as fast as its threads can, until it is stopped or its end
// comes: one thread swaps "config" and "tmp" (config to x, tmp to config, x to tmp), and each
// of `writers` more keeps a file of its own open in each of the two folders, wherever the swaps
// put them, and writes a byte into them in turn. Together they make more events than one
// reader keeps up with.
class Churn {
 public:
  // `cpu`: the one processor the writers run on, where one is given, and then without swaps:
  // each swap leaves the watcher a moment without a watch on one of the folders, where the
  // writes made then go unseen.
  Churn(const std::filesystem::path& root, int writers, std::optional<int> cpu = std::nullopt)
      : config_((root / "config").native()), tmp_((root / "tmp").native()), aside_((root / "x").native()) {
    for (int i = 0; i < writers; ++i)
      for (const auto& folder : {config_, tmp_}) {
        const std::string file = folder + "/churn-" + std::to_string(i);
        files_.emplace_back(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!files_.back().valid()) failed_ = true;
      }
    if (!cpu) threads_.emplace_back([this] {
      while (going()) {
        if (::rename(config_.c_str(), aside_.c_str()) != 0 || ::rename(tmp_.c_str(), config_.c_str()) != 0 ||
            ::rename(aside_.c_str(), tmp_.c_str()) != 0) {
          failed_ = true;
          return;
        }
        swaps_.fetch_add(1, std::memory_order_relaxed);
      }
    });
    for (int i = 0; i < writers; ++i)
      threads_.emplace_back([this, i, cpu] {
        if (cpu && !pin(0, *cpu)) failed_ = true;
        // In turn: two writes of one file in a row would make one event.
        const int fds[2] = {files_[2 * i].get(), files_[2 * i + 1].get()};
        while (going()) {
          for (int k = 0; k < 256; ++k)
            if (::pwrite(fds[k % 2], "x", 1, 0) != 1) {
              failed_ = true;
              return;
            }
          writes_.fetch_add(256, std::memory_order_relaxed);
        }
      });
  }
  ~Churn() { stop(); }
  // Ends the churn once its writers wrote `more` times more, or by `at`, even where nothing
  // stops it.
  void end_after(long more, std::chrono::steady_clock::time_point at) {
    last_write_ = writes_.load() + more;
    end_ = at;
  }
  // Whether a thread of it met its end.
  bool over() const { return over_.load(); }
  long swaps() const { return swaps_.load(); }
  long writes() const { return writes_.load(); }
  bool failed() const { return failed_.load(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  bool going() {
    if (stop_.load(std::memory_order_relaxed)) return false;
    if (std::chrono::steady_clock::now() < end_.load() && writes_.load() < last_write_.load()) return true;
    over_ = true;
    return false;
  }
  const std::string config_, tmp_, aside_;
  std::vector<sys::Fd> files_;
  std::atomic<bool> stop_{false}, failed_{false}, over_{false};
  std::atomic<long> swaps_{0}, writes_{0}, last_write_{std::numeric_limits<long>::max()};
  std::atomic<std::chrono::steady_clock::time_point> end_{std::chrono::steady_clock::time_point::max()};
  std::vector<std::thread> threads_;
};

// The thread of this process with this name (0: none).
pid_t thread_named(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return static_cast<pid_t>(std::stol(e.path().filename()));
  }
  return 0;
}

// A root below a deep data folder churned by another program, its document folders swapped and
// files in them written faster than the watcher reads: what the watcher holds does not grow
// between two points of the churn (a few bytes kept per event would, by hundreds of kB a second), a
// stop asked for during the churn comes while the churn still goes on (a reader that waits for
// an empty queue would wait for its end), and once the churn ends every document is reported
// and followed as before.
TEST(Watchers, SwapsAsFastAsTheyComeGrowNothingAndHoldNoStop) {
  // Far above what the watcher's own allocations vary by under the churn (a few kB; the
  // resident size moves by pages), far below what one keeping 4 bytes per event gains in the
  // time it reads a few hundred thousand of them.
  constexpr long kGrowthKb = 256;
  // More than one reader keeps up with; on the one processor it shares with them, fewer do.
  constexpr int kWriters = 6;
  // One writer on the processor the watcher is kept to outpaces it where the watcher's reading
  // of an event costs more than the writer's write: under the sanitizers, which slow the
  // watcher's own code and not the system's. Otherwise the watcher is left a smaller share of
  // that processor (nice 10: about a tenth of the writer's).
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kStopNice = 0;
#else
  constexpr int kStopNice = 10;
#endif
  constexpr int kStopWriters = 1;
  testsupport::TempDir dir;
  std::filesystem::path deep = dir.path();
  for (char c : std::string("abcd")) deep /= std::string(60, c);
  const auto root = deep / "root";
  for (const char* f : {"config", "tmp"}) std::filesystem::create_directories(root / f);
  const std::vector<std::string> all = {"config", "app_states", "service_status"};
  Recorder rec;
  // A quiet time long enough that a busy machine holding the watcher between two reads of the
  // churn seldom splits what it reports.
  constexpr auto kQuiet = 500ms;
  auto handle = watchers::spawn(root, rec.callback(), settling(kQuiet));
  ASSERT_TRUE(handle) << handle.error();
  long first_kb = 0, most_kb = 0, swaps = 0, writes = 0;
  {
    // The first point once the watcher has met every kind of the churn's events; the second
    // after a few seconds more, or as soon as it held more than the allowance.
    Churn churn(root, kWriters);
    while (churn.swaps() < 1000 && !churn.failed()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(500ms);
    first_kb = most_kb = held_kb();
    const long swaps_at_first = churn.swaps(), writes_at_first = churn.writes();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && most_kb <= first_kb + kGrowthKb) {
      std::this_thread::sleep_for(5ms);
      most_kb = std::max(most_kb, held_kb());
    }
    swaps = churn.swaps() - swaps_at_first;
    writes = churn.writes() - writes_at_first;
    churn.stop();
    ASSERT_FALSE(churn.failed());
    // What it reported while the churn went on is not what it owes for it.
    rec.clear();
  }
  EXPECT_LE(most_kb - first_kb, kGrowthKb) << "the watcher grew from " << first_kb << " kB to " << most_kb
                                           << " kB through " << swaps << " swaps and " << writes << " writes";
  EXPECT_EQ(settled(rec, all, true, 2 * kQuiet), all) << swaps << " swaps";
  rec.clear();
  testsupport::write_file(root / "config/config.json", "{}");
  EXPECT_EQ(settled(rec, {"config"}), std::vector<std::string>{"config"});

  // Stopped while the churn's writers go on, on the one processor the watcher is kept to (as
  // on a machine busy with them), where they add to what is queued faster than it reads. A stop
  // reads no more than was queued when it was asked for, at most the system's queue of events,
  // so it comes while they write many times that, whatever the machine's load (which slows
  // them alike); a reader that waits for an empty queue waits for their end.
  long queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  const long writes_after_the_stop = 128 * queue;
  long written_meanwhile = 0;
  std::chrono::nanoseconds stop{0};
  bool over = false;
  {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
    const pid_t watcher = thread_named("vellmar-watcher");
    ASSERT_NE(watcher, 0);
    ASSERT_TRUE(pin(watcher, cpu));
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(watcher), kStopNice), 0);
    Churn churn(root, kStopWriters, cpu);
    while (churn.writes() < queue && !churn.failed()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    const long written_before = churn.writes();
    const auto start = std::chrono::steady_clock::now();
    churn.end_after(writes_after_the_stop, start + 120s);
    handle->reset();
    stop = std::chrono::steady_clock::now() - start;
    over = churn.over();
    written_meanwhile = churn.writes() - written_before;
    churn.stop();
    ASSERT_FALSE(churn.failed());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stop).count();
  EXPECT_FALSE(over) << "the stop took " << ms << " ms: it came only once the writers had written "
                     << writes_after_the_stop << " times more and ended";
  std::printf("held at the first point %ld kB, at most %ld kB after, through %ld swaps and %ld writes; the stop came "
              "after %ld writes (the writers end after %ld), in %ld ms\n",
              first_kb, most_kb, swaps, writes, written_meanwhile, writes_after_the_stop, static_cast<long>(ms));
}

// Runs `body` in a child process with a user namespace of its own, where this account's limit
// `which` ("max_inotify_watches" on folder watches, "max_inotify_instances" on notifiers) is
// the child's to set (the machine's stays as it is); the lines it said, or the one line saying
// why no such namespace could be had. The body may make only calls that are safe after a fork
// (this test's own threads are gone by then).
std::vector<std::string> with_own_watch_limit(
    const std::function<void(const std::function<void(const std::string&)>& say,
                             const std::function<void(int)>& limit)>& body,
    const std::string& which = "max_inotify_watches") {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"no pipe"};
  const uid_t uid = ::geteuid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    auto say = [fd = out[1]](const std::string& line) {
      std::string text = line + "\n";
      (void)!::write(fd, text.data(), text.size());
    };
    auto put = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (::unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/uid_map", common::format("0 {} 1", uid))) {
      say(std::string("no user namespace of this test's own: ") + std::strerror(errno));
      ::_exit(0);
    }
    const std::string limit_file = "/proc/sys/user/" + which;
    body(say, [&](int n) {
      if (!put(limit_file.c_str(), std::to_string(n))) say("could not set the limit " + which);
    });
    ::_exit(0);
  }
  ::close(out[1]);
  auto [text, status] = testsupport::read_and_reap(out[0], child);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("the child ended badly");
  return lines;
}

// Watches the system has no room for (this account's watch limit reached): at the start, and
// for a folder made again at a document folder's name. Each refusal is said once in words,
// however often it is tried and the name changes, and the watch is placed once there is room:
// what it watches is then reported, and followed from then on. Nothing fails for it.
TEST(Watchers, AWatchTheSystemHasNoRoomForIsSaidOnceAndPlacedOnceThereIsRoom) {
  testsupport::TempDir dir;
  const auto root = dir / "root";
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "tmp");
  const std::string config = (root / "config").native();
  auto refused = [](const std::filesystem::path& what) {
    return "could not watch " + what.native() +
           ": the folder watches this account may place are all in use (the system's fs.inotify.max_user_watches, "
           "which other programs' watches count towards) — vellmar keeps trying, and follows it from the moment a "
           "watch can be placed";
  };
  auto back = [](const std::filesystem::path& what) {
    return "watching " + what.native() + " again: the system lets vellmar place its watch now";
  };
  const std::vector<std::string> all = {"config", "app_states", "service_status"};
  auto lines = with_own_watch_limit([&](const auto& say, const auto& limit) {
    using Level = common::log::Level;
    watchers::Options options = settling(50ms);
    options.retry = 100ms;
    auto until = [](const std::function<bool()>& met) {
      for (int i = 0; i < 2000 && !met(); ++i) std::this_thread::sleep_for(10ms);
      return met();
    };
    auto names = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& n : v) out += (out.empty() ? "" : " ") + n;
      return out;
    };
    {
      // At the start: room for the root's own watch only.
      testsupport::LogRecorder log;
      Recorder rec;
      limit(1);
      auto handle = watchers::spawn(root, rec.callback(), options);
      say(handle ? "started" : "not started: " + handle.error());
      if (!handle) return;
      std::this_thread::sleep_for(5 * options.retry);
      say(common::format("at the start, refusals said: {} {} {}", log.count(Level::Warn, refused(root / "config")),
                         log.count(Level::Warn, refused(root / "tmp")), log.count(Level::Warn, refused(dir.path()))));
      limit(100);
      say("once there is room: " + names(settled(rec, all, true)));
      say(until([&] { return log.count(Level::Info, "again: the system lets vellmar place its watch now") == 3; })
              ? common::format("returns said: {} {} {}", log.count(Level::Info, back(root / "config")),
                               log.count(Level::Info, back(root / "tmp")), log.count(Level::Info, back(dir.path())))
              : "returns not said");
      rec.clear();
      testsupport::write_file(root / "config/config.json", "{}");
      say("then: " + names(settled(rec, {"config"})));
    }
    {
      // A folder made again at the configuration's name while there is no room for another.
      testsupport::LogRecorder log;
      Recorder rec;
      auto handle = watchers::spawn(root, rec.callback(), options);
      if (!handle) return say("not started again: " + handle.error());
      limit(3);
      for (int i = 0; i < 20; ++i) {
        std::filesystem::rename(root / "config", root / ("config." + std::to_string(i)));
        std::filesystem::create_directory(root / "config");
        if (i == 0) say(until([&] { return log.count(Level::Warn, refused(root / "config")) > 0; }) ? "refused" : "not refused");
      }
      std::this_thread::sleep_for(5 * options.retry);
      say(common::format("refusals said: {}", log.count(Level::Warn, refused(root / "config"))));
      rec.clear();
      limit(100);
      say(until([&] { return log.count(Level::Info, back(root / "config")) > 0; }) ? "placed" : "not placed");
      say("once there is room: " + names(settled(rec, {"config"}, true)));
      rec.clear();
      testsupport::write_file(root / "config/config.json", "{\"a\":1}");
      say("then: " + names(settled(rec, {"config"})));
      say(common::format("returns said: {}", log.count(Level::Info, back(root / "config"))));
    }
  });
  if (lines.size() == 1 && lines[0].starts_with("no user namespace")) GTEST_SKIP() << lines[0];
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "started",
                       "at the start, refusals said: 1 1 1",
                       "once there is room: config app_states service_status",
                       "returns said: 1 1 1",
                       "then: config",
                       "refused",
                       "refusals said: 1",
                       "placed",
                       "once there is room: config",
                       "then: config",
                       "returns said: 1",
                   }));
}

// No notifier to be had as the watch starts (this account's notifiers all in use by other
// programs): the watch starts all the same and says so once, also when it is started anew for
// a root replaced meanwhile; once there is room it watches, every document is reported, and
// changes are followed from then on.
TEST(Watchers, ANotifierTheSystemHasNoRoomForIsSaidOnceAndStartedOnceThereIsRoom) {
  testsupport::TempDir dir;
  const auto root = dir / "root";
  std::filesystem::create_directories(root);
  const std::string refused = "could not watch " + root.native() +
                              ": the file watchers this account may start are all in use (the system's "
                              "fs.inotify.max_user_instances, which other programs' watchers count towards) — vellmar "
                              "keeps trying, and follows it from the moment it can start its file watcher";
  const std::string back = "watching " + root.native() + " now: the system lets vellmar start its file watcher";
  auto lines = with_own_watch_limit(
      [&](const auto& say, const auto& limit) {
        using Level = common::log::Level;
        watchers::Options options = settling(50ms);
        options.retry = 100ms;
        testsupport::LogRecorder log;
        Recorder rec;
        limit(0);
        auto handle = watchers::spawn(root, rec.callback(), options);
        if (!handle) return say("not started: " + handle.error());
        std::this_thread::sleep_for(5 * options.retry);
        // The root replaced while there is still no room: the program starts its watch anew.
        std::filesystem::rename(root, dir / "old-root");
        std::filesystem::create_directory(root);
        auto again = watchers::spawn(root, rec.callback(), options);
        if (!again) return say("not started anew: " + again.error());
        handle->reset();
        std::this_thread::sleep_for(5 * options.retry);
        say(common::format("refusals said: {}, reported: {}", log.count(Level::Warn, refused), rec.names().size()));
        auto joined = [](const std::vector<std::string>& v) {
          std::string out;
          for (const auto& n : v) out += (out.empty() ? "" : " ") + n;
          return out;
        };
        limit(100);
        say("once there is room: " + joined(settled(rec, {"config", "app_states", "service_status"}, true)));
        rec.clear();
        testsupport::write_file(root / "config/config.json", "{}");
        say("then: " + joined(settled(rec, {"config"})));
        say(common::format("refusals said: {}, returns said: {}", log.count(Level::Warn, refused),
                           log.count(Level::Info, back)));
      },
      "max_inotify_instances");
  if (lines.size() == 1 && lines[0].starts_with("no user namespace")) GTEST_SKIP() << lines[0];
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "refusals said: 1, reported: 0",
                       "once there is room: config app_states service_status",
                       "then: config",
                       "refusals said: 1, returns said: 1",
                   }));
}

// A root this user may write whose configuration folder is a link or a file as the watch
// starts: the watch starts all the same (the other folder made where missing), says in the
// log that it waits, reports nothing written behind the link, and follows the folder that
// stands there later.
TEST(Watchers, AWritableRootsFolderThatIsALinkOrAFileAtTheStartIsWaitedFor) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& config, const std::filesystem::path& outside)> put;
  } cases[] = {
      {"a link", [](const auto& config, const auto& outside) { std::filesystem::create_directory_symlink(outside, config); }},
      {"a file", [](const auto& config, const auto&) { testsupport::write_file(config, "not a folder"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const auto root = dir / "root", outside = dir / "outside", config = root / "config";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    c.put(config, outside);
    testsupport::LogRecorder log;
    Recorder rec;
    auto handle = watchers::spawn(root, rec.callback(), settling(50ms));
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_TRUE(std::filesystem::is_directory(root / "tmp"));
    EXPECT_EQ(log.count(common::log::Level::Warn, "not watching " + config.native() + ": "), 1) << testing::PrintToString(log.lines());
    EXPECT_EQ(log.count(common::log::Level::Warn, "it is watched from the moment a folder stands there"), 1);
    // Behind the link: unreported; the document written after it comes alone.
    testsupport::write_file(outside / "config.json", "{}");
    testsupport::write_file(root / "tmp/service_status.json", "{}");
    EXPECT_EQ(settled(rec, {"service_status"}), std::vector<std::string>{"service_status"});
    rec.clear();
    const bool split_ok = held(50ms, [&] {
      std::filesystem::remove(config);
      std::filesystem::create_directory(config);
      testsupport::write_file(config / "config.json", "{}");
    });
    EXPECT_EQ(settled(rec, {"config"}, split_ok), std::vector<std::string>{"config"});
    rec.clear();
    testsupport::write_file(config / "config.json", "{\"a\":1}");
    EXPECT_EQ(settled(rec, {"config"}), std::vector<std::string>{"config"});
  }
}

// A document folder gone from a root this user may write (removed, or renamed away with nothing
// put in its place) is made again, as at the start, and followed; the program is told each
// folder where another stands now than before, once the changes settle, so that what it keeps
// there goes into it. Said once in the log however often it goes.
TEST(Watchers, AFolderGoneFromAWritableRootIsMadeAgain) {
  testsupport::TempDir dir;
  const auto root = dir / "root";
  std::filesystem::create_directories(root);
  struct Told {
    std::mutex mu;
    std::vector<std::string> folders;
    std::vector<std::string> now() {
      std::lock_guard lock(mu);
      return folders;
    }
  } told;
  watchers::Options options = settling(50ms);
  options.retry = 100ms;
  options.replaced = [&told](std::string_view folder) {
    std::lock_guard lock(told.mu);
    told.folders.emplace_back(folder);
  };
  testsupport::LogRecorder log;
  Recorder rec;
  auto handle = watchers::spawn(root, rec.callback(), options);
  ASSERT_TRUE(handle) << handle.error();
  const std::vector<std::string> all = {"config", "app_states", "service_status"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    rec.clear();
    std::filesystem::remove_all(root / "config");
    std::filesystem::rename(root / "tmp", dir / ("tmp-away-" + std::to_string(round)));
    EXPECT_EQ(settled(rec, all, true), all);
    EXPECT_TRUE(std::filesystem::is_directory(root / "config"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "tmp"));
    auto names = settled([&] { return distinct(told.now()); }, {"config", "tmp"});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config", "tmp"}));
    {
      std::lock_guard lock(told.mu);
      told.folders.clear();
    }
    rec.clear();
    testsupport::write_file(root / "config/config.json", "{}");
    EXPECT_EQ(settled(rec, {"config"}), std::vector<std::string>{"config"});
    if (HasFailure()) return;
  }
  // Another folder moved in at a name: told as well; the folder moved in is the one watched.
  std::filesystem::create_directory(dir / "ready");
  std::filesystem::rename(dir / "ready", root / "tmp");
  EXPECT_EQ(settled([&] { return distinct(told.now()); }, {"tmp"}), std::vector<std::string>{"tmp"});
  const std::string made = root.native() + "/config was gone from vellmar's data folder: made it again";
  EXPECT_EQ(log.count(common::log::Level::Info, made), 1) << testing::PrintToString(log.lines());
}

}  // namespace
