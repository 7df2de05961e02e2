// Every call a page makes comes back, and what the program hands the page is freed, in a
// running application on a private X server and bus, with the real web engine:
// - calls the program cannot read (a string cut inside a surrogate pair in the command or in
//   the arguments, arguments nested past the reader's limit, a call that is not JSON at all, a
//   number holding a NUL) are refused in words, each under its own number;
// - a page left with its listings on their way, and come back to with the history, has no call
//   that never settles;
// - rounds of answers and events of megabytes, and of thousands of small calls: the program
//   holds no more after the last round than after the first (run with the C library's mmap
//   threshold fixed, so that what is freed leaves the resident size).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "shell/app.h"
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

// Rounds of each kind; the first is the one the others are measured against.
constexpr int kRounds = 4;
constexpr int kLargePerRound = 8;
constexpr std::size_t kLarge = 2u << 20;
constexpr int kSmallPerRound = 10000;
// Under the sanitizer the small calls' figure says nothing (see below): one round shows they
// all settle, and the rest would only be minutes of a busy machine's time.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSmallRounds = 1;
#else
constexpr int kSmallRounds = kRounds;
#endif
// What the program may hold after the last round beyond what it held after the first: in its
// allocator's use, a small drift of the engine's own; in its resident size, half a round's
// megabytes. The engine's own heap gives freed blocks back in its own time, which a busy
// machine puts off: a block or two of a round's two megabytes come and go in the resident
// size. One round kept would be twice the one and many times the other.
constexpr long kHeapDriftKb = 1024;
constexpr long kResidentDriftKb = static_cast<long>(kLargePerRound * kLarge / 2 / 1024);

// The page's table of calls the program cannot read. Through the bridge: a string cut inside
// a surrogate pair (which the page's JSON writes as a lone surrogate), nesting past the reader's
// limit, and a call that is no JSON value at all. Past the bridge: a page that takes the
// bridge's own post as the bridge calls it, and posts a number holding a NUL, whose answer it
// takes as the bridge would give it. Every row settles, or says it is still waiting when the
// one wait they share ends: the minute a loaded machine may need, however many never come.
constexpr const char* kUnreadableScript = R"JS(
const waited = new Promise((r) => setTimeout(() => r('pending'), 60000));
const settle = (p) => Promise.race([p.then((ok) => ({ ok }), (error) => ({ error })), waited]);
const post = (m) => window.webkit.messageHandlers.vellmar.postMessage(m);
const high = '\u{1F600}'.slice(0, 1), low = '\u{1F600}'.slice(1);
let nested = {};
for (let i = 0; i < 70; ++i) nested = { nested };
const rows = {
  'a lone high surrogate in the command': post({ cmd: 'small' + high, args: { n: 1 } }),
  'a lone low surrogate in the command': post({ cmd: low + 'small', args: { n: 1 } }),
  'a lone high surrogate in the arguments': post({ cmd: 'small', args: { n: 1, s: 'x' + high } }),
  'a lone low surrogate in the arguments': post({ cmd: 'small', args: { n: 1, s: low + 'x' } }),
  'nesting past the limit': post({ cmd: 'small', args: nested }),
  'not JSON at all': post(() => 1),
};
const call = Function.prototype.call;
let raw = null;
Function.prototype.call = function (self, text, ...rest) {
  if (!raw && typeof text === 'string' && text.includes('\n')) raw = { post: this, self };
  return Reflect.apply(this, self, [text, ...rest]);
};
const sane = invoke('small', { n: 7 });
Function.prototype.call = call;
if (raw) {
  const id = 'mine\u0000' + Math.random();
  let mine;
  const answered = new Promise((resolve, reject) => { mine = { resolve, reject }; });
  const get = Map.prototype.get;
  Map.prototype.get = function (k) { return k === id ? mine : Reflect.apply(get, this, [k]); };
  Reflect.apply(raw.post, raw.self, [id + '\n{"cmd":"small","args":{"n":"\\ud83d"}}']);
  rows['a number holding a NUL'] = answered.finally(() => { Map.prototype.get = get; });
}
rows['a sane call beside them'] = sane.then((r) => ('error' in r ? Promise.reject(r.error) : r.ok));
const names = Object.keys(rows);
const settled = await Promise.all(names.map((name) => settle(rows[name])));
return Object.fromEntries(names.map((name, i) => [name, settled[i]]));)JS";

// Listings on their way when the page leaves; then the page comes back with the history.
constexpr const char* kLeaveScript = R"JS(
window.fired = 0;
window.settled = 0;
for (let i = 0; i < 5; ++i, ++fired)
  invoke('shell:fs.read_dir', { path: args.p }).then(() => ++settled);
location.href = 'vellmar://app/index.html?away';
return fired;)JS";

// The program's memory now: what its allocator holds in use, and its resident size (which says
// little under the sanitizer: its allocator keeps freed blocks aside).
struct Held {
  long heap_kb = 0, rss_kb = 0;
};
Held held_now() { return {shell_test::flood::heap_kb(), shell_test::flood::rss_kb()}; }

class ShellPageCalls : public ::testing::Test {
 protected:
  ShellPageCalls() : x_(800, 600) {
    x_.export_display();
    bus_.export_address();
    listed_ = shell_test::flood::make_folder(home_.dir(), 2000);
  }

  vellmar::testing::x11::Xvfb x_;
  vellmar::testing::dbus::SessionBus bus_;
  shell_test::TestHome home_{"vellmar-calls"};
  fs::path listed_;
};

TEST_F(ShellPageCalls, EveryCallSettlesAndNothingHandedToThePageStaysInTheProgram) {
  shell::App app(shell_test::one_page_config("com.vellmar.callstest", "calls", "1.0.0", {"fs.read_dir"},
                                             {(listed_ / "**").native()}));
  app.on_command = [&](shell::Call call) {
    auto args = common::json::parse(std::get<std::string>(call.body));
    const common::json::Value* n = args ? args->get("n") : nullptr;
    const common::json::Value* size = args ? args->get("size") : nullptr;
    if (!n || !n->as_u64()) return call.reply.error("unknown call");
    if (call.name == "small") return call.reply.ok(std::to_string(*n->as_u64()));
    if (call.name == "big" && size && size->as_u64())
      return call.reply.ok(json_string(shell_test::big_text(*n->as_u64(), *size->as_u64())));
    call.reply.error("unknown call");
  };

  std::string loaded, unreadable, left, came_back, settled;
  std::map<std::string, std::vector<Held>> held;
  std::map<std::string, std::vector<std::string>> rounds;
  int code = shell_test::run_driven(app, "shell-calls-test", [&] {
    shell_test::Page main{app, "main", std::string(shell_test::kInvoke) + std::string(shell_test::kBigText), 120s};
    auto finish = [&] { app.exit(0); };
    if (!main.wait_loaded()) {
      loaded = "no";
      return finish();
    }
    unreadable = main.script(kUnreadableScript);

    // Away and back with listings on their way.
    const std::string path = R"({"p":)" + json_string(listed_.native()) + "}";
    left = main.script(kLeaveScript, path);
    (void)shell_test::polled([&] {
      return main.script("return location.search + document.readyState;") == R"("?awaycomplete")";
    });
    (void)main.script("setTimeout(() => history.back(), 0); return 0;");
    (void)shell_test::polled([&] {
      came_back = main.script("return location.search + document.readyState + ' ' + "
                              "performance.getEntriesByType('navigation')[0].type;");
      return came_back.rfind(R"("complete )", 0) == 0;
    });
    (void)shell_test::polled([&] {
      settled = main.script("return window.fired === undefined ? 'a new page' : settled + ' of ' + fired;");
      return settled == R"("a new page")" || settled == R"("5 of 5")";
    });

    // Rounds of each kind.
    (void)main.script(R"JS(
window.events = { intact: 0, bad: 0 };
window.__vellmarEvent = (name, p) => {
  if (name !== 'big') return;
  if (p.text === bigText(p.n, p.size)) ++events.intact;
  else ++events.bad;
};
return 0;)JS");
    std::uint64_t n = 0;
    for (int r = 0; r < kRounds; ++r) {
      rounds["answers"].push_back(main.script(R"JS(
const calls = [];
for (let i = 0; i < args.k; ++i) {
  const n = args.from + i;
  calls.push(invoke('big', { n, size: args.size }).then((r) => intact(r, n, args.size)));
}
return (await Promise.all(calls)).filter((ok) => ok).length;)JS",
                                              common::format(R"({{"k":{},"from":{},"size":{}}})", kLargePerRound, n,
                                                             kLarge)));
      n += kLargePerRound;
      held["answers"].push_back(held_now());
    }
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kLargePerRound; ++i, ++n) {
        std::string payload = common::format(R"({{"n":{},"size":{},"text":{}}})", n, kLarge,
                                             json_string(shell_test::big_text(n, kLarge)));
        shell::run_on_main([&] { app.emit("big", payload); }).get();
      }
      // The script's own arguments are megabytes too.
      rounds["events"].push_back(main.script(R"JS(
while (events.intact + events.bad < args.total) await new Promise((r) => setTimeout(r, 10));
return events.intact + ' intact, ' + events.bad + ' not, ' + args.pad.length;)JS",
                                             common::format(R"({{"total":{},"pad":{}}})", (r + 1) * kLargePerRound,
                                                            json_string(shell_test::big_text(n, kLarge)))));
      held["events"].push_back(held_now());
    }
    for (int r = 0; r < kSmallRounds; ++r) {
      rounds["small calls"].push_back(main.script(R"JS(
const calls = [];
for (let i = 1; i <= args.k; ++i) calls.push(invoke('small', { n: i }).then((r) => r.ok === i));
return (await Promise.all(calls)).filter((ok) => ok).length;)JS",
                                                  common::format(R"({{"k":{}}})", kSmallPerRound)));
      held["small calls"].push_back(held_now());
    }
    finish();
  });
  ASSERT_EQ(code, 0);
  ASSERT_EQ(loaded, "");

  // Calls that cannot be read. Whatever the table found, the checks below it still run.
  auto table = common::json::parse(unreadable);
  if (!table || !table->is_object()) {
    ADD_FAILURE() << "no table of unreadable calls: " << unreadable.substr(0, 300);
    table = common::json::Value::object();
  }
  const std::pair<const char*, const char*> words[] = {
      {"a lone high surrogate in the command", "lone high surrogate"},
      {"a lone low surrogate in the command", "lone low surrogate"},
      {"a lone high surrogate in the arguments", "lone high surrogate"},
      {"a lone low surrogate in the arguments", "lone low surrogate"},
      {"nesting past the limit", "nesting too deep"},
      {"not JSON at all", "syntax error"},
      {"a number holding a NUL", "lone high surrogate"},
  };
  for (const auto& [row, said] : words) {
    SCOPED_TRACE(row);
    const common::json::Value* r = table->get(row);
    const common::json::Value* error = r ? r->get("error") : nullptr;
    if (!error || !error->is_string()) {
      if (!r) ADD_FAILURE() << "the page did not reach past its bridge";
      else if (r->is_string() && r->as_string() == "pending") ADD_FAILURE() << "never answered within the minute";
      else ADD_FAILURE() << common::json::write(*r);
      continue;
    }
    EXPECT_EQ(error->as_string().rfind("malformed call: ", 0), 0u) << error->as_string();
    EXPECT_NE(error->as_string().find(said), std::string::npos) << error->as_string();
  }
  const common::json::Value* sane = table->get("a sane call beside them");
  EXPECT_EQ(sane ? common::json::write(*sane) : "missing", R"({"ok":7})");

  // Away and back.
  EXPECT_EQ(left, "5");
  EXPECT_EQ(came_back, R"("complete back_forward")");
  EXPECT_TRUE(settled == R"("a new page")" || settled == R"("5 of 5")") << "calls that never settle: " << settled;

  // Rounds.
  for (const auto& r : rounds["answers"]) EXPECT_EQ(r, std::to_string(kLargePerRound));
  for (int r = 0; r < kRounds; ++r)
    EXPECT_EQ(rounds["events"][r],
              common::format(R"("{} intact, 0 not, {}")", (r + 1) * kLargePerRound, kLarge));
  for (const auto& r : rounds["small calls"]) EXPECT_EQ(r, std::to_string(kSmallPerRound));
  for (const auto& [kind, h] : held) {
    SCOPED_TRACE(kind);
    std::string seen;
    for (const auto& x : h) seen += common::format(" {}/{}", x.heap_kb, x.rss_kb);
    std::printf("%s: heap/resident kB after each round:%s\n", kind.c_str(), seen.c_str());
    const bool engine_apart = kind != "small calls";
    ASSERT_EQ(h.size(), static_cast<std::size_t>(engine_apart ? kRounds : kSmallRounds));
    // Each of thousands of small calls leaves the engine garbage of its own (the page's message
    // as a script value on the program's side), which its collector takes in its own time. The
    // engine's heap is apart from the program's allocator, but for under the sanitizer, where
    // the two are one: there, the small calls are not held to the allocator's figure.
#if defined(__SANITIZE_ADDRESS__)
    if (engine_apart) {
      EXPECT_LE(h.back().heap_kb - h.front().heap_kb, kHeapDriftKb) << seen;
    }
#else
    EXPECT_LE(h.back().heap_kb - h.front().heap_kb, kHeapDriftKb) << seen;
    if (engine_apart) {
      EXPECT_LE(h.back().rss_kb - h.front().rss_kb, kResidentDriftKb) << seen;
    }
#endif
  }
}

}  // namespace
