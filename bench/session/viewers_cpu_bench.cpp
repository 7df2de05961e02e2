// The streamer's own CPU in a whole session (vellmar-kavro run under Xvfb with busy content,
// the loopback room, aiortc viewers in a network namespace) with 0, 1, 2 and 4 viewers that
// share one tier at an 8 Mbit/s ceiling. Baseline in the same run: the session with one
// viewer, which already pays for capture and encoding; each further viewer adds only
// packetising and sending (goal: under 3 % of a core per viewer). With no viewer the session
// must be close to idle (no busy waiting): measured after the last viewer left, when the
// capture is paused; before the first viewer the capture already runs (without encoding).
//
// Beside it, the GStreamer webrtcbin peer (bench/glass/gst_peer.py: one pipeline of
// ximagesrc, x264enc zerolatency/ultrafast, rtph264pay and webrtcbin per viewer, at the same
// frame rate and bitrate) with 1, 2 and 4 aiortc viewers (bench/glass/gst_viewer.py), both in
// namespaces of the bench's own: its CPU, its cost per extra viewer, and ours against it.
//
// Needs root (network namespaces); run it alone, not beside the interop tests (they use the
// same test subnets). Four viewers is the most one session admits here (its encoder budget).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
using bench::load_average;

namespace {

struct Figures {
  double cpu_percent = 0;     // of one core
  double loop_percent = 0;    // of one core, the session loop's thread alone (where each viewer's sending is)
  std::uint64_t wire_kbps = 0;  // the streamer's own status figure, last in the window
  std::string load;             // the load average at the window's end
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, for a long run
  std::string why;
  if (!netns::Lab::available(&why)) {
    std::fprintf(stderr, "no network namespaces here: %s\n", why.c_str());
    return 1;
  }
  const std::string bin = env("VELLMAR_BIN_DIR", VELLMAR_DEFAULT_BIN_DIR);
  const std::string src = env("VELLMAR_SOURCE_DIR", VELLMAR_DEFAULT_SOURCE_DIR);
  ::setenv("VELLMAR_SOURCE_DIR", src.c_str(), 0);
  ::setenv("VELLMAR_PYTHON", "/usr/bin/python3", 0);
  bench::ViewerLab lab;
  const auto root = std::filesystem::temp_directory_path() / ("vellmar-cpu-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);

  vellmar::testing::x11::Xvfb display(1280, 720);
  auto noise = netns::Process::spawn(
      {"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3", src + "/testing/session/motion.py"});
  Value b = lab.bundle();
  for (auto& m : b.as_object())
    if (m.first == "enablement") fixture::put(m.second, "maxViewers", Value(4));
  rtc_interop::Child host({"/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root.string(),
                           bin + "/vellmar-kavro", "run"});
  host.write_line(common::json::write(b));
  Events events{host, {}};
  const Value* ready = events.wait("ready", 30s);
  if (!ready) {
    std::fprintf(stderr, "the streamer did not start:\n%s", events.transcript().c_str());
    return 1;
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

  auto window = [&](std::chrono::seconds settle, std::chrono::seconds length) {
    events.wait("never", settle);  // reads events while the session settles
    const double c0 = cpu_seconds(pid), l0 = bench::thread_cpu_seconds(pid, pid);
    const auto t0 = std::chrono::steady_clock::now();
    events.wait("never", length);
    Figures w;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    w.cpu_percent = 100 * (cpu_seconds(pid) - c0) / wall;
    w.loop_percent = 100 * (bench::thread_cpu_seconds(pid, pid) - l0) / wall;
    for (const auto& e : events.lines)
      if (e.get("type")->as_string() == "status") w.wire_kbps = *e.get("bitrateKbps")->as_u64();
    w.load = load_average();
    return w;
  };

  std::vector<std::unique_ptr<rtc_interop::Child>> viewers;
  std::vector<std::pair<int, Figures>> rows;
  rows.push_back({0, window(2s, 8s)});
  for (int target : {1, 2, 4}) {
    while (int(viewers.size()) < target) {
      const std::string id = "v" + std::to_string(viewers.size() + 1);
      viewers.push_back(std::make_unique<rtc_interop::Child>(
          lab.viewer(src, id, token_now(), R"({"preset":"native","maxBitrateKbps":8000,"maxFps":30})")));
      if (!events.wait("viewer_joined", 60s, viewers.size())) {
        std::fprintf(stderr, "viewer %s did not join:\n%s", id.c_str(), events.transcript().c_str());
        return 1;
      }
      events.wait("never", 2500ms);  // the room client's join spacing
    }
    rows.push_back({target, window(5s, 10s)});
  }
  std::vector<std::uint64_t> received;
  for (auto& v : viewers) {
    v->write_line("leave");
    Events lines{*v, {}};
    const Value* r = lines.wait_for([](const Value& l) { return l.get("holdKbps") != nullptr; }, 30s);
    received.push_back(r && r->get("holdKbps")->is_integer() ? *r->get("holdKbps")->as_u64() : 0);
    if (!r) std::fprintf(stderr, "a viewer wrote no report:\n%s", lines.transcript().c_str());
  }
  if (!events.wait("viewer_left", 30s, viewers.size())) {
    std::fprintf(stderr, "the viewers did not leave:\n%s", events.transcript().c_str());
    return 1;
  }
  const Figures paused = window(2s, 8s);
  host.write_line(R"({"type":"kill"})");
  events.wait("exiting", 20s);

  const Figures& one = rows[1].second;
  std::printf("streamer CPU with viewers sharing one tier (1280x720 noise, 8 Mbit/s ceiling)\n");
  std::printf("%8s %14s %12s %18s %16s\n", "viewers", "CPU % of core", "wire kbps", "ratio to 1 viewer",
              "per extra viewer");
  for (const auto& [n, w] : rows) {
    std::printf("%8d %14.1f %12llu", n, w.cpu_percent, (unsigned long long)w.wire_kbps);
    if (n >= 1) std::printf(" %18.2f", w.cpu_percent / one.cpu_percent);
    if (n >= 2) std::printf(" %15.2f%%", (w.cpu_percent - one.cpu_percent) / (n - 1));
    if (n == 0) std::printf("   (before the first viewer: capture runs, nothing is encoded)");
    std::printf("   load %s\n", w.load.c_str());
  }
  std::printf("%8s %14.1f %12s   (after the last viewer left: capture paused)\n", "0", paused.cpu_percent, "0");
  // The encoder's share moves with the content and the rate; the loop's thread carries what
  // each viewer adds (packetising, SRTP, sending, its peer's polls) without that noise.
  std::printf("session loop thread alone:\n%8s %14s %16s\n", "viewers", "CPU % of core", "per extra viewer");
  for (const auto& [n, w] : rows) {
    std::printf("%8d %14.2f", n, w.loop_percent);
    if (n >= 2) std::printf(" %15.2f%%", (w.loop_percent - one.loop_percent) / (n - 1));
    std::printf("\n");
  }
  // Skipped with VELLMAR_BENCH_NO_GSTREAMER=1 (while profiling our side, say).
  const bool with_gst = env("VELLMAR_BENCH_NO_GSTREAMER", "") != "1";

  // The GStreamer peer on the same screen.
  std::vector<std::pair<int, double>> gst_rows;
  std::vector<std::string> gst_loads;
  std::vector<std::string> gst_received;
  while (with_gst) {
    netns::Namespace& sender_ns = lab.namespaces().add("gst");
    netns::Namespace& viewer_ns = lab.namespaces().add("gstv");
    lab.namespaces().link(sender_ns, "203.0.113.205/30", viewer_ns, "203.0.113.206/30");
    rtc_interop::Child peer(sender_ns.wrap({"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3",
                                            src + "/bench/glass/gst_peer.py", "--fps", "30", "--kbps", "8000"}));
    Events peer_lines{peer, {}};
    if (!peer_lines.wait_for([](const Value& v) { return v.get("ready") != nullptr; }, 30s)) {
      std::fprintf(stderr, "the gstreamer peer did not start\n");
      break;
    }
    auto gst_window = [&](std::chrono::seconds settle, std::chrono::seconds length) {
      std::this_thread::sleep_for(settle);
      const double c0 = cpu_seconds(peer.pid());
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(length);
      return 100 * (cpu_seconds(peer.pid()) - c0) /
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<std::unique_ptr<rtc_interop::Child>> gst_viewers;
    bool failed = false;
    for (int target : {1, 2, 4}) {
      while (int(gst_viewers.size()) < target) {
        const int id = int(gst_viewers.size()) + 1;
        gst_viewers.push_back(std::make_unique<rtc_interop::Child>(viewer_ns.wrap(
            {"/usr/bin/python3", src + "/bench/glass/gst_viewer.py", "--until-told", "--timecode",
             R"({"x":0,"y":0,"block":16,"screenW":1280,"screenH":720})"})));
        Events lines{*gst_viewers.back(), {}};
        const Value* offer = lines.wait_for([](const Value& v) { return v.get("offer") != nullptr; }, 30s);
        if (!offer) {
          std::fprintf(stderr, "a gstreamer viewer made no offer\n");
          failed = true;
          break;
        }
        Value o = Value::object();
        fixture::put(o, "id", Value(id));
        fixture::put(o, "offer", *offer->get("offer"));
        peer.write_line(common::json::write(o));
        const Value* answer = peer_lines.wait_for(
            [&](const Value& v) { return v.get("id") && v.get("id")->as_u64() == std::uint64_t(id); }, 90s);
        if (!answer || !answer->get("answer")) {
          std::fprintf(stderr, "the gstreamer peer did not answer:\n%s", peer_lines.transcript().c_str());
          failed = true;
          break;
        }
        Value w = Value::object();
        fixture::put(w, "answer", *answer->get("answer"));
        gst_viewers.back()->write_line(common::json::write(w));
        if (!lines.wait_for([](const Value& v) { return v.get("firstPictureMs") != nullptr; }, 150s))
          std::fprintf(stderr, "gstreamer viewer %d showed no picture\n", id);
      }
      if (failed) break;
      gst_rows.push_back({target, gst_window(5s, 10s)});
      gst_loads.push_back(load_average());
    }
    for (auto& v : gst_viewers) {
      v->write_line("stop");
      Events lines{*v, {}};
      const Value* r = lines.wait_for([](const Value& l) { return l.get("kbps") != nullptr; }, 30s);
      gst_received.push_back(r ? common::json::write(*r->get("kbps")) : "none");
    }
    break;
  }
  std::printf("GStreamer webrtcbin peer, one pipeline per viewer (same screen, 30 fps, 8 Mbit/s)\n");
  std::printf("%8s %14s %18s %16s %14s\n", "viewers", "CPU % of core", "ratio to 1 viewer", "per extra viewer",
              "ours / theirs");
  for (std::size_t i = 0; i < gst_rows.size(); ++i) {
    const auto& [n, cpu] = gst_rows[i];
    std::printf("%8d %14.1f %18.2f", n, cpu, cpu / gst_rows[0].second);
    if (n >= 2)
      std::printf(" %15.2f%%", (cpu - gst_rows[0].second) / (n - 1));
    else
      std::printf(" %16s", "");
    for (const auto& [m, w] : rows)
      if (m == n) std::printf(" %14.2f", w.cpu_percent / cpu);
    std::printf("   load %s\n", gst_loads[i].c_str());
  }
  std::printf("  goal: one viewer ours / theirs <= 0.55; per extra viewer ours <= 2 %% of a core\n");
  std::printf("load average at the end: %s\n", load_average().c_str());
  std::printf("RTP payload each GStreamer viewer received (kbps):");
  for (const auto& k : gst_received) std::printf(" %s", k.c_str());
  std::printf("\n");
  std::printf("RTP payload each viewer received over its stay (kbps):");
  for (auto k : received) std::printf(" %llu", (unsigned long long)k);
  std::printf("\n");
  if (std::find(received.begin(), received.end(), 0) == received.end())
    std::filesystem::remove_all(root);
  else
    std::printf("a viewer received nothing: the streamer's log stays in %s\n", root.c_str());
  return 0;
}
