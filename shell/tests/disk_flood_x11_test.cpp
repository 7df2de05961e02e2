// A page floods the built-in disk questions with listings of a large folder, in a running
// application on a private X server and bus, and meanwhile keeps asking a question that
// touches no disk. The quick question is answered within a second all through the flood,
// the process's memory stays within a bound far below what the finished listings would
// take if they piled up waiting for the event loop, and every listing is answered or
// refused in the pool's own words. Then the program ends with thousands of listings in line
// and does not wait for them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "shell/app.h"
#include "shell/tests/page_fixture.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell_test::json_string;

// The folder's entries and the listings asked for at once: each answer is about 560 KB, so
// that the answers would take hundreds of megabytes if they piled up waiting for the loop.
constexpr int kEntries = 2000;
constexpr int kNameBytes = 240;
constexpr int kListings = 1200;
// The listings in line when the program ends: nearly the pool's whole line.
constexpr int kLine = 4000;
// What the process's heap in use may grow by while it serves the flood: the bytes of answers
// on their way to the loop, the listings being written and the calls waiting in line. Its
// resident memory, where the web engine's own heap shows as well, gets a wider bound.
constexpr long kMaxHeapGrowthKb = 64 * 1024;
constexpr long kMaxResidentGrowthKb = 192 * 1024;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed blocks in quarantine: the resident size tells nothing.
constexpr bool kResidentTells = false;
extern "C" size_t __sanitizer_get_current_allocated_bytes();
long heap_kb() { return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024); }
#else
constexpr bool kResidentTells = true;
long heap_kb() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}
#endif

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class ShellDiskFlood : public ::testing::Test {
 protected:
  ShellDiskFlood() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    fs::create_directories(dir_ / "big");
    for (int i = 0; i < kEntries; ++i)
      std::ofstream(dir_ / "big" / (std::to_string(100000 + i) + std::string(kNameBytes - 6, 'f')));
  }

  shell::AppConfig config() {
    return shell_test::one_page_config("com.vellmar.floodtest", "flood", "3.2.1", {"fs.read_dir", "app.version"},
                                       {(dir_ / "big/**").native()});
  }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-flood"};
  const fs::path& dir_ = home_.dir();
};

TEST_F(ShellDiskFlood, AQuickCallIsAnsweredWithinASecondAndMemoryStaysBoundedAndAnExitDoesNotWait) {
  auto owned = std::make_unique<shell::App>(config());
  shell::App& app = *owned;
  std::map<std::string, std::string> got;
  long rss_before = 0, heap_before = 0;
  std::atomic<long> rss_peak{0}, heap_peak{0};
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
      got["one"] = main.script("const r = await invoke('shell:fs.read_dir', { path: args.p }); return r.ok.length;",
                               R"({"p":)" + json_string((dir_ / "big").native()) + "}");
      rss_before = rss_kb();
      heap_before = heap_kb();
      std::atomic<bool> flooding{true};
      std::thread sampler([&] {
        while (flooding) {
          rss_peak = std::max(rss_peak.load(), rss_kb());
          heap_peak = std::max(heap_peak.load(), heap_kb());
          std::this_thread::sleep_for(5ms);
        }
      });
      // The flood, all at once; then the quick question every 100 ms until the last
      // listing is in, each one timed by the page.
      got["flood"] = main.script(R"(
        const start = performance.now();
        let listed = 0, refused = 0, other = '';
        const calls = [];
        for (let i = 0; i < args.n; ++i)
          calls.push(invoke('shell:fs.read_dir', { path: args.p }).then((r) => {
            if (r.ok && r.ok.length === args.entries) ++listed;
            else if (String(r.error).endsWith('shell:fs.read_dir was not started')) ++refused;
            else other = JSON.stringify(r).slice(0, 200);
          }));
        let done = false;
        const all = Promise.all(calls).then(() => { done = true; });
        const waits = [];
        let version = '';
        while (!done) {
          const t0 = performance.now();
          version = (await invoke('shell:app.version')).ok;
          waits.push(performance.now() - t0);
          await new Promise((r) => setTimeout(r, 100));
        }
        await all;
        return { listed, refused, other, version, asked: waits.length, ms: Math.round(performance.now() - start),
                 worst: Math.round(Math.max(...waits)) };)",
                                 common::format(R"({{"p":{},"n":{},"entries":{}}})",
                                                json_string((dir_ / "big").native()), kListings, kEntries));
      flooding = false;
      sampler.join();
      // The program ends while the pool's line is full: the calls still waiting end unrun,
      // rather than holding the exit for every listing the page asked for. The quick call's
      // answer comes after the application took every listing before it.
      got["queued"] = main.script(R"(
        for (let i = 0; i < args.n; ++i) invoke('shell:fs.read_dir', { path: args.p });
        return (await invoke('shell:app.version')).ok;)",
                                  common::format(R"({{"p":{},"n":{}}})", json_string((dir_ / "big").native()),
                                                 kLine));
      app.exit(0);
    });
    return common::ok;
  };
  char arg0[] = "shell-flood-test";
  char* argv[] = {arg0, nullptr};
  int code = app.run(1, argv);
  if (driver.joinable()) driver.join();
  auto ending = std::chrono::steady_clock::now();
  owned.reset();
  auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ending);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(got["loaded"], "");
  ASSERT_EQ(got["one"], std::to_string(kEntries));

  auto flood = common::json::parse(got["flood"]);
  ASSERT_TRUE(flood && flood->is_object()) << got["flood"];
  auto num = [&](const char* k) { return flood->get(k) && flood->get(k)->as_u64() ? *flood->get(k)->as_u64() : 0; };
  std::printf("flood: %s\nheap in use: %ld kB before, %ld kB at the peak; resident: %ld kB before, %ld kB at the peak\n",
              got["flood"].c_str(), heap_before, heap_peak.load(), rss_before, rss_peak.load());
  EXPECT_EQ(flood->get("other")->as_string(), "") << got["flood"];
  EXPECT_EQ(num("listed") + num("refused"), static_cast<std::uint64_t>(kListings)) << got["flood"];
  EXPECT_GE(num("listed"), 1u) << got["flood"];
  EXPECT_EQ(flood->get("version")->as_string(), "3.2.1") << got["flood"];
  EXPECT_GE(num("asked"), 2u) << got["flood"];
  EXPECT_LT(num("worst"), 1000u) << got["flood"];
  EXPECT_LT(heap_peak.load() - heap_before, kMaxHeapGrowthKb);
  if (kResidentTells) {
    EXPECT_LT(rss_peak.load() - rss_before, kMaxResidentGrowthKb);
  }

  EXPECT_EQ(got["queued"], R"("3.2.1")");
  std::printf("the application ended %lld ms after its loop, with a full line of listings\n",
              static_cast<long long>(ended.count()));
  EXPECT_LT(ended.count(), 500);
}

}  // namespace
