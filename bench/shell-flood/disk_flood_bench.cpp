// The shell's disk flood in figures: how long a page's quick call (the version, which touches
// no disk) waits while hundreds of listings of a folder are answered, its worst wait, how far
// the heap grows meanwhile, what the program still holds once the page has every answer (per
// thousand answers), and how long the program takes to end with thousands of listings still in
// line; with a folder of 400 entries and one of 2,000. The baseline, in the same run:
// the quick call and the exit of the same application with no flood. Each run is a child
// process of its own, under one private X server and bus; the figures of every run are
// printed, then the medians and their ratios.
//
//   shell_disk_flood_bench [runs] [listings]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "common/json.h"
#include "common/text.h"
#include "shell/app.h"
#include "shell/tests/disk_flood.h"
#include "shell/tests/page_fixture.h"
#include "testing/x11/gui_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace flood = shell_test::flood;

constexpr int kQuietAsks = 50;
// The folders: each listing's answer is about 110 KB or 560 KB, so that answers piling up on
// their way to the page would take hundreds of megabytes long before the flood ends.
constexpr int kFolders[] = {400, 2000};

// The quick call asked `n` times with nothing else going on, each timed by the page.
constexpr const char* kQuietScript = R"JS(
const ms = [];
for (let i = 0; i < args.n; ++i) {
  const t0 = performance.now();
  await invoke('shell:app.version');
  ms.push(performance.now() - t0);
  await new Promise((r) => setTimeout(r, 20));
}
return ms;)JS";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// One application run; prints one line of figures as JSON. With `listings` 0: the quick call
// alone and an exit with nothing in line; else the flood and an exit with a full line.
int child(int entries, int listings) {
  shell_test::TestHome home("vellmar-flood-bench");
  const auto folder = flood::make_folder(home.dir(), entries);
  auto owned = std::make_unique<shell::App>(shell_test::one_page_config(
      "com.vellmar.floodbench", "flood", "1.0.0", {"fs.read_dir", "app.version"}, {(folder / "**").native()}));
  shell::App& app = *owned;
  std::string out, failed;
  Clock::time_point exit_asked;
  std::thread driver;
  app.on_setup = [&](shell::App& a, const shell::Launch&) -> common::Result<common::Ok, std::string> {
    a.window("main")->show();
    driver = std::thread([&] {
      shell_test::Page main{app, "main", std::string(shell_test::kInvoke), 600s};
      if (!main.wait_loaded()) failed = "the page did not load";
      else if (main.script("const r = await invoke('shell:fs.read_dir', { path: args.p }); return r.ok.length;",
                           R"({"p":)" + shell_test::json_string(folder.native()) + "}") !=
               std::to_string(entries))
        failed = "the first listing failed";
      else if (listings == 0) {
        out = common::format(R"("quick_ms":{})",
                             main.script(kQuietScript, common::format(R"({{"n":{}}})", kQuietAsks)));
      } else {
        const long heap_before = flood::heap_kb(), rss_before = flood::rss_kb();
        flood::Peaks peaks;
        const auto t0 = Clock::now();
        auto f =
            flood::Flood::parse(main.script(flood::kFloodScript, flood::flood_args(folder, entries, listings, kQuietAsks)));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        peaks.stop();
        // What the program holds once the page has every answer, per thousand of them.
        const double answers = listings + (f ? static_cast<double>(f->asks.size()) : 0.0);
        const double heap_kept = (flood::heap_kb() - heap_before) * 1000.0 / answers;
        const double rss_kept = (flood::rss_kb() - rss_before) * 1000.0 / answers;
        if (!f || f->listed != static_cast<std::uint64_t>(listings)) {
          failed = "the flood was not answered in full";
        } else {
          std::string ms = "[";
          for (const auto& ask : f->asks) ms += (ms.size() > 1 ? "," : "") + common::format("{}", ask.ms);
          out = common::format(
              R"("quick_ms":{}],"listings_per_s":{},"heap_growth_kb":{},"rss_growth_kb":{},"heap_kept_kb_per_1000":{},)"
              R"("rss_kept_kb_per_1000":{})",
              ms, listings / seconds, peaks.heap_growth_kb(), peaks.rss_growth_kb(), heap_kept, rss_kept);
          (void)main.script(flood::kLineScript, flood::line_args(folder, flood::kLine));
        }
      }
      exit_asked = Clock::now();
      app.exit(failed.empty() ? 0 : 1);
    });
    return common::ok;
  };
  char arg0[] = "shell-flood-bench";
  char* argv[] = {arg0, nullptr};
  const int code = app.run(1, argv);
  if (driver.joinable()) driver.join();
  owned.reset();
  const double exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - exit_asked).count();
  if (code != 0 || !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.empty() ? "the application failed" : failed.c_str());
    return 1;
  }
  std::printf("{%s,\"exit_ms\":%.1f}\n", out.c_str(), exit_ms);
  return 0;
}

struct Run {
  std::vector<double> quick_ms;
  double exit_ms = 0, listings_per_s = 0, heap_growth_mb = 0, rss_growth_mb = 0;
  double heap_kept_kb = 0, rss_kept_kb = 0;  // per thousand answers
  bool ok = false;
};

Run run_child(const std::string& self, int entries, int listings) {
  Run r;
  FILE* p = popen(("'" + self + "' --child " + std::to_string(entries) + " " + std::to_string(listings)).c_str(), "r");
  if (!p) return r;
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  const int status = pclose(p);
  const auto line = text.rfind("{\"quick_ms\"");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line == std::string::npos) return r;
  auto v = common::json::parse(text.substr(line, text.find('\n', line) - line));
  if (!v || !v->is_object()) return r;
  auto num = [&](const char* k) { return v->get(k) ? v->get(k)->as_f64().value_or(0) : 0.0; };
  if (v->get("quick_ms") && v->get("quick_ms")->is_array())
    for (const auto& ms : v->get("quick_ms")->as_array()) r.quick_ms.push_back(ms.as_f64().value_or(0));
  r.exit_ms = num("exit_ms");
  r.listings_per_s = num("listings_per_s");
  r.heap_growth_mb = num("heap_growth_kb") / 1024;
  r.rss_growth_mb = num("rss_growth_kb") / 1024;
  r.heap_kept_kb = num("heap_kept_kb_per_1000");
  r.rss_kept_kb = num("rss_kept_kb_per_1000");
  r.ok = !r.quick_ms.empty();
  return r;
}

// The runs of one folder; false when none succeeded.
bool folder_runs(const std::string& self, int entries, int runs, int listings) {
  std::printf("disk flood: %d listings of a %d-entry folder at once (about %d MB of answers), %d in line at the exit; "
              "load average %s\n",
              listings, entries, listings * entries * 28 / 100000, flood::kLine, bench::load_average().c_str());
  std::vector<double> quiet_p50, quiet_worst, flood_p50, flood_p99, flood_worst, quiet_exit, flood_exit;
  std::vector<double> heap, rss, rate, heap_kept, rss_kept;
  for (int i = 0; i < runs; ++i) {
    const Run q = run_child(self, entries, 0);
    const Run f = run_child(self, entries, listings);
    if (!q.ok || !f.ok) {
      std::printf("run %d failed\n", i + 1);
      continue;
    }
    quiet_p50.push_back(percentile(q.quick_ms, 0.5));
    quiet_worst.push_back(percentile(q.quick_ms, 1));
    flood_p50.push_back(percentile(f.quick_ms, 0.5));
    flood_p99.push_back(percentile(f.quick_ms, 0.99));
    flood_worst.push_back(percentile(f.quick_ms, 1));
    quiet_exit.push_back(q.exit_ms);
    flood_exit.push_back(f.exit_ms);
    heap.push_back(f.heap_growth_mb);
    rss.push_back(f.rss_growth_mb);
    rate.push_back(f.listings_per_s);
    heap_kept.push_back(f.heap_kept_kb);
    rss_kept.push_back(f.rss_kept_kb);
    std::printf("run %d: quick call %.1f ms median, %.1f ms worst alone; during the flood %.1f ms median, %.1f ms "
                "p99, %.1f ms worst (%zu calls); %.0f listings/s; heap +%.1f MB, resident +%.1f MB; kept after it: heap "
                "%+.0f kB, resident %+.0f kB per 1000 answers; exit %.1f ms alone, %.1f ms with the line\n",
                i + 1, quiet_p50.back(), quiet_worst.back(), flood_p50.back(), flood_p99.back(), flood_worst.back(),
                f.quick_ms.size(), rate.back(), heap.back(), rss.back(), heap_kept.back(), rss_kept.back(),
                quiet_exit.back(), flood_exit.back());
  }
  if (quiet_p50.empty()) return false;
  const double qp = bench::median(quiet_p50), fp = bench::median(flood_p50);
  const double qw = *std::max_element(quiet_worst.begin(), quiet_worst.end());
  const double fw = *std::max_element(flood_worst.begin(), flood_worst.end());
  const double qe = bench::median(quiet_exit), fe = bench::median(flood_exit);
  std::printf("%d entries, median of %zu runs: quick call %.1f ms alone, %.1f ms during the flood (ratio %.2f)\n",
              entries, quiet_p50.size(), qp, fp, qp > 0 ? fp / qp : 0.0);
  std::printf("%d entries, worst of %zu runs: quick call %.1f ms alone, %.1f ms during the flood (ratio %.2f)\n",
              entries, quiet_worst.size(), qw, fw, qw > 0 ? fw / qw : 0.0);
  std::printf("%d entries, median of %zu runs: exit %.1f ms alone, %.1f ms with %d listings in line (ratio %.2f)\n",
              entries, quiet_exit.size(), qe, fe, flood::kLine, qe > 0 ? fe / qe : 0.0);
  std::printf("%d entries, median of %zu runs: heap +%.1f MB, resident +%.1f MB during the flood (answers on their "
              "way to the page are capped at 8 MiB); %.0f listings/s\n",
              entries, heap.size(), bench::median(heap), bench::median(rss), bench::median(rate));
  std::printf("%d entries, median of %zu runs: the program keeps heap %+.0f kB, resident %+.0f kB per 1000 answers "
              "once the page has them all (one answer is about %d kB)\n",
              entries, heap_kept.size(), bench::median(heap_kept), bench::median(rss_kept), entries * 28 / 100);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]), std::atoi(argv[3]));
  const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;
  const int listings = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1200;
  // Freed blocks of any size leave the resident size, so that what is kept shows there.
  setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072", 0);
  vellmar::testing::x11::GuiSession session({.width = 800, .height = 600});
  const std::string self = std::filesystem::canonical("/proc/self/exe").native();
  bool any = false;
  for (int entries : kFolders) any = folder_runs(self, entries, runs, listings) || any;
  std::printf("load average %s\n", bench::load_average().c_str());
  return any ? 0 : 1;
}
