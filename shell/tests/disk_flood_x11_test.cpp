// A page floods the built-in disk questions with listings of a large folder, in a running
// application on a private X server and bus, and meanwhile keeps asking a question that
// touches no disk. What holds however busy the machine is: each quick question waits behind
// a small part of the flood at most (counted in listings the page received meanwhile), the
// process's heap stays within a bound far below what the finished listings would take if they
// piled up waiting for the event loop, and every listing is answered or refused in the pool's
// own words. Then the program ends with thousands of listings in line, and most of them never
// run. How long the quick question waits, and how long the exit takes, the shell's flood
// bench prints.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "shell/app.h"
#include "shell/tests/disk_flood.h"
#include "shell/tests/page_fixture.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace flood = shell_test::flood;

// Listings asked for at once: about 220 MB of answers, several times the heap bound below,
// and few enough for the sanitized test to end well inside its time with every core busy.
constexpr int kListings = 400;
// What the process's heap in use may grow by while it serves the flood: the bytes of answers
// on their way to the loop, the listings being written and the calls waiting in line. Its
// resident memory, where the web engine's own heap shows as well, gets a wider bound.
constexpr long kMaxHeapGrowthKb = 64 * 1024;
constexpr long kMaxResidentGrowthKb = 192 * 1024;

// The listings of one folder, counted where a listing turns its open folder into a directory
// stream: this executable's fdopendir stands in front of the C library's.
std::atomic<dev_t> counted_dev{0};
std::atomic<ino_t> counted_ino{0};
std::atomic<long> listings{0};

}  // namespace

extern "C" DIR* fdopendir(int fd) {
  static auto real = reinterpret_cast<DIR* (*)(int)>(::dlsym(RTLD_NEXT, "fdopendir"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_ino == counted_ino && st.st_dev == counted_dev) ++listings;
  return real(fd);
}

namespace {

// The listings since the last call.
long take_listings() { return listings.exchange(0); }

class ShellDiskFlood : public ::testing::Test {
 protected:
  ShellDiskFlood() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    struct stat st {};
    ::stat(folder_.c_str(), &st);
    counted_dev = st.st_dev;
    counted_ino = st.st_ino;
  }

  shell::AppConfig config() {
    return shell_test::one_page_config("com.vellmar.floodtest", "flood", "3.2.1", {"fs.read_dir", "app.version"},
                                       {(folder_ / "**").native()});
  }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-flood"};
  const fs::path folder_ = flood::make_folder(home_.dir());
};

TEST_F(ShellDiskFlood, QuickCallsGoAheadOfTheFloodMemoryStaysBoundedAndAnExitLeavesTheLineUnrun) {
  auto owned = std::make_unique<shell::App>(config());
  shell::App& app = *owned;
  std::map<std::string, std::string> got;
  long warm_listings = 0, flood_listings = 0;
  std::string peaks_text;
  long heap_growth = 0, rss_growth = 0;
  std::thread driver;
  app.on_setup = [&](shell::App& a, const shell::Launch&) -> common::Result<common::Ok, std::string> {
    a.window("main")->show();
    driver = std::thread([&] {
      shell_test::Page main{app, "main", std::string(shell_test::kInvoke), 240s};
      if (!main.wait_loaded()) {
        got["loaded"] = "no";
        app.exit(0);
        return;
      }
      // One listing first, so that the pool's threads and the answer path are warm.
      (void)take_listings();
      got["one"] = main.script("const r = await invoke('shell:fs.read_dir', { path: args.p }); return r.ok.length;",
                               R"({"p":)" + shell_test::json_string(folder_.native()) + "}");
      warm_listings = take_listings();
      {
        flood::Peaks peaks;
        got["flood"] = main.script(flood::kFloodScript, flood::flood_args(folder_, kListings, 20));
        peaks.stop();
        peaks_text = peaks.text();
        heap_growth = peaks.heap_growth_kb();
        rss_growth = peaks.rss_growth_kb();
      }
      flood_listings = take_listings();
      // The program ends while the pool's line is nearly full: the calls still waiting end
      // unrun, rather than holding the exit for every listing the page asked for.
      got["queued"] = main.script(flood::kLineScript, flood::line_args(folder_, flood::kLine));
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
  ASSERT_EQ(got["loaded"], "");
  ASSERT_EQ(got["one"], std::to_string(flood::kEntries));
  ASSERT_EQ(warm_listings, 1) << "a listing reads its folder once";

  auto f = flood::Flood::parse(got["flood"]);
  ASSERT_TRUE(f) << got["flood"];
  std::printf("flood: %s\n%s\n", got["flood"].substr(0, 300).c_str(), peaks_text.c_str());
  EXPECT_EQ(f->other, "") << got["flood"];
  EXPECT_EQ(f->listed + f->refused, static_cast<std::uint64_t>(kListings)) << got["flood"];
  EXPECT_GE(f->listed, 1u) << got["flood"];
  EXPECT_EQ(flood_listings, static_cast<long>(f->listed));
  EXPECT_EQ(f->version, "3.2.1") << got["flood"];
  // Each quick question waits behind a small part of the flood at most, wherever in the flood
  // it was asked, so that the page keeps getting answers all through it.
  ASSERT_FALSE(f->asks.empty());
  std::uint64_t worst = 0, during = 0;
  for (const auto& a : f->asks) {
    worst = std::max(worst, a.answered_at - a.at);
    if (a.answered_at < static_cast<std::uint64_t>(kListings)) ++during;
  }
  std::printf("%zu quick questions, %llu answered before the last listing; at most %llu of %d listings came in "
              "while one waited\n",
              f->asks.size(), static_cast<unsigned long long>(during), static_cast<unsigned long long>(worst),
              kListings);
  EXPECT_LE(worst, static_cast<std::uint64_t>(kListings / 2));
  EXPECT_GE(during, 3u);
  EXPECT_LT(heap_growth, kMaxHeapGrowthKb);
  if (flood::kResidentTells) {
    EXPECT_LT(rss_growth, kMaxResidentGrowthKb);
  }

  EXPECT_EQ(got["queued"], R"("3.2.1")");
  std::printf("of the %d listings in line at the exit, %ld ran\n", flood::kLine, line_listings);
  EXPECT_LT(line_listings, flood::kLine / 4);
}

}  // namespace
