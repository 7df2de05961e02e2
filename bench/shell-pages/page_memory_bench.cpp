// Resident memory of an application whose page reads many large images from disk through the
// built-in image command, then is loaded again (the page's own reload). The baseline, in the
// same run: the same reads, each given back by the page with resources.close. Prints the
// resident memory at each step, what stays after each way of letting go, their ratio, and how
// many of the old image numbers the new page can still read.
//
//   shell_page_memory_bench [reads] [side]     (120 reads of a 1024 × 1024 PNG by default)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/process_figures.h"
#include "common/text.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "shell/tests/page_fixture.h"
#include "testing/dbus/session_bus.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;

double rss_mb() { return bench::status_mb(::getpid(), "VmRSS"); }

// Reads the image `reads` times, one after another; the numbers the page got, as a JSON list.
constexpr const char* kRead = R"(const rids = [];
  for (let i = 0; i < args.reads; ++i) {
    const r = await invoke('shell:image.from_path', { path: args.path });
    if (!('ok' in r)) return r;
    rids.push(r.ok);
  }
  return rids;)";

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 120;
  const int side = argc > 2 ? std::atoi(argv[2]) : 1024;
  vellmar::testing::x11::Xvfb x(800, 600);
  x.export_display();
  vellmar::testing::dbus::SessionBus bus;
  bus.export_address();
  shell_test::TestHome home("vellmar-page-memory");
  const auto png = home.dir() / "image.png";
  if (!shell_test::write_png(png, side)) return std::fprintf(stderr, "could not write %s\n", png.c_str()), 1;

  shell::App app(shell_test::one_page_config("com.vellmar.pagememorybench", "page memory", "1.0.0",
                                             {"image.from_path", "image.size", "resources.close"},
                                             {(home.dir() / "**").native()}));
  std::string args = common::format(R"({{"reads":{},"path":{}}})", reads, shell_test::json_string(png.native()));
  int failed = 0;
  int code = shell_test::run_driven(app, "shell-page-memory-bench", [&] {
    shell_test::Page page{app, "main", std::string(shell_test::kInvoke), 300s};
    auto fail = [&](const char* what, const std::string& detail) {
      std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
      failed = 1;
      app.exit(1);
    };
    if (!page.wait_loaded()) return fail("page", "not loaded");
    const double start = rss_mb();

    // Baseline: read, then give each back.
    std::string rids = page.script(kRead, args);
    if (rids.empty() || rids[0] != '[') return fail("read", rids);
    const double read_close = rss_mb();
    page.script("for (const rid of args.rids) await invoke('shell:resources.close', { rid }); return 1;",
                R"({"rids":)" + rids + "}");
    const double closed = rss_mb();

    // Read again, then load the page again.
    rids = page.script(kRead, args);
    if (rids.empty() || rids[0] != '[') return fail("read", rids);
    const double read_reload = rss_mb();
    page.script("window.before = true; return 1;");
    shell::post_to_main([&] { app.window("main")->load(app.window("main")->uri()); });
    bool reloaded = false;
    for (int i = 0; i < 600 && !reloaded; ++i) {
      reloaded = page.script("return !window.before && document.readyState === 'complete';") == "true";
      if (!reloaded) std::this_thread::sleep_for(50ms);
    }
    if (!reloaded) return fail("reload", "the new page did not come");
    const double after_reload = rss_mb();
    std::string readable = page.script(R"(let n = 0;
        for (let rid = 1; rid <= 2 * args.reads; ++rid) if ('ok' in await invoke('shell:image.size', { rid })) ++n;
        return n;)",
                                       args);

    // What stays of what the reads added, for each way of letting go.
    const double kept_close = std::max(0.0, (closed - start) / (read_close - start));
    const double kept_reload = std::max(0.0, (after_reload - start) / (read_reload - start));
    std::printf("reads: %d of a %d x %d PNG (%.1f MB of pixels)\n", reads, side, side,
                reads * double(side) * side * 4 / (1024 * 1024));
    std::printf("resident MB: start %.1f\n", start);
    std::printf("  baseline: after the reads %.1f, after closing each %.1f (%.0f%% of the growth stays)\n", read_close,
                closed, 100 * kept_close);
    std::printf("  reload:   after the reads %.1f, after the reload %.1f (%.0f%% of the growth stays)\n", read_reload,
                after_reload, 100 * kept_reload);
    std::printf("stays after the reload / stays after closing: %.2f\n",
                kept_close > 0.01 ? kept_reload / kept_close : 0.0);
    std::printf("old image numbers the new page can read: %s of %d\n", readable.c_str(), 2 * reads);
    std::printf("load average: %s\n", bench::load_average().c_str());
    app.exit(0);
  });
  return failed ? 1 : code;
}
