// A page floods the built-in disk questions with hundreds of listings of a folder, in a running
// application on a private X server and bus, and meanwhile keeps asking a question that
// touches no disk. What holds however busy the machine is: each quick question waits behind
// a small part of the flood at most (counted in listings the page received meanwhile), the
// listings begun never run further ahead of the answers the loop took than the bytes allowed
// on their way to the loop hold (a count, whatever the heap of the process does beside it),
// and every listing is answered or refused in the pool's own words. Then the program ends with
// thousands of listings in line, and most of them never run. How long the quick question
// waits, how far the heap grows and how long the exit takes, the shell's flood bench prints.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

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

// Entries in the folder: each listing's answer is about 110 KB, so that the bytes allowed on
// their way to the loop hold a few dozen of them, a small part of the flood.
constexpr int kEntries = 400;
// Listings asked for at once: several times what that allowance holds.
constexpr int kListings = 400;

// The listings of one folder, counted where a listing turns its open folder into a directory
// stream: this executable's fdopendir stands in front of the C library's. And the answers the
// loop took, counted where it hands one to the web engine as a string: every answer larger than
// a quick one is a listing.
std::atomic<dev_t> counted_dev{0};
std::atomic<ino_t> counted_ino{0};
std::atomic<long> listings{0};
constexpr std::size_t kListingAtLeast = 4096;
std::atomic<long> answers{0};
std::atomic<std::size_t> answer_bytes{0};
// The most listings begun and not yet taken by the loop, seen as one begins.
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

extern "C" JSCValue* jsc_value_new_string(JSCContext* context, const char* string) {
  static auto real = reinterpret_cast<JSCValue* (*)(JSCContext*, const char*)>(::dlsym(RTLD_NEXT, "jsc_value_new_string"));
  if (string) {
    const std::size_t n = std::strlen(string);
    if (n >= kListingAtLeast) {
      answer_bytes = n;
      ++answers;
    }
  }
  return real(context, string);
}

namespace {

// The listings since the last call; the answers' count starts again with them.
long take_listings() {
  answers = 0;
  most_ahead = 0;
  return listings.exchange(0);
}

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
  const fs::path folder_ = flood::make_folder(home_.dir(), kEntries);
};

TEST_F(ShellDiskFlood, QuickCallsGoAheadOfTheFloodMemoryStaysBoundedAndAnExitLeavesTheLineUnrun) {
  auto owned = std::make_unique<shell::App>(config());
  shell::App& app = *owned;
  std::map<std::string, std::string> got;
  long warm_listings = 0, flood_listings = 0, flood_ahead = 0;
  std::size_t one_answer = 0;
  std::string peaks_text;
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
      one_answer = answer_bytes;
      warm_listings = take_listings();
      {
        flood::Peaks peaks;
        got["flood"] = main.script(flood::kFloodScript, flood::flood_args(folder_, kEntries, kListings, 20));
        peaks.stop();
        peaks_text = peaks.text();
      }
      flood_ahead = most_ahead;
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
  ASSERT_EQ(got["one"], std::to_string(kEntries));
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
  // The finished listings wait for the loop in the bytes allowed on their way (each counted a
  // little larger there than here), beside one listing in each of the pool's threads: no
  // further ahead, however far the loop falls behind.
  ASSERT_GT(one_answer, kListingAtLeast);
  const long allowed = static_cast<long>(shell::builtin::kDiskAnswerBytes / one_answer) + 1 +
                       static_cast<long>(shell::builtin::kDiskThreads);
  std::printf("listings begun ahead of the answers the loop took: at most %ld (%zu bytes an answer; %ld allowed)\n",
              flood_ahead, one_answer, allowed);
  EXPECT_LE(flood_ahead, allowed);
  EXPECT_LT(allowed, kListings / 2) << "the flood must be several times what the allowance holds";

  EXPECT_EQ(got["queued"], R"("3.2.1")");
  std::printf("of the %d listings in line at the exit, %ld ran\n", flood::kLine, line_listings);
  EXPECT_LT(line_listings, flood::kLine / 4);
}

}  // namespace
