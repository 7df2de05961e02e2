// Glass-to-glass latency on loopback at 1920x1080 with a time code painted at 59.94 Hz
// (testing/viewer-page/timecode.py): vellmar-kavro watched by one headless Chromium viewer page
// (through a loopback TURN relay, as a browser on this machine must), its encoder-only latency
// from the frames' meta records in the same run, and beside it the anchor a user would
// otherwise run: ffmpeg x11grab + libx264 ultrafast/zerolatency over RTP to an ffmpeg decoder
// that reads the same time code (bench/glass/anchor_reader.py). The two run one after the
// other on the same display. Prints p50/p99 of each and the ratio of the medians.
//
//   glass_to_glass_bench [seconds of samples, default 15]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bundle/fixture.h"
#include "peer_harness.h"
#include "room_harness.h"
#include "testing/turn/coturn.h"
// Last: Xlib defines macros (Status, Bool, None) that the other headers would trip on.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using common::json::Value;
constexpr int kWidth = 1920, kHeight = 1080, kBlock = 16;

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

struct Figures {
  double p50 = -1, p99 = -1, n = 0;
};

// vellmar-kavro and the viewer page: glass-to-glass and encode-only.
bool run_vellmar(const vellmar::testing::x11::Xvfb& display, double seconds, Figures& g2g, Figures& enc) {
  const auto root = std::filesystem::temp_directory_path() / ("vellmar-g2g-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  vellmar::testing::RoomOptions o;
  o.sid = "sess-1";
  vellmar::testing::RoomServer room(o);
  const int turn_port = free_udp_port();
  vellmar::testing::turn::CoturnConfig tc;
  tc.listening_ip = tc.relay_ip = "127.0.0.1";
  tc.port = turn_port;
  tc.users = {{"bench", "bench-relay"}};
  tc.extra = {"allow-loopback-peers"};
  vellmar::testing::turn::Coturn relay(tc, nullptr);

  const std::string room_url = room.url("/v1/room/site_a/mac-01");
  bool ok = false;
  {
    rtc_interop::Child host({"/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root.string(),
                             bin() + "/vellmar-kavro", "run"});
    Value b = fixture::bundle_value();
    fixture::put(b, "signalUrl", Value(room_url));
    fixture::put(b, "iceServers", Value::array());
    host.write_line(common::json::write(b));
    auto is = [](const char* t) { return [t](const Value& v) { return v.get("type") && v.get("type")->as_string() == t; }; };
    if (!next_line(host, is("ready"), 60s)) {
      std::fprintf(stderr, "the streamer did not get ready\n");
      return false;
    }
    rtc_interop::Child pages({"/usr/bin/python3", src() + "/testing/viewer-page/serve.py"});
    std::string seed;
    for (int i = 0; i < 32; ++i) seed += "07";
    pages.write_line(R"({"room":")" + room_url + R"(","sid":"sess-1","site":"site_a","machine":"mac-01",)" +
                     R"("sessionKey":")" + fixture::kSessionKey + R"(","seed":")" + seed +
                     R"(","now":1700000000,"ctl":true,"relayOnly":true,"iceServers":[{"urls":["turn:127.0.0.1:)" +
                     std::to_string(turn_port) + R"(?transport=udp"],"username":"bench","credential":"bench-relay"}],)" +
                     R"("timecode":{"x":16,"y":)" + std::to_string(kHeight - 2 * kBlock) + R"(,"block":16,"screenW":)" +
                     std::to_string(kWidth) + R"(,"screenH":)" + std::to_string(kHeight) + "}}");
    auto served = next_line(pages, [](const Value& v) { return v.get("url") != nullptr; }, 20s);
    if (!served) return false;
    rtc_interop::Child driver(
        {"/usr/bin/node", src() + "/testing/browser/session_viewer.js", served->get("url")->as_string()});
    std::optional<Value> report;
    if (command(driver, R"("type":"wait","state":"live","ms":60000)", 1, 70s) &&
        command(driver, R"("type":"wait","frames":60,"ms":60000)", 2, 70s) &&
        command(driver, R"x("type":"eval","js":"window.vellmar.resetLatency()")x", 3, 10s)) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      report = command(driver, R"("type":"report")", 4, 20s);
    }
    if (report && report->get("g2g") && !report->get("g2g")->is_null()) {
      g2g = {num(report->get("g2g"), "p50"), num(report->get("g2g"), "p99"), num(report->get("g2g"), "n")};
      enc = {num(report->get("encodeMs"), "p50"), num(report->get("encodeMs"), "p99"), num(report->get("encodeMs"), "n")};
      std::printf("vellmar: %.0f frames shown, %.0f decoded, picture %.0fx%.0f, time codes unreadable %.0f\n",
                  num(&*report, "frames"), num(&*report, "framesDecoded"), num(&*report, "width"),
                  num(&*report, "height"), num(&*report, "timecodeBad"));
      ok = true;
    }
    command(driver, R"("type":"bye")", 5, 10s);
    driver.write_line(R"({"type":"finish"})");
    host.write_line(R"({"type":"kill"})");
    next_line(host, is("exiting"), 20s);
  }
  std::filesystem::remove_all(root);
  return ok;
}

// ffmpeg x11grab + libx264 ultrafast/zerolatency over RTP, decoded by ffmpeg and read back.
bool run_anchor(const vellmar::testing::x11::Xvfb& display, double seconds, Figures& g2g) {
  const auto sdp = std::filesystem::temp_directory_path() / ("vellmar-g2g-anchor-" + std::to_string(::getpid()) + ".sdp");
  const int port = free_udp_port() & ~1;
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  rtc_interop::Child sender({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
                             "-video_size", size, "-i", display.display(), "-c:v", "libx264", "-preset", "ultrafast",
                             "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "60", "-f", "rtp", "-sdp_file",
                             sdp.string(), "rtp://127.0.0.1:" + std::to_string(port)});
  for (int i = 0; i < 100 && !std::filesystem::exists(sdp); ++i) std::this_thread::sleep_for(100ms);
  if (!std::filesystem::exists(sdp)) return false;
  std::this_thread::sleep_for(200ms);  // the whole file
  rtc_interop::Child reader({"/usr/bin/python3", src() + "/bench/glass/anchor_reader.py", "--sdp", sdp.string(), "--x",
                             "16", "--y", std::to_string(kHeight - 2 * kBlock), "--block", "16", "--seconds",
                             std::to_string(seconds)});
  auto v = next_line(reader, [](const Value& v) { return v.get("n") != nullptr; },
                     std::chrono::milliseconds(int(seconds * 1000) + 60000));
  std::filesystem::remove(sdp);
  if (!v || num(&*v, "n") <= 0) return false;
  g2g = {num(&*v, "p50"), num(&*v, "p99"), num(&*v, "n")};
  std::printf("anchor: %.0f frames read, time codes unreadable %.0f\n", num(&*v, "n"), num(&*v, "bad"));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 15;
  setenv("VELLMAR_SOURCE_DIR", src().c_str(), 0);
  vellmar::testing::x11::Xvfb display(kWidth, kHeight);
  rtc_interop::Child painter({"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3",
                              src() + "/testing/viewer-page/timecode.py", "--x", "16", "--y",
                              std::to_string(kHeight - 2 * kBlock), "--block", "16"});
  Figures ours, enc, anchor;
  const bool a = run_vellmar(display, seconds, ours, enc);
  const bool b = run_anchor(display, seconds, anchor);
  std::printf("glass-to-glass at %dx%d, time code at 59.94 Hz, %.0f s of samples each\n", kWidth, kHeight, seconds);
  if (a) {
    std::printf("  vellmar-kavro -> Chromium  p50 %6.1f ms  p99 %6.1f ms  (%.0f frames)\n", ours.p50, ours.p99, ours.n);
    std::printf("  of which encode only        p50 %6.1f ms  p99 %6.1f ms  (%.0f frames)\n", enc.p50, enc.p99, enc.n);
  } else {
    std::printf("  vellmar-kavro -> Chromium  FAILED\n");
  }
  if (b)
    std::printf("  anchor x11grab+x264 RTP    p50 %6.1f ms  p99 %6.1f ms  (%.0f frames)\n", anchor.p50, anchor.p99,
                anchor.n);
  else
    std::printf("  anchor x11grab+x264 RTP    FAILED\n");
  if (a && b && anchor.p50 > 0)
    std::printf("  ratio vellmar/anchor       p50 %.2f  p99 %.2f\n", ours.p50 / anchor.p50, ours.p99 / anchor.p99);
  return a && b ? 0 : 1;
}
