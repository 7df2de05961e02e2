// Pages that go quiet while their answers wait, in a running application on a private X
// server and bus, with the real web engine:
// - a page whose process stops amid a flood of listings, and then ends: the program lives,
//   none of the page's calls that had not started runs after it went, what its answers held
//   comes back, and the next page's call is answered;
// - a page busy in its own script, from the moment it asked for a hundred listings of megabytes
//   each, for longer than any patience the program could give an untaken answer before handing
//   on the rest regardless (the general minute included), while application answers, small and
//   of megabytes, are made for it after it has been quiet for longer than the engine keeps its
//   script context for idle messages: the program lives, neither the program nor the page's
//   process holds more than the page's allowance beside what it held before at any time until
//   the page wakes (the test ends as soon as either does), another window's call is answered
//   while the page is still busy, and once it wakes the page gets every answer, whole and once.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "shell/app.h"
#include "shell/builtin.h"
#include "shell/main_thread.h"
#include "shell/tests/disk_flood.h"
#include "shell/tests/page_fixture.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell_test::json_string;

// A listing of the folder is about two megabytes: a few fill what a page may hold untaken.
constexpr int kEntries = 8000;
constexpr int kNameBytes = 240;
// The longest patience the busy page rules out: the general minute.
constexpr auto kPatience = 60s;
// Past the engine's ten seconds of an idle script context, and short of the page's busy time.
constexpr auto kQuietBeforeAnswers = 12s;
// Past that patience counted from the first answer the page leaves untaken, with room for the
// listings such a patience would let go to show in the page's process.
constexpr auto kBusy = kPatience + 20s;
constexpr int kBusyListings = 100;
constexpr int kStoppedListings = 40;

// Listings of the folder, counted where a listing turns its open folder into a stream.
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

// The web engine's page processes this process started.
std::vector<pid_t> page_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && comm.rfind("WebKitWebProces", 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

// The most the process `pid` has held resident since it started (kB).
long high_water_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The application's slow answers: held until the test makes them.
struct Late {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, shell::Call>> calls;
  std::size_t held() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  void answer_all(std::size_t size_of_large) {
    std::vector<std::pair<std::uint64_t, shell::Call>> now;
    {
      std::lock_guard<std::mutex> lock(mu);
      now.swap(calls);
    }
    for (auto& [n, call] : now) call.reply.ok(json_string(shell_test::big_text(n, n % 2 ? 64 : size_of_large)));
  }
};

constexpr std::size_t kLargeAnswer = 3u << 20;

// The page's flood as it goes quiet: listings and slow application calls fired, and the page
// busy in the same turn, so that every answer to them comes to a page that takes none until
// it wakes. Its answer says when it woke.
constexpr const char* kBusyScript = R"JS(
window.got = { listed: 0, bad: '', late: {} };
for (let i = 0; i < args.listings; ++i)
  invoke('shell:fs.read_dir', { path: args.p }).then((r) => {
    if (r.ok && r.ok.length === args.entries) ++got.listed;
    else got.bad = JSON.stringify(r).slice(0, 200);
  });
for (let n = 1; n <= 4; ++n)
  invoke('late', { n }).then((r) => {
    got.late[n] = (got.late[n] || 0) + (intact(r, n, n % 2 ? 64 : args.large) ? 1 : 100);
  });
const t = Date.now();
while (Date.now() - t < args.busy) {}
got.awake = Date.now();
return got.awake;)JS";

// The busy page's script as the loop saw it end.
struct Busy {
  std::atomic<bool> awake{false};
  std::mutex mu;
  std::string said;
};

class ShellQuietPage : public ::testing::Test {
 protected:
  ShellQuietPage() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    fs::create_directories(folder_);
    for (int i = 0; i < kEntries; ++i)
      std::ofstream(folder_ / (std::to_string(100000 + i) + std::string(kNameBytes - 6, 'q')));
    struct stat st {};
    ::stat(folder_.c_str(), &st);
    counted_dev = st.st_dev;
    counted_ino = st.st_ino;
  }

  shell::AppConfig config() {
    auto c = shell_test::one_page_config("com.vellmar.quiettest", "quiet", "1.0.0", {"fs.read_dir", "fs.exists"},
                                         {(folder_ / "**").native()});
    c.permissions.windows.push_back("second");
    return c;
  }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-quiet"};
  const fs::path folder_ = home_.dir() / "listed";
};

TEST_F(ShellQuietPage, APageThatGoesQuietLeavesTheProgramAliveAndGetsEveryAnswerOnce) {
  shell::App app(config());
  Late late;
  app.on_command = [&](shell::Call call) {
    auto args = common::json::parse(std::get<std::string>(call.body));
    const common::json::Value* n = args ? args->get("n") : nullptr;
    if (call.name != "late" || !n || !n->as_u64()) return call.reply.error("unknown call");
    std::lock_guard<std::mutex> lock(late.mu);
    late.calls.emplace_back(*n->as_u64(), std::move(call));
  };

  std::string loaded, fired_stopped, next_page, second_answer, woke;
  bool frozen = false, went = false;
  long at_stop = -1, after_next = -1;
  std::size_t held_after = 1, processes = 0;
  long long second_at = 0;
  pid_t busy_process = 0;
  auto busy = std::make_shared<Busy>();
  // What the program and the busy page's process held before the page's flood, and the most
  // they held while it was busy (kB): the program's allocator in use under the sanitizer, which
  // keeps freed blocks aside; its resident size otherwise. While the page is busy, what it was
  // handed and has not taken, in both processes, and what the program made for it and keeps
  // until it takes it, stay within the page's allowance beside a listing being made in each of
  // the disk pool's threads (its entries and its text) and the copies of the answers handed on
  // their way. The program also makes the application's two large answers, which are not
  // paced: each is a few texts of its size at once on its way to the page (the application's,
  // its JSON, the answer's envelope, the engine's argument and its message).
  const long listing_kb = kEntries * (kNameBytes + 8) / 1024;
  const long allowed_kb = static_cast<long>(shell::builtin::kPageAnswerBytes / 1024) +
                          static_cast<long>(shell::builtin::kDiskThreads + 2) * 3 * listing_kb;
  const long program_allowed_kb = allowed_kb + 2 * 5 * static_cast<long>(kLargeAnswer / 1024);
  auto program_kb = [] {
#if defined(__SANITIZE_ADDRESS__)
    return shell_test::flood::heap_kb();
#else
    return shell_test::flood::rss_kb();
#endif
  };
  long program_before = 0, page_before = 0;
  // What each held from the page's flood on, until the loop heard that the page woke; times in
  // ms since the epoch, the page's clock.
  struct Sample {
    long long at = 0;
    long program = 0, page = 0;
  };
  std::vector<Sample> samples;
  auto since_epoch = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // When the program first held an answer for the busy page, and how far into the page's busy
  // spell either process first held more than allowed.
  std::atomic<long long> first_held{0};
  std::atomic<long long> over_after_ms{-1};
  const std::string path_args = R"({"path":)" + json_string(folder_.native()) + "}";
  auto holdings = [&] { return shell::run_on_main([&] { return app.page_holdings(); }).get(); };

  int code = shell_test::run_driven(app, "shell-quiet-test", [&] {
    shell_test::Page main{app, "main", std::string(shell_test::kInvoke) + std::string(shell_test::kBigText), 120s};
    auto finish = [&] { app.exit(0); };
    if (!main.wait_loaded()) {
      loaded = "no";
      return finish();
    }

    // A page whose process stops amid its listings: its answers pile up to its allowance and
    // the listings stop starting; then the process ends.
    auto pids = page_processes();
    processes = pids.size();
    if (pids.size() != 1) return finish();
    fired_stopped = main.script("for (let i = 0; i < args.n; ++i) invoke('shell:fs.read_dir', { path: args.p }); "
                                "return 'fired';",
                                common::format(R"({{"n":{},"p":{}}})", kStoppedListings, json_string(folder_.native())));
    ::kill(pids.front(), SIGSTOP);
    frozen = shell_test::polled([&] {
      auto h = holdings();
      return h.disk_running == 0 && h.answer_bytes >= shell::builtin::kPageAnswerBytes;
    });
    at_stop = listings;
    ::kill(pids.front(), SIGKILL);
    went = shell_test::polled([&] { return holdings().answer_bytes == 0; });
    shell::run_on_main([&] { app.window("main")->load("vellmar://app/index.html"); }).get();
    if (main.wait_loaded()) {
      next_page = main.call("fs.read_dir", path_args);
      after_next = listings;
    }

    // A page busy in its own script, while its answers wait.
    pids = page_processes();
    if (pids.size() != 1) return finish();
    busy_process = pids.front();
    auto opened = shell::run_on_main([&] {
      auto c = config().windows.front();
      c.label = "second";
      return static_cast<bool>(app.open_window(c));
    });
    shell_test::Page second{app, "second", std::string(shell_test::kInvoke), 120s};
    if (!opened.get() || !second.wait_loaded()) {
      loaded = "no second";
      return finish();
    }
    listings = 0;
    // What each held before: the program's, the most in the second before; the page's process
    // gives back and takes memory of its own in its own time (its collector, its caches), more
    // than ten megabytes of it on a busy machine, so its figure is the most it ever held.
    for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(20ms))
      program_before = std::max(program_before, program_kb());
    page_before = high_water_kb(busy_process);
    const auto busy_from = std::chrono::steady_clock::now();
    const std::string busy_args = common::format(R"({{"listings":{},"p":{},"entries":{},"large":{},"busy":{}}})",
                                                 kBusyListings, json_string(folder_.native()), kEntries, kLargeAnswer,
                                                 std::chrono::milliseconds(kBusy).count());
    shell::post_to_main([&, busy, busy_args] {
      app.window("main")->run_script(std::string(shell_test::kInvoke) + std::string(shell_test::kBigText) + kBusyScript,
                                     busy_args, [busy](auto r) {
                                       {
                                         std::lock_guard<std::mutex> lock(busy->mu);
                                         busy->said = r ? *r : "script error: " + r.error();
                                       }
                                       busy->awake = true;
                                     });
    });
    // Sampled until the loop hears that the page woke. Before the earliest the page can wake,
    // every sample is of the busy page: one past the allowance ends the test there and then.
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling && !busy->awake) {
        const auto now = std::chrono::steady_clock::now();
        const Sample x{since_epoch(), program_kb(), shell_test::flood::rss_kb(std::to_string(busy_process))};
        samples.push_back(x);
        if (!first_held && holdings().answer_bytes > 0) first_held = since_epoch();
        if (now < busy_from + kBusy &&
            (x.program - program_before > program_allowed_kb || x.page - page_before > allowed_kb)) {
          over_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - busy_from).count();
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    auto over = [&] { return over_after_ms >= 0; };
    second_answer = second.call("fs.exists", path_args);
    second_at = since_epoch();
    // No script of the test touches the engine meanwhile: the page alone is quiet, and so is
    // every other.
    (void)shell_test::polled([&] { return late.held() == 4 || over(); });
    (void)shell_test::polled(
        [&] { return over() || std::chrono::steady_clock::now() >= busy_from + kQuietBeforeAnswers; });
    late.answer_all(kLargeAnswer);
    // The page wakes once it has been busy past the patience; this wait only catches its never
    // waking. A process that held more than allowed ends the test there and then: the page's
    // process goes, rather than keep the test for the rest of its busy spell.
    (void)shell_test::polled([&] { return busy->awake || over(); },
                             std::chrono::duration_cast<std::chrono::seconds>(kBusy) + 60s);
    sampling = false;
    sampler.join();
    if (over()) {
      ::kill(busy_process, SIGKILL);
      return finish();
    }
    // A hundred answers of two megabytes go in turn, each taken before the next: a busy
    // machine spends minutes on them, and this wait only catches their never coming.
    (void)shell_test::polled(
        [&] {
          woke = main.script("return got.listed + (got.bad ? 1 : 0) === args.n && "
                             "Object.keys(got.late).length === 4 ? got : null;",
                             common::format(R"({{"n":{}}})", kBusyListings));
          return woke != "null" && woke != "timeout";
        },
        std::chrono::seconds(240));
    held_after = holdings().answer_bytes;
    finish();
  });
  ASSERT_EQ(code, 0) << "the program lives";
  ASSERT_EQ(loaded, "");
  ASSERT_EQ(processes, 1u) << "one page process before the second window";

  // The stopped page.
  EXPECT_EQ(fired_stopped, R"("fired")");
  EXPECT_TRUE(frozen) << "the listings stop starting once the page's answers fill its allowance";
  EXPECT_LT(at_stop, kStoppedListings) << "the rest waited in the page's line";
  EXPECT_TRUE(went) << "what the gone page's answers held came back";
  EXPECT_EQ(next_page.rfind(R"({"ok":[)", 0), 0u) << next_page.substr(0, 200);
  EXPECT_EQ(after_next, at_stop + 1) << "only the next page's listing ran after the page went";

  // The busy page: first what each process held while it was busy, which a patience that ran
  // out before the page woke would have let go past the allowance.
  std::string said;
  {
    std::lock_guard<std::mutex> lock(busy->mu);
    said = busy->said;
  }
  const auto awake = common::json::parse(said);
  const long long awake_at = awake && awake->as_u64() ? static_cast<long long>(*awake->as_u64()) : 0;
  long program_most = program_before, page_most = page_before;
  for (const auto& x : samples)
    if (!awake_at || x.at < awake_at) {
      program_most = std::max(program_most, x.program);
      page_most = std::max(page_most, x.page);
    }
  std::printf("while the page was busy: the program %ld kB before, %ld kB at the most (%ld kB allowed beside that); "
              "its page's process %ld kB before, %ld kB at the most (%ld kB allowed beside that)\n",
              program_before, program_most, program_allowed_kb, page_before, page_most, allowed_kb);
  EXPECT_GT(busy_process, 0);
  EXPECT_LT(allowed_kb, kBusyListings * listing_kb / 4) << "the flood must be several times the allowance";
  EXPECT_EQ(over_after_ms, -1) << "the busy page's answers were no longer paced: they went past its allowance "
                               << over_after_ms << " ms into its busy spell";
  EXPECT_LE(program_most - program_before, program_allowed_kb);
  EXPECT_LE(page_most - page_before, allowed_kb);
  if (over_after_ms >= 0) return;  // the page was ended amid its spell: there is no more to see
  ASSERT_GT(awake_at, 0) << said;
  EXPECT_GT(first_held, 0);
  EXPECT_GT(awake_at - first_held,
            std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count())
      << "the page stays busy past the patience after the first answer it left untaken";
  EXPECT_EQ(second_answer, shell_test::ok_of("true"));
  EXPECT_LT(second_at, awake_at)
      << "the second window's call waited for no busy page";
  auto got = common::json::parse(woke);
  ASSERT_TRUE(got && got->is_object()) << woke.substr(0, 300);
  EXPECT_EQ(got->get("listed")->as_u64().value_or(0), static_cast<std::uint64_t>(kBusyListings)) << woke.substr(0, 300);
  EXPECT_EQ(got->get("bad")->as_string(), "");
  for (const char* n : {"1", "2", "3", "4"})
    EXPECT_EQ(got->get("late")->get(n) ? got->get("late")->get(n)->as_u64().value_or(0) : 0, 1u)
        << "the application's answer " << n << " came whole and once";
  EXPECT_EQ(listings, kBusyListings);
  EXPECT_EQ(held_after, 0u);
}

}  // namespace
