// The streamer's own CPU in a whole session (vellmar-kavro run under Xvfb with busy content,
// the loopback room, aiortc viewers in a network namespace) with 0, 1, 2 and 4 viewers that
// share one tier at an 8 Mbit/s ceiling. The session with one viewer already pays for
// capture and encoding; each further viewer adds only packetising and sending (goal: under
// 2 % of a core per viewer, the slope of a least-squares line through the windows' figures
// over their viewer counts). With no viewer the session must be close to idle (no busy waiting): measured
// after the last viewer left, when the capture is paused; before the first viewer the
// capture already runs (without encoding).
//
// Beside it, the GStreamer webrtcbin peer (bench/glass/gst_peer.py: one pipeline of
// ximagesrc, x264enc zerolatency/ultrafast, rtph264pay and webrtcbin per viewer, each in a
// process of its own, at the same frame rate and bitrate) with 1, 2 and 4 aiortc viewers (bench/glass/gst_viewer.py), both in
// namespaces of the bench's own: its CPU, its cost per extra viewer, and ours against it
// (goal: ours at one viewer <= 0.55 of its one pipeline).
//
// The machine's other load moves every figure (a process's CPU time for the same work grows
// with it), and a viewer's few percent sit beside an encoder's tens: so each run steps its
// viewers up and back down (1, 2, 4, 2, 1) and the two run in interleaved rounds (which goes
// first alternates), each round a fresh streamer and a fresh GStreamer peer, each round's
// figures and ratios printed with the load beside them, then the median over the rounds
// with the smallest and largest. Each window's figure comes with the spread of its
// one-second samples, and the threads' shares at one viewer show where the CPU goes.
//
//   session_viewers_cpu_bench [rounds, default 3] [seconds a window, default 10]
//
// Needs root (network namespaces). Its viewers' link is a /30 of its own inside the test
// subnet, so it may run beside the still-screen bench or the interop tests. Four viewers is
// the most one session admits here (its encoder budget). VELLMAR_BENCH_NO_GSTREAMER=1 leaves
// the GStreamer peer out (while profiling our side, say).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
using bench::load_average;
using bench::median;

namespace {

constexpr int kCounts[] = {1, 2, 4};

// One measuring window of a process.
struct CpuWindow {
  double cpu = 0;               // % of one core, the whole process
  double spread = 0;            // standard deviation of its one-second samples, % of a core
  double loop = 0;              // % of one core, the main thread alone (our session loop)
  std::uint64_t wire_kbps = 0;  // the streamer's own status figure, last in the window
  std::uint64_t restarts = 0;   // ICE restarts the streamer asked for in the window
  std::uint64_t idrs = 0;       // key frames it made in the window
  double load = 0;              // the one-minute load average at the window's end
  std::map<std::string, double> threads;  // % of one core by thread name
};

// Measures the processes `pids` together for `length` after `settle`, in one-second steps;
// `wait` passes the time (reading a child's lines meanwhile where one must). The loop
// figure is the first process's main thread.
CpuWindow measure(const std::vector<pid_t>& pids, std::chrono::seconds settle, std::chrono::seconds length,
                  const std::function<void(std::chrono::milliseconds)>& wait) {
  auto cpu = [&] {
    double c = 0;
    for (pid_t p : pids) c += cpu_seconds(p);
    return c;
  };
  auto threads = [&] {
    std::map<std::string, double> t;
    for (pid_t p : pids)
      for (const auto& [name, s] : bench::threads_cpu_by_name(p)) t[name] += s;
    return t;
  };
  wait(settle);
  CpuWindow w;
  const auto threads0 = threads();
  const double c0 = cpu(), l0 = bench::thread_cpu_seconds(pids.front(), pids.front());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> steps;
  double last = c0;
  auto at = t0;
  for (int i = 0; i < int(length.count()); ++i) {
    wait(std::chrono::duration_cast<std::chrono::milliseconds>(t0 + std::chrono::seconds(i + 1) -
                                                               std::chrono::steady_clock::now()));
    const auto now = std::chrono::steady_clock::now();
    const double c = cpu();
    steps.push_back(100 * (c - last) / std::chrono::duration<double>(now - at).count());
    last = c, at = now;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  w.cpu = 100 * (cpu() - c0) / wall;
  w.loop = 100 * (bench::thread_cpu_seconds(pids.front(), pids.front()) - l0) / wall;
  double var = 0;
  for (double s : steps) var += (s - w.cpu) * (s - w.cpu);
  w.spread = steps.size() > 1 ? std::sqrt(var / double(steps.size() - 1)) : 0;
  for (const auto& [name, s] : threads()) {
    const auto before = threads0.find(name);
    w.threads[name] = 100 * (s - (before == threads0.end() ? 0 : before->second)) / wall;
  }
  w.load = bench::load_average_now();
  return w;
}

// A run's windows in the order taken. The viewer counts go up and come back down the same
// steps (1, 2, 4, 2, 1: joins, then leaves): every count's windows then centre on the same
// moment, and a load that drifts steadily over the run moves no count against another.
constexpr int kSteps[] = {1, 2, 4, 2, 1};

struct Series {
  std::vector<std::pair<int, CpuWindow>> windows;

  double mean(int n, double CpuWindow::*figure) const {
    double sum = 0;
    int count = 0;
    for (const auto& [m, w] : windows)
      if (m == n) sum += w.*figure, ++count;
    return count ? sum / count : NAN;
  }
  double cpu(int n) const { return mean(n, &CpuWindow::cpu); }
  // The least-squares slope of a figure over the viewer count, every window a point: what
  // each further viewer costs.
  double per_viewer(double CpuWindow::*figure) const {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [c, w] : windows)
      n += 1, sx += c, sy += w.*figure, sxx += double(c) * c, sxy += c * (w.*figure);
    const double d = n * sxx - sx * sx;
    return d > 0 ? (n * sxy - sx * sy) / d : NAN;
  }
  const CpuWindow* first(int n) const {
    for (const auto& [m, w] : windows)
      if (m == n) return &w;
    return nullptr;
  }
};

std::string thread_shares(const CpuWindow& w) {
  std::vector<std::pair<double, std::string>> by;
  for (const auto& [name, p] : w.threads)
    if (p >= 0.05) by.push_back({p, name});
  std::sort(by.rbegin(), by.rend());
  std::string out;
  char buf[96];
  for (const auto& [p, name] : by) {
    std::snprintf(buf, sizeof buf, "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(), p);
    out += buf;
  }
  return out;
}

void print_window(const char* who, int n, const CpuWindow& w, bool ours) {
  std::printf("  %-10s %d: CPU %5.1f %% of a core (1 s samples +-%4.1f)", who, n, w.cpu, w.spread);
  if (ours)
    std::printf("  loop thread %5.2f %%  wire %5llu kbps  key frames %llu  ICE restarts %llu", w.loop,
                (unsigned long long)w.wire_kbps, (unsigned long long)w.idrs, (unsigned long long)w.restarts);
  std::printf("  load %.1f\n", w.load);
}

struct OursRound {
  CpuWindow before;  // before the first viewer: capture runs, nothing is encoded
  Series at;
  CpuWindow paused;  // after the last viewer left
  std::vector<std::uint64_t> received;
};

// One session of the streamer with 0, then 1, 2, 4, 2 and 1 viewers, then none.
bool ours_round(const vellmar::testing::x11::Xvfb& display, const std::string& src, const std::string& bin,
                std::chrono::seconds length, OursRound& r) {
  bench::ViewerLab lab("203.0.113.209/30", "203.0.113.210/30");
  const auto root = std::filesystem::temp_directory_path() / ("vellmar-cpu-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  Value b = lab.bundle();
  // The viewers prove their tokens once and never renew: a lease of the fixture's 30 s
  // (plus its grace) dropped the first viewers a minute in, in the middle of the windows.
  for (auto& m : b.as_object())
    if (m.first == "enablement") {
      fixture::put(m.second, "maxViewers", Value(4));
      fixture::put(m.second, "leaseSeconds", Value(3600));
    }
  rtc_interop::Child host({"/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root.string(),
                           bin + "/vellmar-kavro", "run"});
  host.write_line(common::json::write(b));
  Events events{host, {}};
  const Value* ready = events.wait("ready", 30s);
  if (!ready) {
    std::fprintf(stderr, "the streamer did not start:\n%s", events.transcript().c_str());
    return false;
  }
  const pid_t pid = pid_t(*ready->get("pid")->as_u64());
  // The bundle's "now" moves on with the session: a token minted with the start time runs
  // out after its minute, and a viewer joining late on a loaded machine was refused.
  const auto session_start = std::chrono::steady_clock::now();
  auto token_now = [&] {
    return std::to_string(1700000000 + std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - session_start)
                                           .count());
  };
  auto reading = [&](std::chrono::milliseconds d) {
    if (d > 0ms) events.wait("never", d);
  };
  std::size_t left = 0;  // viewers told to leave
  // What the streamer has done so far that costs beyond the steady stream: ICE restarts it
  // asked for (its log) and key frames (its status).
  auto extras = [&] {
    std::pair<std::uint64_t, std::uint64_t> n{0, 0};
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root / "logs", ec)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("for an ice restart") != std::string::npos) ++n.first;
    }
    for (const auto& e : events.lines)
      if (e.get("type")->as_string() == "status" && e.get("idrs")) n.second = *e.get("idrs")->as_u64();
    return n;
  };
  auto window = [&](std::chrono::seconds settle, std::chrono::seconds len) {
    reading(settle);
    const auto extras0 = extras();
    CpuWindow w = measure({pid}, 0s, len, reading);
    const auto extras1 = extras();
    w.restarts = extras1.first - extras0.first;
    w.idrs = extras1.second - extras0.second;
    std::size_t gone = 0;
    for (const auto& e : events.lines) {
      if (e.get("type")->as_string() == "status") w.wire_kbps = *e.get("bitrateKbps")->as_u64();
      if (e.get("type")->as_string() == "viewer_left") ++gone;
    }
    if (gone > left) {
      std::fprintf(stderr, "a viewer left that was not told to:\n%s", events.transcript().c_str());
      return std::optional<CpuWindow>();
    }
    return std::optional<CpuWindow>(w);
  };

  std::vector<std::unique_ptr<rtc_interop::Child>> viewers;
  std::size_t joined = 0;
  // The last viewer leaves: its report read, its leaving seen by the streamer.
  auto leave = [&] {
    viewers.back()->write_line("leave");
    Events lines{*viewers.back(), {}};
    const Value* l = lines.wait_for([](const Value& x) { return x.get("holdKbps") != nullptr; }, 30s);
    r.received.push_back(l && l->get("holdKbps")->is_integer() ? *l->get("holdKbps")->as_u64() : 0);
    if (!l) std::fprintf(stderr, "a viewer wrote no report:\n%s", lines.transcript().c_str());
    viewers.pop_back();
    if (events.wait("viewer_left", 30s, ++left)) return true;
    std::fprintf(stderr, "a viewer did not leave:\n%s", events.transcript().c_str());
    return false;
  };
  r.before = *window(2s, length);
  print_window("ours", 0, r.before, true);
  for (int target : kSteps) {
    while (int(viewers.size()) < target) {
      const std::string id = "v" + std::to_string(++joined);
      viewers.push_back(std::make_unique<rtc_interop::Child>(
          lab.viewer(src, id, token_now(), R"({"preset":"native","maxBitrateKbps":8000,"maxFps":30})")));
      if (!events.wait("viewer_joined", 60s, joined)) {
        std::fprintf(stderr, "viewer %s did not join:\n%s", id.c_str(), events.transcript().c_str());
        return false;
      }
      events.wait("never", 2500ms);  // the room client's join spacing
    }
    while (int(viewers.size()) > target)
      if (!leave()) return false;
    // A join's own work (its key frame, handshakes, its rate climbing to the ceiling) ran on
    // into a window that began 5 s after it: the loop thread at 10 % of a core with two
    // viewers just joined, 5.5 % with the same two after the others left.
    const auto w = window(r.at.windows.empty() || target > r.at.windows.back().first ? 10s : 5s, length);
    if (!w) return false;
    r.at.windows.push_back({target, *w});
    print_window("ours", target, *w, true);
  }
  while (!viewers.empty())
    if (!leave()) return false;
  r.paused = *window(2s, length);
  std::printf("  %-10s 0: CPU %5.1f %% of a core after the last viewer left (capture paused)\n", "ours", r.paused.cpu);
  host.write_line(R"({"type":"kill"})");
  events.wait("exiting", 20s);
  if (std::find(r.received.begin(), r.received.end(), 0) == r.received.end())
    std::filesystem::remove_all(root);
  else
    std::printf("a viewer received nothing: the streamer's log stays in %s\n", root.c_str());
  return true;
}

struct GstRound {
  Series at;
  std::vector<std::string> received;
};

// The GStreamer peer on the same screen with 1, 2, 4, 2 and 1 viewers, each pipeline a
// process of its own: ximagesrc instances in one process now and then stop the X server for
// good (one streaming thread waits on a lock inside libXext, the others for replies the
// server no longer sends; it serves no client at all until that process is killed). The
// figure is the processes' sum.
bool gst_round(const vellmar::testing::x11::Xvfb& display, const std::string& src, std::chrono::seconds length,
               GstRound& r) {
  netns::Lab lab;
  netns::Namespace& sender_ns = lab.add("gst");
  netns::Namespace& viewer_ns = lab.add("gstv");
  lab.link(sender_ns, "203.0.113.205/30", viewer_ns, "203.0.113.206/30");
  auto sleeping = [](std::chrono::milliseconds d) {
    if (d > 0ms) std::this_thread::sleep_for(d);
  };
  struct Pipeline {
    std::unique_ptr<rtc_interop::Child> peer, viewer;
  };
  std::vector<Pipeline> pipelines;
  // The last viewer stops, its report read, and its pipeline's process ends.
  auto stop = [&] {
    Pipeline& p = pipelines.back();
    p.viewer->write_line("stop");
    Events lines{*p.viewer, {}};
    const Value* l = lines.wait_for([](const Value& x) { return x.get("kbps") != nullptr; }, 30s);
    r.received.push_back(l ? common::json::write(*l->get("kbps")) : "none");
    pipelines.pop_back();
  };
  // A peer with one pipeline and its viewer, up to the viewer's first picture.
  auto start = [&] {
    Pipeline p;
    p.peer = std::make_unique<rtc_interop::Child>(
        sender_ns.wrap({"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3",
                        src + "/bench/glass/gst_peer.py", "--fps", "30", "--kbps", "8000"}));
    Events peer_lines{*p.peer, {}};
    if (!peer_lines.wait_for([](const Value& v) { return v.get("ready") != nullptr; }, 30s)) {
      std::fprintf(stderr, "the gstreamer peer did not start\n");
      return false;
    }
    p.viewer = std::make_unique<rtc_interop::Child>(
        viewer_ns.wrap({"/usr/bin/python3", src + "/bench/glass/gst_viewer.py", "--until-told", "--timecode",
                        R"({"x":0,"y":0,"block":16,"screenW":1280,"screenH":720})"}));
    Events lines{*p.viewer, {}};
    const Value* offer = lines.wait_for([](const Value& v) { return v.get("offer") != nullptr; }, 30s);
    if (!offer) {
      std::fprintf(stderr, "a gstreamer viewer made no offer\n");
      return false;
    }
    Value o = Value::object();
    fixture::put(o, "id", Value(1));
    fixture::put(o, "offer", *offer->get("offer"));
    p.peer->write_line(common::json::write(o));
    const Value* answer = peer_lines.wait_for([](const Value& v) { return v.get("id") != nullptr; }, 90s);
    if (!answer || !answer->get("answer")) {
      std::fprintf(stderr, "the gstreamer peer did not answer:\n%s", peer_lines.transcript().c_str());
      return false;
    }
    Value w = Value::object();
    fixture::put(w, "answer", *answer->get("answer"));
    p.viewer->write_line(common::json::write(w));
    // A pipeline that never connects would be measured as a cheap one.
    if (!lines.wait_for([](const Value& v) { return v.get("firstPictureMs") != nullptr; }, 60s)) {
      std::fprintf(stderr, "gstreamer viewer %zu showed no picture\n", pipelines.size() + 1);
      return false;
    }
    pipelines.push_back(std::move(p));
    return true;
  };
  bool ok = true;
  for (int target : kSteps) {
    while (ok && int(pipelines.size()) < target) ok = start();
    if (!ok) break;
    while (int(pipelines.size()) > target) stop();
    std::vector<pid_t> pids;
    for (const auto& p : pipelines) pids.push_back(p.peer->pid());
    r.at.windows.push_back({target, measure(pids, 5s, length, sleeping)});
    print_window("GStreamer", target, r.at.windows.back().second, false);
  }
  while (!pipelines.empty()) stop();
  return ok;
}

// "median [smallest - largest]" of the finite figures.
std::string summary(std::vector<double> xs, const char* format = "%.2f") {
  xs.erase(std::remove_if(xs.begin(), xs.end(), [](double x) { return !std::isfinite(x); }), xs.end());
  if (xs.empty()) return "not measured";
  char a[32], lo[32], hi[32];
  std::snprintf(a, sizeof a, format, median(xs));
  std::snprintf(lo, sizeof lo, format, *std::min_element(xs.begin(), xs.end()));
  std::snprintf(hi, sizeof hi, format, *std::max_element(xs.begin(), xs.end()));
  return std::string(a) + " [" + lo + " - " + hi + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, for a long run
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto length = std::chrono::seconds(argc > 2 ? std::max(2, std::atoi(argv[2])) : 10);
  std::string why;
  if (!netns::Lab::available(&why)) {
    std::fprintf(stderr, "no network namespaces here: %s\n", why.c_str());
    return 1;
  }
  const std::string bin = env("VELLMAR_BIN_DIR", VELLMAR_DEFAULT_BIN_DIR);
  const std::string src = env("VELLMAR_SOURCE_DIR", VELLMAR_DEFAULT_SOURCE_DIR);
  ::setenv("VELLMAR_SOURCE_DIR", src.c_str(), 0);
  ::setenv("VELLMAR_PYTHON", "/usr/bin/python3", 0);
  const bool with_gst = env("VELLMAR_BENCH_NO_GSTREAMER", "") != "1";

  vellmar::testing::x11::Xvfb display(1280, 720);
  auto noise = netns::Process::spawn(
      {"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3", src + "/testing/session/motion.py"});

  std::printf("CPU with viewers sharing one tier (1280x720 noise, 30 fps, 8 Mbit/s ceiling): vellmar-kavro (%s) and\n"
              "the GStreamer webrtcbin peer, one pipeline per viewer; %d interleaved rounds, %lld s windows\n",
              bin.c_str(), rounds, (long long)length.count());
  std::vector<OursRound> ours;
  std::vector<GstRound> gst;
  bool failed = false;
  for (int i = 0; i < rounds; ++i) {
    std::printf("round %d (load %s)\n", i + 1, load_average().c_str());
    OursRound o;
    GstRound g;
    bool ok_o = true, ok_g = true;
    // Which goes first alternates, so a drift in the machine's load falls on both alike.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0))
        ok_o = ours_round(display, src, bin, length, o);
      else if (with_gst)
        ok_g = gst_round(display, src, length, g);
    }
    failed = failed || !ok_o || (with_gst && !ok_g);
    if (ok_o) {
      std::printf("  ours per extra viewer %.2f %% of a core (loop thread %.2f %%)\n", o.at.per_viewer(&CpuWindow::cpu),
                  o.at.per_viewer(&CpuWindow::loop));
      if (const CpuWindow* w = o.at.first(1))
        std::printf("  ours threads at one viewer (%% of a core): %s\n", thread_shares(*w).c_str());
      ours.push_back(o);
    }
    if (with_gst && ok_g) {
      std::printf("  GStreamer per extra viewer %.2f %% of a core\n", g.at.per_viewer(&CpuWindow::cpu));
      if (const CpuWindow* w = g.at.first(1))
        std::printf("  GStreamer threads at one viewer (%% of a core): %s\n", thread_shares(*w).c_str());
      gst.push_back(g);
    }
    if (ok_o && with_gst && ok_g)
      std::printf("  one viewer ours / GStreamer %.2f (each the mean of its two one-viewer windows)\n",
                  o.at.cpu(1) / g.at.cpu(1));
  }

  // Medians over the rounds; a round's ratio pairs the two runs made next to each other.
  std::printf("median [smallest - largest] over the rounds (load average now %s)\n", load_average().c_str());
  auto of = [](const auto& rs, auto pick) {
    std::vector<double> xs;
    for (const auto& r : rs) xs.push_back(pick(r));
    return xs;
  };
  auto cpu_at = [](int n) {
    return [n](const auto& r) { return r.at.cpu(n); };
  };
  std::printf("  %-44s %s\n", "ours, before the first viewer (% of a core)",
              summary(of(ours, [](const OursRound& r) { return r.before.cpu; }), "%.1f").c_str());
  auto label = [](const char* who, int n, const char* unit) {
    return std::string(who) + ", " + std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " (% of a core)";
  };
  for (int n : kCounts) {
    std::printf("  %-44s %s\n", label("ours", n, "viewer").c_str(), summary(of(ours, cpu_at(n)), "%.1f").c_str());
    if (with_gst)
      std::printf("  %-44s %s\n", label("GStreamer", n, "pipeline").c_str(), summary(of(gst, cpu_at(n)), "%.1f").c_str());
  }
  std::printf("  %-44s %s\n", "ours, after the last viewer left",
              summary(of(ours, [](const OursRound& r) { return r.paused.cpu; }), "%.1f").c_str());
  std::printf("  %-44s %s   (goal <= 2)\n", "ours per extra viewer (% of a core)",
              summary(of(ours, [](const OursRound& r) { return r.at.per_viewer(&CpuWindow::cpu); })).c_str());
  std::printf("  %-44s %s\n", "  of which the loop thread",
              summary(of(ours, [](const OursRound& r) { return r.at.per_viewer(&CpuWindow::loop); })).c_str());
  if (with_gst) {
    std::printf("  %-44s %s\n", "GStreamer per extra viewer (% of a core)",
                summary(of(gst, [](const GstRound& r) { return r.at.per_viewer(&CpuWindow::cpu); })).c_str());
    for (int n : kCounts) {
      std::vector<double> ratios;
      for (std::size_t i = 0; i < std::min(ours.size(), gst.size()); ++i)
        ratios.push_back(ours[i].at.cpu(n) / gst[i].at.cpu(n));
      const std::string what = "ours / GStreamer at " + std::to_string(n) + (n == 1 ? " viewer" : " viewers");
      std::printf("  %-44s %s%s\n", what.c_str(), summary(ratios).c_str(), n == 1 ? "   (goal <= 0.55)" : "");
    }
  }
  std::printf("RTP payload each viewer received over its stay (kbps), by round:");
  for (const auto& r : ours) {
    std::printf(" |");
    for (auto k : r.received) std::printf(" %llu", (unsigned long long)k);
  }
  std::printf("\n");
  if (with_gst) {
    std::printf("RTP payload each GStreamer viewer received (kbps), by round:");
    for (const auto& r : gst) {
      std::printf(" |");
      for (const auto& k : r.received) std::printf(" %s", k.c_str());
    }
    std::printf("\n");
  }
  return failed ? 1 : 0;
}
