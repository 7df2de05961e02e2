// A still screen: vellmar-kavro under a 1920x1080 Xvfb whose only change is a small
// caret blinking twice a second, one aiortc viewer (in a network namespace) asking for the
// native size at 60 fps. Figures per run: the streamer's CPU (% of one core) while the
// viewer watches, and its resident memory (VmRSS) idle before any viewer, the start-up
// peak (VmHWM before the first viewer), with the viewer, and after it left.
//
// Baseline in the same run: another build of the streamer (VELLMAR_BASELINE_BIN_DIR, e.g. a
// build of the main branch), run alternately with this one, each figure printed with the
// ratio this/baseline and the load average at that moment. Needs root (namespaces); run it
// alone, not beside the interop tests.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/process_figures.h"
#include "bench/room_session.h"
#include "bundle/fixture.h"
#include "live_events.h"
#include "room_harness.h"
#include "testing/netns/netns.h"
// Last: Xlib defines macros (Status, Bool, None) that the other headers would trip on.
#include "testing/x11/xvfb.h"

using namespace std::chrono_literals;
using live_session::Events;
using live_session::Value;
namespace netns = vellmar::testing::netns;
using bench::cpu_seconds;
using bench::env;
using bench::load_average_now;
using bench::status_mb;

namespace {

// A caret: a 2x20 bar shown and hidden every 500 ms, the rest of the screen still.
constexpr const char* kCaret = R"PY(
import ctypes, time
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
x.XCreateGC.restype = ctypes.c_void_p
x.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
x.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 2
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(d)
gc = x.XCreateGC(d, root, 0, None)
for i in range(0, 1920, 64):
    x.XSetForeground(d, gc, (i * 2654435761) & 0xffffff)
    x.XFillRectangle(d, root, gc, i, 0, 64, 1080)
on = False
while True:
    on = not on
    x.XSetForeground(d, gc, 0xffffff if on else 0x202020)
    x.XFillRectangle(d, root, gc, 960, 540, 2, 20)
    x.XFlush(d)
    time.sleep(0.5)
)PY";

// Per thread name, summed over the process's threads: CPU seconds and times scheduled in,
// from schedstat (the scheduler's own nanoseconds; the tick-sampled stat figures miss
// most of a thread that wakes hundreds of times a second for microseconds), and context
// switches.
struct ThreadUse {
  double cpu = 0;
  double switches = 0;
  double runs = 0;
};
std::map<std::string, ThreadUse> thread_use(pid_t pid) {
  std::map<std::string, ThreadUse> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    std::ifstream sched(t.path() / "schedstat");
    unsigned long long run_ns = 0, wait_ns = 0, runs = 0;
    if (!(sched >> run_ns >> wait_ns >> runs)) continue;
    std::ifstream status(t.path() / "status");
    std::string line;
    double switches = 0;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        switches += std::stod(line.substr(line.find(':') + 1));
    auto& u = out[name];
    u.cpu += double(run_ns) / 1e9;
    u.switches += switches;
    u.runs += double(runs);
  }
  return out;
}

// The threads the capture side runs: the capture thread (and the encoder threads it
// starts, which take its name), the X11 stream, and the session loop beside them.
constexpr const char* kThreads[] = {"kavro-capture", "kavro-xcapture", "vellmar-kavro"};
constexpr size_t kThreadCount = std::size(kThreads);

struct Figures {
  double cpu = 0, cpu_load = 0;
  std::array<ThreadUse, kThreadCount> threads{};  // per second: % of a core, switches, times run
  double idle = 0, peak = 0, viewer = 0, after = 0, mem_load = 0;
  bool ok = false;
};

Figures run_once(const std::string& bin, const std::string& label, const std::string& src, bench::ViewerLab& lab,
                 const std::filesystem::path& root, int index) {
  Figures out;
  vellmar::testing::x11::Xvfb display(1920, 1080);
  auto caret = netns::Process::spawn({"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3", "-c", kCaret});
  const Value b = lab.bundle();
  const auto data = root / ("run-" + std::to_string(index));
  std::filesystem::create_directories(data);
  rtc_interop::Child host({"/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + data.string(),
                           bin + "/vellmar-kavro", "run"});
  host.write_line(common::json::write(b));
  Events events{host, {}};
  const Value* ready = events.wait("ready", 60s);
  if (!ready) {
    std::fprintf(stderr, "the streamer did not start:\n%s", events.transcript().c_str());
    return out;
  }
  const pid_t pid = pid_t(*ready->get("pid")->as_u64());
  events.wait("never", 5s);
  out.idle = status_mb(pid, "VmRSS");
  out.peak = status_mb(pid, "VmHWM");
  out.mem_load = load_average_now();

  const std::string id = "v1";
  rtc_interop::Child viewer(
      lab.viewer(src, id, "1700000000", R"({"preset":"native","maxBitrateKbps":8000,"maxFps":60})"));
  if (!events.wait("viewer_joined", 90s)) {
    std::fprintf(stderr, "the viewer did not join:\n%s", events.transcript().c_str());
    return out;
  }
  events.wait("never", 6s);  // first picture, rate settles
  const double c0 = cpu_seconds(pid);
  const auto use0 = thread_use(pid);
  const auto t0 = std::chrono::steady_clock::now();
  // A profiler over the measured window, when asked for: VELLMAR_BENCH_WATCH is a shell
  // command given the streamer's process id in PID and the build ("baseline", "this") in
  // BUILD, e.g. 'timeout -s INT 10 strace -c -p $PID -o /tmp/loop-$BUILD'. Its own cost lands
  // in the figures of that run.
  std::thread watch;
  if (const std::string cmd = env("VELLMAR_BENCH_WATCH"); !cmd.empty()) {
    const std::string line = "PID=" + std::to_string(pid) + " BUILD=" + label + " /bin/sh -c '" + cmd + "'";
    watch = std::thread([line] { (void)std::system(line.c_str()); });
  }
  events.wait("never", 12s);
  const auto use1 = thread_use(pid);
  if (watch.joinable()) watch.join();
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = 100 * (cpu_seconds(pid) - c0) / span;
  for (size_t i = 0; i < kThreadCount; ++i) {
    auto a = use0.find(kThreads[i]), b = use1.find(kThreads[i]);
    if (a == use0.end() || b == use1.end()) continue;
    out.threads[i] = {100 * (b->second.cpu - a->second.cpu) / span, (b->second.switches - a->second.switches) / span,
                      (b->second.runs - a->second.runs) / span};
  }
  out.cpu_load = load_average_now();
  out.viewer = status_mb(pid, "VmRSS");
  viewer.write_line("leave");
  if (!events.wait("viewer_left", 60s)) {
    std::fprintf(stderr, "the viewer did not leave:\n%s", events.transcript().c_str());
    return out;
  }
  events.wait("never", 5s);
  out.after = status_mb(pid, "VmRSS");
  host.write_line(R"({"type":"kill"})");
  events.wait("exiting", 20s);
  out.ok = true;
  return out;
}

}  // namespace

int main() {
  std::string why;
  if (!netns::Lab::available(&why)) {
    std::fprintf(stderr, "no network namespaces here: %s\n", why.c_str());
    return 1;
  }
  const std::string bin = env("VELLMAR_BIN_DIR", VELLMAR_DEFAULT_BIN_DIR);
  const std::string base = env("VELLMAR_BASELINE_BIN_DIR");
  const std::string src = env("VELLMAR_SOURCE_DIR", VELLMAR_DEFAULT_SOURCE_DIR);
  const int rounds = std::max(1, std::atoi(env("VELLMAR_BENCH_ROUNDS", "2").c_str()));
  if (base.empty()) {
    std::fprintf(stderr, "set VELLMAR_BASELINE_BIN_DIR to the bin folder of the build to compare with\n");
    return 2;
  }
  ::setenv("VELLMAR_SOURCE_DIR", src.c_str(), 0);
  ::setenv("VELLMAR_PYTHON", "/usr/bin/python3", 0);
  bench::ViewerLab lab;
  const auto root = std::filesystem::temp_directory_path() / ("vellmar-static-bench-" + std::to_string(::getpid()));

  std::printf("still 1920x1080 screen (a blinking caret), one viewer at native size and 60 fps\n");
  std::printf("%-9s %5s %10s %6s | %8s %8s %8s %8s %6s\n", "build", "round", "CPU %core", "load", "idle MB",
              "peak MB", "view MB", "after MB", "load");
  std::vector<Figures> mine, theirs;
  int index = 0;
  for (int r = 0; r < rounds; ++r) {
    for (bool is_base : {true, false}) {  // interleaved: baseline, this, baseline, this, ...
      Figures f = run_once(is_base ? base : bin, is_base ? "baseline" : "this", src, lab, root, index++);
      if (!f.ok) return 1;
      (is_base ? theirs : mine).push_back(f);
      std::printf("%-9s %5d %10.1f %6.1f | %8.1f %8.1f %8.1f %8.1f %6.1f\n", is_base ? "baseline" : "this", r + 1,
                  f.cpu, f.cpu_load, f.idle, f.peak, f.viewer, f.after, f.mem_load);
      for (size_t i = 0; i < kThreadCount; ++i)
        std::printf("          thread %-15s %5.2f %% of a core, %6.0f context switches/s, %6.1f us a run\n", kThreads[i],
                    f.threads[i].cpu, f.threads[i].switches,
                    f.threads[i].runs > 0 ? 1e4 * f.threads[i].cpu / f.threads[i].runs : 0.0);
      std::fflush(stdout);
    }
  }
  auto mean = [](const std::vector<Figures>& v, double Figures::*m) {
    double s = 0;
    for (const auto& f : v) s += f.*m;
    return s / double(v.size());
  };
  std::printf("means, ratio this/baseline:\n");
  for (auto [name, m] : {std::pair{"CPU % of a core", &Figures::cpu}, std::pair{"idle RSS MB", &Figures::idle},
                         std::pair{"start-up peak MB", &Figures::peak}, std::pair{"one viewer MB", &Figures::viewer},
                         std::pair{"after leaving MB", &Figures::after}}) {
    const double a = mean(mine, m), b = mean(theirs, m);
    std::printf("  %-18s this %8.1f  baseline %8.1f  ratio %.2f\n", name, a, b, b > 0 ? a / b : 0.0);
  }
  for (size_t i = 0; i < kThreadCount; ++i) {
    auto thread_mean = [&](const std::vector<Figures>& v, double ThreadUse::*m) {
      double sum = 0;
      for (const auto& f : v) sum += f.threads[i].*m;
      return sum / double(v.size());
    };
    const double a = thread_mean(mine, &ThreadUse::cpu), b = thread_mean(theirs, &ThreadUse::cpu);
    const double sa = thread_mean(mine, &ThreadUse::switches), sb = thread_mean(theirs, &ThreadUse::switches);
    const double ra = thread_mean(mine, &ThreadUse::runs), rb = thread_mean(theirs, &ThreadUse::runs);
    const double ua = ra > 0 ? 1e4 * a / ra : 0, ub = rb > 0 ? 1e4 * b / rb : 0;
    std::printf("  thread %-15s CPU this %5.2f baseline %5.2f ratio %.2f; switches/s this %6.0f baseline %6.0f ratio %.2f; "
                "us a run this %5.1f baseline %5.1f ratio %.2f\n",
                kThreads[i], a, b, b > 0 ? a / b : 0.0, sa, sb, sb > 0 ? sa / sb : 0.0, ua, ub, ub > 0 ? ua / ub : 0.0);
  }
  // A run that met a busy moment of the shared machine moves a mean a long way; the median
  // of three or more rounds does not.
  using bench::median;
  auto of = [](const std::vector<Figures>& v, auto pick) {
    std::vector<double> out;
    for (const auto& f : v) out.push_back(pick(f));
    return out;
  };
  const size_t loop = kThreadCount - 1;
  const double ca = median(of(mine, [](const Figures& f) { return f.cpu; }));
  const double cb = median(of(theirs, [](const Figures& f) { return f.cpu; }));
  const double la = median(of(mine, [&](const Figures& f) { return f.threads[loop].cpu; }));
  const double lb = median(of(theirs, [&](const Figures& f) { return f.threads[loop].cpu; }));
  auto per_run = [&](const Figures& f) { return f.threads[loop].runs > 0 ? 1e4 * f.threads[loop].cpu / f.threads[loop].runs : 0.0; };
  const double pa = median(of(mine, per_run)), pb = median(of(theirs, per_run));
  std::printf("medians, ratio this/baseline:\n");
  std::printf("  %-18s this %8.2f  baseline %8.2f  ratio %.2f\n", "CPU % of a core", ca, cb, cb > 0 ? ca / cb : 0.0);
  std::printf("  %-18s this %8.2f  baseline %8.2f  ratio %.2f\n", "loop thread %", la, lb, lb > 0 ? la / lb : 0.0);
  std::printf("  %-18s this %8.1f  baseline %8.1f  ratio %.2f\n", "loop us a pass", pa, pb, pb > 0 ? pa / pb : 0.0);
  std::filesystem::remove_all(root);
  return 0;
}
