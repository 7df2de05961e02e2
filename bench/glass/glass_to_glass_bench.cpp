// Glass-to-glass latency on loopback at 1920x1080 with a time code painted at 59.94 Hz
// (testing/viewer-page/timecode.py) below moving content (testing/session/motion.py), every
// receiver read at the same point: the decoder's output, each picture decoded as soon as its
// RTP marker bit arrives (testing/session/timecode_decoder.py: libavcodec through PyAV, no
// parser that waits for the next picture to start).
//   - vellmar-kavro watched by an aiortc viewer of ours in a network namespace of the bench's
//     own, its pictures decoded on the marker bit instead of by aiortc's decoder;
//   - vellmar-kavro watched by a headless Chromium viewer page (through a loopback TURN relay,
//     as a browser on this machine must), two figures: when the page's decoder handed the
//     picture to the compositor, and the compositor's expected display time (what a user
//     sees, about one refresh later);
//   - the anchor a user would otherwise run: ffmpeg x11grab + libx264 ultrafast/zerolatency
//     over RTP to the same marker-bit reader (bench/glass/anchor_reader.py);
//   - a second anchor, a GStreamer webrtcbin peer (ximagesrc, x264enc, rtph264pay) watched
//     by an aiortc viewer that reads it the same way, in namespaces of the bench's own; its
//     join to first picture is the baseline for ours.
// The runs are interleaved, three rounds by default, each with the load average beside it;
// then the median over the rounds of each figure and the ratios against the anchor. Time
// codes never decoded: paints in the span of the codes read that no picture showed.
//
//   glass_to_glass_bench [seconds of samples per run, default 15] [rounds, default 3]
//
// VELLMAR_GLASS_RUNS=aiortc,anchor (any of aiortc, chromium, anchor, gstreamer) runs only
// those; VELLMAR_GLASS_LOGS=DIR keeps each streamer's log there (VELLMAR_KAVRO_LOG=debug
// for its capture counters); VELLMAR_GLASS_BASELINE_BIN=DIR adds, in every round, the
// aiortc run of the streamer built there, read by this tree's viewer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "bundle/fixture.h"
#include "peer_harness.h"
#include "room_harness.h"
#include "testing/netns/netns.h"
#include "testing/turn/coturn.h"
// Last: Xlib defines macros (Status, Bool, None) that the other headers would trip on.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using bench::load_average;
using common::json::Value;
namespace netns = vellmar::testing::netns;
constexpr int kWidth = 1920, kHeight = 1080, kBlock = 16;
constexpr int kCodeX = 16, kCodeY = kHeight - 2 * kBlock;

std::string src() { return VELLMAR_BENCH_SOURCE_DIR; }
std::string bin() { return VELLMAR_BENCH_BIN_DIR; }

int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The next JSON line of `c` for which `match` holds, within `limit`.
template <class F>
std::optional<Value> next_line(rtc_interop::Child& c, F match, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && !c.eof()) {
    pollfd p{c.out_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    for (auto& l : c.read_lines())
      if (auto v = common::json::parse(l); v && match(*v)) return std::move(*v);
  }
  return std::nullopt;
}

auto is(const char* t) {
  return [t](const Value& v) { return v.get("type") && v.get("type")->as_string() == t; };
}

bool has_id(const Value& v, unsigned id) { return v.get("id") && v.get("id")->as_u64() == id; }

std::optional<Value> command(rtc_interop::Child& driver, const std::string& body, unsigned id,
                             std::chrono::milliseconds limit) {
  driver.write_line("{" + body + ",\"id\":" + std::to_string(id) + "}");
  auto v = next_line(driver, [&](const Value& v) { return has_id(v, id); }, limit);
  if (v && v->get("type")->as_string() == "error") {
    std::fprintf(stderr, "viewer: %s\n", common::json::write(*v).c_str());
    return std::nullopt;
  }
  return v;
}

double num(const Value* obj, const char* key) {
  const Value* v = obj ? obj->get(key) : nullptr;
  return v && v->as_f64() ? *v->as_f64() : -1;
}

// One receiver's figures in one run; -1 where not measured.
struct Figures {
  double p50 = -1, p95 = -1, p99 = -1, n = 0, never = -1, painted = -1, first_ms = -1;
  bool ok() const { return n > 0; }
};

Figures figures_of(const Value* q) {
  Figures f;
  if (!q || q->is_null()) return f;
  f.p50 = num(q, "p50");
  f.p95 = num(q, "p95");
  f.p99 = num(q, "p99");
  f.n = num(q, "n");
  f.never = num(q, "neverDecoded");
  f.painted = num(q, "painted");
  return f;
}

// A streamer of its own for one run, on a room of its own.
struct Streamer {
  std::filesystem::path root;
  std::unique_ptr<rtc_interop::Child> host;
  Streamer(const vellmar::testing::x11::Xvfb& display, const std::string& room_url, const char* tag,
           const std::string& bin_dir = bin()) {
    root = std::filesystem::temp_directory_path() /
           ("vellmar-g2g-" + std::string(tag) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    host = std::make_unique<rtc_interop::Child>(std::vector<std::string>{
        "/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root.string(), bin_dir + "/vellmar-kavro",
        "run"});
    Value b = fixture::bundle_value();
    fixture::put(b, "signalUrl", Value(room_url));
    fixture::put(b, "iceServers", Value::array());
    host->write_line(common::json::write(b));
  }
  bool ready() {
    if (next_line(*host, is("ready"), 60s)) return true;
    std::fprintf(stderr, "the streamer did not get ready\n");
    return false;
  }
  ~Streamer() {
    host->write_line(R"({"type":"kill"})");
    next_line(*host, is("exiting"), 20s);
    host.reset();
    if (const char* keep = std::getenv("VELLMAR_GLASS_LOGS"); keep && *keep) {
      static int n = 0;
      std::error_code ec;
      std::filesystem::copy_file(root / "logs" / "kavro" / "kavro.log",
                                 std::filesystem::path(keep) / ("kavro-" + std::to_string(++n) + ".log"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::filesystem::remove_all(root);
  }
};

// The Chromium run itself, inside its namespace: the page's report as JSON, empty when the
// run failed.
std::string chromium_report(const vellmar::testing::x11::Xvfb& display, double seconds) {
  vellmar::testing::RoomOptions o;
  o.sid = "sess-1";
  vellmar::testing::RoomServer room(o);
  vellmar::testing::turn::CoturnConfig tc;
  tc.listening_ip = tc.relay_ip = "127.0.0.1";
  tc.port = 0;
  tc.users = {{"bench", "bench-relay"}};
  tc.extra = {"allow-loopback-peers"};
  vellmar::testing::turn::Coturn relay(tc, nullptr);
  const std::string room_url = room.url("/v1/room/site_a/mac-01");
  Streamer streamer(display, room_url, "chromium");
  if (!streamer.ready()) return "";
  rtc_interop::Child pages({"/usr/bin/python3", src() + "/testing/viewer-page/serve.py"});
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += "07";
  pages.write_line(R"({"room":")" + room_url + R"(","sid":"sess-1","site":"site_a","machine":"mac-01",)" +
                   R"("sessionKey":")" + fixture::kSessionKey + R"(","seed":")" + seed +
                   R"(","now":1700000000,"ctl":true,"relayOnly":true,"iceServers":[{"urls":["turn:127.0.0.1:)" +
                   std::to_string(relay.port()) + R"(?transport=udp"],"username":"bench","credential":"bench-relay"}],)" +
                   R"("timecode":{"x":)" + std::to_string(kCodeX) + R"(,"y":)" + std::to_string(kCodeY) +
                   R"(,"block":16,"screenW":)" + std::to_string(kWidth) + R"(,"screenH":)" + std::to_string(kHeight) +
                   "}}");
  auto served = next_line(pages, [](const Value& v) { return v.get("url") != nullptr; }, 20s);
  if (!served) return "";
  rtc_interop::Child driver({"/usr/bin/node", src() + "/testing/browser/session_viewer.js", served->get("url")->as_string()});
  std::optional<Value> report;
  if (!command(driver, R"("type":"wait","state":"live","ms":90000)", 1, 100s))
    std::fprintf(stderr, "chromium: the page did not go live\n");
  else if (!command(driver, R"("type":"wait","frames":60,"ms":90000)", 2, 100s))
    std::fprintf(stderr, "chromium: the page did not show 60 frames\n");
  else if (command(driver, R"x("type":"eval","js":"window.vellmar.resetLatency()")x", 3, 10s)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    report = command(driver, R"("type":"report")", 4, 20s);
  }
  command(driver, R"("type":"bye")", 5, 10s);
  driver.write_line(R"({"type":"finish"})");
  return report ? common::json::write(*report) : "";
}

// vellmar-kavro and the Chromium viewer page: at decode, at display, and encode only.
// The whole run (room, relay, streamer, page server, browser) lives in a namespace of the
// bench's own: the streamer asks for an ICE restart whenever the machine's interfaces
// change, and the veths other programs on this machine make and remove would otherwise cut
// into the samples. Beside loopback the namespace has one address on a veth pair with both
// ends inside (the browser gathers nothing on loopback alone, so its relay candidate needs a
// network to come from), without IPv6 link-local addresses: all of it is in place before the
// streamer starts, and nothing changes under it while it runs.
bool run_chromium(const vellmar::testing::x11::Xvfb& display, double seconds, Figures& decoded, Figures& shown,
                  Figures& enc) {
  netns::Lab lab;
  const netns::Namespace& ns = lab.add("g2gweb");
  try {
    ns.must({"ip", "link", "add", "g2gweb0", "type", "veth", "peer", "name", "g2gweb1"});
    for (const char* end : {"g2gweb0", "g2gweb1"}) ns.must({"ip", "link", "set", end, "addrgenmode", "none"});
    ns.must({"ip", "addr", "add", "198.51.100.1/24", "dev", "g2gweb0"});
    for (const char* end : {"g2gweb0", "g2gweb1"}) ns.must({"ip", "link", "set", end, "up"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chromium: %s\n", e.what());
    return false;
  }
  std::string text;
  try {
    text = ns.call([&]() -> std::string {
      try {
        return chromium_report(display, seconds);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "chromium: %s\n", e.what());
        return "";
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chromium: %s\n", e.what());
    return false;
  }
  auto report = common::json::parse(text);
  if (!report || !report->get("g2g") || report->get("g2g")->is_null()) return false;
  shown = figures_of(report->get("g2g"));
  decoded = figures_of(report->get("g2gDecoded"));
  decoded.never = shown.never = num(&*report, "neverDecoded");
  decoded.painted = shown.painted = num(&*report, "painted");
  enc = figures_of(report->get("encodeMs"));
  std::printf("    chromium: %.0f frames shown, %.0f decoded, picture %.0fx%.0f, time codes unreadable %.0f\n",
              num(&*report, "frames"), num(&*report, "framesDecoded"), num(&*report, "width"), num(&*report, "height"),
              num(&*report, "timecodeBad"));
  return decoded.ok();
}

// vellmar-kavro and an aiortc viewer in a namespace of the bench's own, decoding on the
// marker bit. Also the time from the viewer's start to its first picture.
bool run_aiortc(const vellmar::testing::x11::Xvfb& display, double seconds, Figures& g2g,
                const std::string& bin_dir = bin(), const char* who = "aiortc") {
  netns::Lab lab;
  netns::Namespace& ns = lab.add("g2g");
  // A /30 of its own: more specific than the /24 the interop tests route, so a test running
  // beside the bench keeps its own path.
  auto link = lab.link_host(ns, "203.0.113.201/30", "203.0.113.202/30");
  vellmar::testing::RoomOptions o;
  o.host = link.a.address();
  o.sid = "sess-1";
  vellmar::testing::RoomServer room(o);
  const std::string path = "/v1/room/site_a/mac-01";
  Streamer streamer(display, room.url(path), "aiortc", bin_dir);
  if (!streamer.ready()) return false;
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += "07";
  const std::string timecode = R"({"x":)" + std::to_string(kCodeX) + R"(,"y":)" + std::to_string(kCodeY) +
                               R"(,"block":16,"screenW":)" + std::to_string(kWidth) + R"(,"screenH":)" +
                               std::to_string(kHeight) + R"(,"warmup":2,"seconds":)" + std::to_string(seconds) + "}";
  rtc_interop::Child viewer(ns.wrap(
      {"/usr/bin/env", "PYTHONPATH=" + src() + "/testing/session", "/usr/bin/python3",
       src() + "/testing/session/room_viewer.py", "--url", room.url(path) + "?role=viewer&viewer=v1", "--viewer", "v1",
       "--sid", "sess-1", "--site", "site_a", "--machine", "mac-01", "--session-key", fixture::kSessionKey, "--seed",
       seed, "--now", "1700000000", "--lease", "good", "--frames", "60", "--seconds", "90", "--quality",
       R"({"preset":"native","maxBitrateKbps":8000,"maxFps":60})", "--timecode", timecode}));
  auto report = next_line(viewer, [](const Value& v) { return v.get("frames") != nullptr; },
                          std::chrono::milliseconds(int(seconds * 1000) + 120000));
  if (!report) return false;
  if (report->get("error") && !report->get("error")->is_null())
    std::fprintf(stderr, "aiortc viewer: %s\n", report->get("error")->as_string().c_str());
  g2g = figures_of(report->get("timecode"));
  g2g.first_ms = num(&*report, "firstPictureMs");
  if (g2g.ok())
    std::printf("    %s: %.0f pictures decoded, unreadable %.0f, access units with a gap %.0f, first picture %.0f ms\n", who,
                num(report->get("timecode"), "decoded"), num(report->get("timecode"), "bad"),
                num(report->get("timecode"), "lost"), g2g.first_ms);
  if (const Value* losses = report->get("timecode") ? report->get("timecode")->get("losses") : nullptr)
    std::printf("    %s codes never decoded, by where: %s\n", who, common::json::write(*losses).c_str());
  // Where the time goes: median ms of each stage, from the host's frame meta records.
  if (const Value* stages = report->get("timecode") ? report->get("timecode")->get("stagesMs") : nullptr)
    std::printf("    %s stages (median ms): %s\n", who, common::json::write(*stages).c_str());
  return g2g.ok();
}

// ffmpeg x11grab + libx264 over RTP, decoded on the marker bit.
bool run_anchor(const vellmar::testing::x11::Xvfb& display, double seconds, Figures& g2g) {
  const int port = free_udp_port() & ~1;
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  rtc_interop::Child reader({"/usr/bin/python3", src() + "/bench/glass/anchor_reader.py", "--port",
                             std::to_string(port), "--x", std::to_string(kCodeX), "--y", std::to_string(kCodeY),
                             "--block", "16", "--screen", size, "--seconds", std::to_string(seconds)});
  if (!next_line(reader, [](const Value& v) { return v.get("listening") != nullptr; }, 20s)) return false;
  rtc_interop::Child sender({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
                             "-video_size", size, "-i", display.display(), "-c:v", "libx264", "-preset", "ultrafast",
                             "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "60", "-b:v", "8M", "-maxrate", "8M",
                             "-bufsize", "133k", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)});
  auto v = next_line(reader, [](const Value& v) { return v.get("n") != nullptr; },
                     std::chrono::milliseconds(int(seconds * 1000) + 60000));
  if (!v || num(&*v, "n") <= 0) return false;
  g2g = figures_of(&*v);
  std::printf("    anchor: %.0f pictures decoded, unreadable %.0f, access units with a gap %.0f\n", num(&*v, "decoded"),
              num(&*v, "bad"), num(&*v, "lost"));
  std::printf("    anchor stages (median ms): first packet to marker %.2f, marker to decoded %.2f\n", num(&*v, "spreadMs"),
              num(&*v, "decodeMs"));
  if (const Value* losses = v->get("losses"))
    std::printf("    anchor codes never decoded, by where: %s\n", common::json::write(*losses).c_str());
  return true;
}

// The GStreamer peer (bench/glass/gst_peer.py: ximagesrc, x264enc zerolatency/ultrafast,
// rtph264pay, webrtcbin) in one namespace, its aiortc viewer decoding on the marker bit in
// another (bench/glass/gst_viewer.py); the bench carries the offer and the answer. Also the
// time from the viewer's start to its first picture.
bool run_gstreamer(const vellmar::testing::x11::Xvfb& display, double seconds, Figures& g2g) {
  netns::Lab lab;
  netns::Namespace& sender_ns = lab.add("gst");
  netns::Namespace& viewer_ns = lab.add("gstv");
  lab.link(sender_ns, "203.0.113.205/30", viewer_ns, "203.0.113.206/30");
  rtc_interop::Child peer(sender_ns.wrap({"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3",
                                          src() + "/bench/glass/gst_peer.py", "--fps", "60", "--kbps", "8000"}));
  if (!next_line(peer, [](const Value& v) { return v.get("ready") != nullptr; }, 60s)) {
    std::fprintf(stderr, "gstreamer peer: not ready\n");
    return false;
  }
  const std::string timecode = R"({"x":)" + std::to_string(kCodeX) + R"(,"y":)" + std::to_string(kCodeY) +
                               R"(,"block":16,"screenW":)" + std::to_string(kWidth) + R"(,"screenH":)" +
                               std::to_string(kHeight) + "}";
  rtc_interop::Child viewer(viewer_ns.wrap({"/usr/bin/python3", src() + "/bench/glass/gst_viewer.py", "--timecode",
                                            timecode, "--seconds", std::to_string(seconds)}));
  auto offer = next_line(viewer, [](const Value& v) { return v.get("offer") != nullptr; }, 60s);
  if (!offer) {
    std::fprintf(stderr, "gstreamer viewer: no offer\n");
    return false;
  }
  Value o = Value::object();
  fixture::put(o, "id", Value(1));
  fixture::put(o, "offer", *offer->get("offer"));
  peer.write_line(common::json::write(o));
  auto answer = next_line(peer, [](const Value& v) { return v.get("answer") || v.get("error"); }, 90s);
  if (!answer || !answer->get("answer")) {
    std::fprintf(stderr, "gstreamer peer: %s\n", answer ? common::json::write(*answer).c_str() : "no answer");
    return false;
  }
  Value a = Value::object();
  fixture::put(a, "answer", *answer->get("answer"));
  viewer.write_line(common::json::write(a));
  auto report = next_line(viewer, [](const Value& v) { return v.get("timecode") != nullptr; },
                          std::chrono::milliseconds(int(seconds * 1000) + 150000));
  if (!report) {
    std::fprintf(stderr, "gstreamer viewer: no report\n");
    return false;
  }
  if (report->get("error") && !report->get("error")->is_null())
    std::fprintf(stderr, "gstreamer viewer: %s\n", report->get("error")->as_string().c_str());
  g2g = figures_of(report->get("timecode"));
  g2g.first_ms = num(&*report, "firstPictureMs");
  if (g2g.ok())
    std::printf("    gstreamer: %.0f pictures decoded, unreadable %.0f, access units with a gap %.0f\n",
                num(report->get("timecode"), "decoded"), num(report->get("timecode"), "bad"),
                num(report->get("timecode"), "lost"));
  return g2g.ok();
}

double median(std::vector<double> xs) {
  xs.erase(std::remove_if(xs.begin(), xs.end(), [](double x) { return x < 0; }), xs.end());
  if (xs.empty()) return -1;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

void print_row(const char* what, const Figures& f) {
  if (!f.ok()) {
    std::printf("  %-34s FAILED\n", what);
    return;
  }
  std::printf("  %-34s p50 %6.1f  p95 %6.1f  p99 %6.1f ms  (%4.0f samples)  never decoded %4.0f of %4.0f", what, f.p50,
              f.p95, f.p99, f.n, f.never, f.painted);
  if (f.first_ms >= 0) std::printf("  first picture %5.0f ms", f.first_ms);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, for a long run
  const double seconds = argc > 1 ? std::atof(argv[1]) : 15;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string why;
  if (!netns::Lab::available(&why)) {
    std::fprintf(stderr, "no network namespaces here: %s\n", why.c_str());
    return 1;
  }
  setenv("VELLMAR_SOURCE_DIR", src().c_str(), 0);
  setenv("VELLMAR_PYTHON", "/usr/bin/python3", 0);
  vellmar::testing::x11::Xvfb display(kWidth, kHeight);
  rtc_interop::Child painter({"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3",
                              src() + "/testing/viewer-page/timecode.py", "--x", std::to_string(kCodeX), "--y",
                              std::to_string(kCodeY), "--block", "16"});
  // Motion above the time code's row, as a user's screen has it.
  rtc_interop::Child motion({"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3",
                             src() + "/testing/session/motion.py", "--width", std::to_string(kWidth), "--height",
                             std::to_string(kCodeY - kBlock)});
  // Each receiver's figures, one per round.
  std::map<std::string, std::vector<Figures>> runs;
  const std::vector<std::string> order = {"aiortc", "baseline", "chromium-decoded", "chromium-shown", "encode",
                                          "anchor", "gstreamer"};
  std::printf("glass-to-glass at %dx%d, time code at 59.94 Hz, %.0f s of samples a run, %d rounds\n", kWidth, kHeight,
              seconds, rounds);
  const std::string only = std::getenv("VELLMAR_GLASS_RUNS") ? std::getenv("VELLMAR_GLASS_RUNS") : "";
  auto wanted = [&](const std::string& who) {
    if (only.empty()) return true;
    const std::string list = "," + only + ",";
    return list.find("," + who + ",") != std::string::npos;
  };
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    Figures aio, dec, shown, enc, anchor, gst;
    if (wanted("aiortc")) {
      const std::string load_a = load_average();
      run_aiortc(display, seconds, aio);
      print_row("vellmar-kavro -> aiortc (decoder)", aio);
      std::printf("    load average before: %s\n", load_a.c_str());
    }
    if (const char* base = std::getenv("VELLMAR_GLASS_BASELINE_BIN"); base && *base) {
      Figures b;
      const std::string load_b = load_average();
      run_aiortc(display, seconds, b, base, "baseline");
      print_row("baseline streamer -> aiortc", b);
      std::printf("    load average before: %s\n", load_b.c_str());
      runs["baseline"].push_back(b);
    }
    if (wanted("chromium")) {
      const std::string load_c = load_average();
      run_chromium(display, seconds, dec, shown, enc);
      print_row("vellmar-kavro -> Chromium decoded", dec);
      print_row("vellmar-kavro -> Chromium shown", shown);
      print_row("  of which encode only", enc);
      std::printf("    load average before: %s\n", load_c.c_str());
    }
    if (wanted("anchor")) {
      const std::string load_f = load_average();
      run_anchor(display, seconds, anchor);
      print_row("ffmpeg anchor (decoder)", anchor);
      std::printf("    load average before: %s\n", load_f.c_str());
    }
    if (wanted("gstreamer")) {
      const std::string load_g = load_average();
      run_gstreamer(display, seconds, gst);
      print_row("GStreamer webrtcbin anchor (decoder)", gst);
      std::printf("    load average before: %s\n", load_g.c_str());
    }
    if (aio.first_ms > 0 && gst.first_ms > 0)
      std::printf("  join to first picture: vellmar-kavro %.0f ms, GStreamer peer %.0f ms, ratio %.2f (goal <= 0.5)\n",
                  aio.first_ms, gst.first_ms, aio.first_ms / gst.first_ms);
    if (wanted("gstreamer")) runs["gstreamer"].push_back(gst);
    if (wanted("aiortc")) runs["aiortc"].push_back(aio);
    if (wanted("chromium")) {
      runs["chromium-decoded"].push_back(dec);
      runs["chromium-shown"].push_back(shown);
      runs["encode"].push_back(enc);
    }
    if (wanted("anchor")) runs["anchor"].push_back(anchor);
  }
  auto med = [&](const std::string& who) {
    Figures m;
    std::vector<double> p50, p95, p99, n, never, painted, first;
    for (const auto& f : runs[who]) {
      if (!f.ok()) continue;
      p50.push_back(f.p50), p95.push_back(f.p95), p99.push_back(f.p99), n.push_back(f.n);
      never.push_back(f.never), painted.push_back(f.painted), first.push_back(f.first_ms);
    }
    m = {median(p50), median(p95), median(p99), median(n), median(never), median(painted), median(first)};
    if (m.n < 0) m.n = 0;
    return m;
  };
  const Figures a = med("anchor");
  std::printf("median over the rounds (load average now %s)\n", load_average().c_str());
  const std::map<std::string, const char*> names = {{"aiortc", "vellmar-kavro -> aiortc (decoder)"},
                                                    {"baseline", "baseline streamer -> aiortc"},
                                                    {"chromium-decoded", "vellmar-kavro -> Chromium decoded"},
                                                    {"chromium-shown", "vellmar-kavro -> Chromium shown"},
                                                    {"encode", "  of which encode only"},
                                                    {"anchor", "ffmpeg anchor (decoder)"},
                                                    {"gstreamer", "GStreamer webrtcbin anchor (decoder)"}};
  for (const auto& who : order)
    if (!runs[who].empty()) print_row(names.at(who), med(who));
  if (a.ok()) {
    for (const char* who : {"aiortc", "baseline", "chromium-decoded"}) {
      const Figures f = med(who);
      if (!f.ok()) continue;
      const double never_share = f.painted > 0 ? f.never / f.painted : -1;
      const double anchor_share = a.painted > 0 ? a.never / a.painted : -1;
      std::printf("  ratio %-16s / anchor: p50 %.2f (goal <= 0.8)  p99 %.2f (goal <= 1)  never decoded %.3f vs %.3f\n",
                  who, f.p50 / a.p50, f.p99 / a.p99, never_share, anchor_share);
    }
  }
  const Figures ours = med("aiortc"), gst = med("gstreamer");
  if (ours.first_ms > 0 && gst.first_ms > 0)
    std::printf("  join to first picture: vellmar-kavro %.0f ms, GStreamer peer %.0f ms, ratio %.2f (goal <= 0.5)\n",
                ours.first_ms, gst.first_ms, ours.first_ms / gst.first_ms);
  if (ours.ok() && gst.ok())
    std::printf("  ratio aiortc / GStreamer anchor: p50 %.2f  p99 %.2f\n", ours.p50 / gst.p50, ours.p99 / gst.p99);
  bool all = true;
  for (const std::string who : {"aiortc", "chromium-decoded", "anchor", "gstreamer"}) {
    if (!wanted(who == "chromium-decoded" ? "chromium" : who)) continue;
    all = all && std::all_of(runs[who].begin(), runs[who].end(), [](const Figures& f) { return f.ok(); });
  }
  return all ? 0 : 1;
}
