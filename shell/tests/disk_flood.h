// A flood of the built-in disk questions, shared by the flood test and its bench: a folder of
// long names, the page's flood of listings with a quick question asked all through it, the page's
// line of listings left waiting when the program ends, and what the process shows of it (the
// heap in use and the resident size).
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "shell/tests/page_fixture.h"

namespace shell_test::flood {

// The folder's names are long, so that a listing's answer is large for the entries it reads:
// about 270 bytes an entry.
constexpr int kNameBytes = 240;
// The listings in line when the program ends: nearly the disk pool's whole line.
constexpr int kLine = 4000;

// `dir`/big with `entries` empty files of long names; the returned path is the folder.
inline std::filesystem::path make_folder(const std::filesystem::path& dir, int entries) {
  const auto big = dir / "big";
  std::filesystem::create_directories(big);
  for (int i = 0; i < entries; ++i)
    std::ofstream(big / (std::to_string(100000 + i) + std::string(kNameBytes - 6, 'f')));
  return big;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed blocks in quarantine, out of the C library's figures.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
inline long heap_kb() { return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024); }
#else
inline long heap_kb() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}
#endif

// The resident size of this process, or of the process `pid`.
inline long rss_kb(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The heap in use and the resident size from its start, and their peaks until it stops.
class Peaks {
 public:
  Peaks() : heap_before_(heap_kb()), rss_before_(rss_kb()) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        heap_peak_ = std::max(heap_peak_.load(), heap_kb());
        rss_peak_ = std::max(rss_peak_.load(), rss_kb());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Peaks() { stop(); }
  void stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  long heap_growth_kb() const { return heap_peak_ - heap_before_; }
  long rss_growth_kb() const { return rss_peak_ - rss_before_; }
  std::string text() const {
    return common::format("heap in use: {} kB before, {} kB at the peak; resident: {} kB before, {} kB at the peak",
                          heap_before_, heap_peak_.load(), rss_before_, rss_peak_.load());
  }

 private:
  long heap_before_, rss_before_;
  std::atomic<long> heap_peak_{0}, rss_peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// The page's flood: `n` listings of `path` at once, and the quick question (the version,
// which touches no disk) asked at the start and again each time another n / `asks` listings
// came in, so that the page asks the same questions however fast the machine is. A page that
// is `busy_ms` busy with each listing it gets is slower to take them than the disk is to make
// them, so that they pile up as far as they may. Each ask records how many listings the page
// had when it asked and when the answer came, and how long it waited.
inline constexpr const char* kFloodScript = R"JS(
let listed = 0, refused = 0, other = '', version = '';
const asks = [], asking = [];
const ask = async () => {
  const at = listed + refused, t0 = performance.now();
  version = (await invoke('shell:app.version')).ok;
  asks.push([at, listed + refused, performance.now() - t0]);
};
const every = Math.max(1, Math.floor(args.n / args.asks));
asking.push(ask());
const calls = [];
for (let i = 0; i < args.n; ++i)
  calls.push(invoke('shell:fs.read_dir', { path: args.p }).then((r) => {
    for (const t0 = performance.now(); performance.now() - t0 < args.busy;) {}
    if (r.ok && r.ok.length === args.entries) ++listed;
    else if (String(r.error).endsWith('shell:fs.read_dir was not started')) ++refused;
    else other = JSON.stringify(r).slice(0, 200);
    const now = listed + refused;
    if (now % every === 0 && now < args.n) asking.push(ask());
  }));
await Promise.all(calls);
await Promise.all(asking);
return { listed, refused, other, version, asks };)JS";

inline std::string flood_args(const std::filesystem::path& folder, int entries, int n, int asks, int busy_ms = 0) {
  return common::format(R"({{"p":{},"n":{},"entries":{},"asks":{},"busy":{}}})", json_string(folder.native()), n,
                        entries, asks, busy_ms);
}

// The page's line: `n` listings it never waits for, then the quick question, whose answer
// comes after the application took every listing before it.
inline constexpr const char* kLineScript = R"JS(
for (let i = 0; i < args.n; ++i) invoke('shell:fs.read_dir', { path: args.p });
return (await invoke('shell:app.version')).ok;)JS";

inline std::string line_args(const std::filesystem::path& folder, int n) {
  return common::format(R"({{"p":{},"n":{}}})", json_string(folder.native()), n);
}

// One quick question during the flood: the listings in when asked and when answered, and
// the page's wait in milliseconds.
struct Ask {
  std::uint64_t at = 0, answered_at = 0;
  double ms = 0;
};

// What the flood script answered.
struct Flood {
  std::uint64_t listed = 0, refused = 0;
  std::string other, version;
  std::vector<Ask> asks;

  static std::optional<Flood> parse(const std::string& text) {
    auto v = common::json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    auto u64 = [&](const char* k) { return v->get(k) && v->get(k)->as_u64() ? *v->get(k)->as_u64() : 0; };
    auto str = [&](const char* k) { return v->get(k) && v->get(k)->is_string() ? v->get(k)->as_string() : ""; };
    Flood f{u64("listed"), u64("refused"), str("other"), str("version"), {}};
    if (v->get("asks") && v->get("asks")->is_array())
      for (const auto& a : v->get("asks")->as_array()) {
        if (!a.is_array() || a.as_array().size() != 3) return std::nullopt;
        const auto& t = a.as_array();
        f.asks.push_back({t[0].as_u64().value_or(0), t[1].as_u64().value_or(0), t[2].as_f64().value_or(0)});
      }
    return f;
  }
};

}  // namespace shell_test::flood
