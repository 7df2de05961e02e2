// A page floods the built-in disk questions with listings of a folder, in a running
// application on a private X server and bus, and asks a question that touches no disk all
// through it; once with a folder of a few hundred entries and once with one of a few
// thousand. What holds however busy the machine is, whatever the listing's size: each quick
// question waits behind no more listings than the page is handed before it took them
// (counted in listings the page received meanwhile), the listings begun never run further
// ahead of the answers handed to the page than the bytes allowed on their way there hold (a
// count, whatever the heap of the process does beside it), and every listing is answered or
// refused in the pool's own words. A page that goes amid a flood leaves no answer holding
// room, and the next page's listings are answered. Then the program ends with a thousand
// listings in line, and most of them never run. How long the quick question waits, how far
// the heap grows and how long the exit takes, the shell's flood bench prints.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/builtin.h"
#include "shell/tests/disk_flood.h"
#include "shell/tests/page_fixture.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace flood = shell_test::flood;

// Entries in the folder, listings asked for at once, and how long the page is busy with each
// listing it gets: each listing's answer is about 110 KB or 560 KB, so that the bytes allowed
// on their way to the page hold a few dozen or a dozen of them, and the flood is more than
// twice that and no more: each listing is bytes that the process copies and maps several
// times, which a busy machine makes slow. The page is slower to take the listings than the
// disk is to make them, so that they pile up on their way to it as far as they are let: as
// far as the page is handed them unread when they are paced, and several times that when
// they are not.
struct Size {
  int entries;
  int listings;
  int busy_ms;
};
// Under the sanitizer every large block the process copies is a mapping made and unmapped,
// which a busy machine makes many times slower: there, the larger folder alone shows the
// same bounds, and the plain build shows both.
#if defined(__SANITIZE_ADDRESS__)
constexpr Size kSizes[] = {{2000, 48, 15}};
#else
constexpr Size kSizes[] = {{400, 200, 4}, {2000, 48, 15}};
#endif
constexpr std::size_t kFolders = std::size(kSizes);

// Quick questions asked through each flood, and the listings in line when the program ends.
constexpr int kAsks = 10;
constexpr int kExitLine = 1000;
// A page that goes marks its world; the next page's has no such mark.
constexpr const char* kNextPage = "return !window.stalled && document.readyState === 'complete';";

// The listings of one folder, counted where a listing turns its open folder into a directory
// stream: this executable's fdopendir stands in front of the C library's. And the answers
// handed to the page, counted where the loop hands one to the web engine: every answer larger
// than a quick one is a listing.
std::atomic<dev_t> counted_dev{0};
std::atomic<ino_t> counted_ino{0};
std::atomic<long> listings{0};
constexpr std::size_t kListingAtLeast = 4096;
std::atomic<long> answers{0};
std::atomic<std::size_t> answer_bytes{0};
// The most listings begun and not yet handed to the page, seen as one begins.
std::atomic<long> most_ahead{0};

}  // namespace

extern "C" DIR* fdopendir(int fd) {
  static auto real = reinterpret_cast<DIR* (*)(int)>(::dlsym(RTLD_NEXT, "fdopendir"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_ino == counted_ino && st.st_dev == counted_dev) {
    const long ahead = ++listings - answers;
    long most = most_ahead;
    while (ahead > most && !most_ahead.compare_exchange_weak(most, ahead)) {
    }
  }
  return real(fd);
}

extern "C" void webkit_web_view_call_async_javascript_function(WebKitWebView* view, const gchar* body, gssize length,
                                                               GVariant* arguments, const char* world,
                                                               const char* source, GCancellable* cancellable,
                                                               GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(WebKitWebView*, const gchar*, gssize, GVariant*, const char*, const char*, GCancellable*,
                        GAsyncReadyCallback, gpointer);
  static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "webkit_web_view_call_async_javascript_function"));
  // As the engine does, it only reads the arguments: what the caller made stays the caller's.
  if (GVariant* text = arguments ? g_variant_lookup_value(arguments, "text", G_VARIANT_TYPE_STRING) : nullptr) {
    gsize n = 0;
    (void)g_variant_get_string(text, &n);
    if (n >= kListingAtLeast) {
      answer_bytes = n;
      ++answers;
    }
    g_variant_unref(text);
  }
  real(view, body, length, arguments, world, source, cancellable, callback, data);
}

namespace {

// The listings since the last call; the answers' count starts again with them.
long take_listings() {
  answers = 0;
  most_ahead = 0;
  return listings.exchange(0);
}

// Listings of `folder` are counted from now on.
void count_listings_of(const fs::path& folder) {
  struct stat st {};
  ::stat(folder.c_str(), &st);
  counted_dev = st.st_dev;
  counted_ino = st.st_ino;
}

// What one flood showed.
struct Seen {
  std::string one, flood;
  long warm_listings = 0, flood_listings = 0, ahead = 0;
  std::size_t one_answer = 0;
};

// The shell runs once per process: one application floods each folder in turn.
class ShellDiskFlood : public ::testing::Test {
 protected:
  ShellDiskFlood() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    for (const auto& s : kSizes)
      folders_.push_back(flood::make_folder(home_.dir() / std::to_string(s.entries), s.entries));
  }

  shell::AppConfig config() {
    std::vector<std::string> scope;
    for (const auto& f : folders_) scope.push_back((f / "**").native());
    return shell_test::one_page_config("com.vellmar.floodtest", "flood", "3.2.1", {"fs.read_dir", "app.version"},
                                       scope);
  }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-flood"};
  std::vector<fs::path> folders_;
};

TEST_F(ShellDiskFlood, QuickCallsGoAheadOfTheFloodMemoryStaysBoundedAndAnExitLeavesTheLineUnrun) {
  auto owned = std::make_unique<shell::App>(config());
  shell::App& app = *owned;
  bool loaded = true;
  Seen seen[kFolders];
  std::string queued, reloaded, next_page;
  std::size_t after_reload = 1;
  std::thread driver;
  app.on_setup = [&](shell::App& a, const shell::Launch&) -> common::Result<common::Ok, std::string> {
    a.window("main")->show();
    driver = std::thread([&] {
      shell_test::Page main{app, "main", std::string(shell_test::kInvoke), 240s};
      if (!main.wait_loaded()) {
        loaded = false;
        app.exit(0);
        return;
      }
      auto next_page_loaded = [&] { return shell_test::polled([&] { return main.script(kNextPage) == "true"; }); };
      for (std::size_t i = 0; i < kFolders; ++i) {
        const auto& folder = folders_[i];
        Seen& s = seen[i];
        count_listings_of(folder);
        // One listing first, so that the pool's threads and the answer path are warm.
        (void)take_listings();
        s.one = main.script("const r = await invoke('shell:fs.read_dir', { path: args.p }); return r.ok.length;",
                            R"({"p":)" + shell_test::json_string(folder.native()) + "}");
        s.one_answer = answer_bytes;
        s.warm_listings = take_listings();
        s.flood = main.script(flood::kFloodScript,
                              flood::flood_args(folder, kSizes[i].entries, kSizes[i].listings, kAsks, kSizes[i].busy_ms));
        s.ahead = most_ahead;
        s.flood_listings = take_listings();
      }
      // The page goes while its listings are being answered and more wait for it: those it will
      // never take give their room back, and the next page's listings are answered.
      const std::string big = R"({"p":)" + shell_test::json_string(folders_.back().native()) + "}";
      reloaded = main.script(R"JS(
let listed = 0;
for (let i = 0; i < 40; ++i) invoke('shell:fs.read_dir', { path: args.p }).then((r) => { if (r.ok) ++listed; });
while (listed < 3) await new Promise((r) => setTimeout(r, 5));
window.stalled = true;
location.reload();
return listed;)JS",
                             big);
      if (next_page_loaded()) {
        auto held = [&] { return shell::run_on_main([&] { return app.page_holdings().answer_bytes; }).get(); };
        // The old page's listings still running may hold room for a moment as they pass by;
        // what counts is that the room comes back, so the look that saw it back is the one kept.
        (void)shell_test::polled([&] { return (after_reload = held()) == 0; });
        next_page =
            main.script("const r = await invoke('shell:fs.read_dir', { path: args.p }); return r.ok.length;", big);
      }
      // The program ends with a long line: the calls still waiting end unrun, rather than
      // holding the exit for every listing the page asked for.
      count_listings_of(folders_[0]);
      queued = main.script(flood::kLineScript, flood::line_args(folders_[0], kExitLine));
      app.exit(0);
    });
    return common::ok;
  };
  char arg0[] = "shell-flood-test";
  char* argv[] = {arg0, nullptr};
  int code = app.run(1, argv);
  if (driver.joinable()) driver.join();
  owned.reset();
  const long line_listings = take_listings();
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(loaded);

  for (std::size_t i = 0; i < kFolders; ++i) {
    const int entries = kSizes[i].entries, flooded = kSizes[i].listings;
    const Seen& s = seen[i];
    SCOPED_TRACE(common::format("the folder of {} entries", entries));
    ASSERT_EQ(s.one, std::to_string(entries));
    ASSERT_EQ(s.warm_listings, 1) << "a listing reads its folder once";

    auto f = flood::Flood::parse(s.flood);
    ASSERT_TRUE(f) << s.flood;
    std::printf("flood of %d listings of %d entries: %s\n", flooded, entries, s.flood.substr(0, 300).c_str());
    EXPECT_EQ(f->other, "") << s.flood;
    EXPECT_EQ(f->listed + f->refused, static_cast<std::uint64_t>(flooded)) << s.flood;
    EXPECT_GE(f->listed, 1u) << s.flood;
    EXPECT_EQ(s.flood_listings, static_cast<long>(f->listed));
    EXPECT_EQ(f->version, "3.2.1") << s.flood;
    // Each quick question waits behind no more listings than the page is handed before it took
    // them (the bytes it may hold untaken, and one), wherever in the flood it was asked, so that
    // the page keeps getting answers all through it. The page counts as many again: those
    // handed in their place as it took them, which may reach it in the same turn as the quick
    // answer, before its wait resumes.
    ASSERT_FALSE(f->asks.empty());
    std::uint64_t came_while_waiting = 0, during = 0;
    for (const auto& a : f->asks) {
      came_while_waiting = std::max(came_while_waiting, a.answered_at - a.at);
      if (a.answered_at < static_cast<std::uint64_t>(flooded)) ++during;
    }
    ASSERT_GT(s.one_answer, kListingAtLeast);
    const std::uint64_t page_allowed = 2 * (shell::builtin::kPageDiskBytes / s.one_answer + 1);
    std::printf("%zu quick questions, %llu answered before the last listing; at most %llu of %d listings came in "
                "while one waited (%llu allowed)\n",
                f->asks.size(), static_cast<unsigned long long>(during), static_cast<unsigned long long>(came_while_waiting),
                flooded, static_cast<unsigned long long>(page_allowed));
    EXPECT_LE(came_while_waiting, page_allowed);
    EXPECT_LT(page_allowed, static_cast<std::uint64_t>(flooded / 4)) << "a small part of the flood";
    EXPECT_GE(during, 3u);
    // The finished listings wait for the page in the bytes allowed on their way (each counted a
    // little larger there than here), beside one listing in each of the pool's threads: no
    // further ahead of the answers the page was handed, however far the loop or the page falls
    // behind.
    const long allowed = static_cast<long>(shell::builtin::kPageAnswerBytes / s.one_answer) + 1 +
                         static_cast<long>(shell::builtin::kDiskThreads);
    std::printf("listings begun ahead of the answers handed to the page: at most %ld (%zu bytes an answer; %ld "
                "allowed)\n",
                s.ahead, s.one_answer, allowed);
    EXPECT_LE(s.ahead, allowed);
    EXPECT_LT(allowed, flooded / 2) << "the flood must be several times what the allowance holds";
  }

  EXPECT_NE(reloaded, "timeout");
  EXPECT_EQ(after_reload, 0u) << "answers a page that went will never take keep no room";
  EXPECT_EQ(next_page, std::to_string(kSizes[kFolders - 1].entries)) << "the next page's listings are answered";

  EXPECT_EQ(queued, R"("3.2.1")");
  std::printf("of the %d listings in line at the exit, %ld ran\n", kExitLine, line_listings);
  EXPECT_LT(line_listings, kExitLine / 4);
}

}  // namespace
