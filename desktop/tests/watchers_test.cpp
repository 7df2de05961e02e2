#include "watchers/watchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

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
  auto handle = watchers::spawn(root.path(), rec.callback(), 400ms);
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
  // where no gap in it reached the quiet time: a busy machine may hold this thread longer, and
  // then the watcher is right to have flushed in between, so only the widest gap as it
  // really was decides what is owed.
  auto widest = std::chrono::steady_clock::duration::zero();
  auto last = std::chrono::steady_clock::now();
  auto gap = [&] {
    auto now = std::chrono::steady_clock::now();
    widest = std::max(widest, now - last);
    last = now;
  };
  for (int i = 0; i < 5; ++i) {
    replace(root / "tmp/service_status.json", "{}");
    gap();
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(60ms);
  auto early = rec.names();
  gap();
  if (widest < 400ms) {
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

TEST(Watchers, RootThroughASymbolicLink) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  Recorder rec;
  auto handle = watchers::spawn(dir / "link", rec.callback(), 50ms);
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
  auto handle = watchers::spawn(root, rec.callback(), 150ms);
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
  Recorder rec;
  common::Result<std::unique_ptr<watchers::WatchHandle>, std::string> handle = common::err(std::string("not started"));
  std::thread([&] {
    if (testsupport::give_up_folder_override()) handle = watchers::spawn(root, rec.callback(), 100ms);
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
      if (!read_only || testsupport::give_up_folder_override()) handle = watchers::spawn(root, rec.callback(), kQuiet);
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
  auto handle = watchers::spawn(root, rec.callback(), 50ms);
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

}  // namespace
