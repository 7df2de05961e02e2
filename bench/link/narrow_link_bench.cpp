// One viewer of a changing 1280x720 screen (testing/session/motion.py) over a narrow link
// beside the same session over an unshaped one. The narrow link is a token bucket on the
// host's side of the viewer's link (tc tbf, 300 ms of queue), inside the bench's private
// network. Each run is a fresh streamer and a fresh aiortc viewer (testing/session/
// room_viewer.py, answering frames with picture feedback as the viewer page does); after the
// viewer's first pictures and a settling time it measures, over a
// window: pictures decoded a second at the viewer, their share of the frames the streamer
// announced (frame meta records), the streamer's rate on the wire (the median of its status
// events), key frames granted, and the governor's target and phase at the end. Then the
// narrow run's figures against the unshaped run's, and its rate against the link.
//
//   narrow_link_bench [seconds measured, default 30] [link kbit/s, default 1000] [settle s, default 10]
//
// Needs root (network namespaces); its link is a /30 of its own inside the test subnet.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/process_figures.h"
#include "bench/room_session.h"
#include "live_events.h"
#include "testing/netns/netns.h"
// Last: Xlib defines macros (Status, Bool, None) that the other headers would trip on.
#include "testing/x11/xvfb.h"

using namespace std::chrono_literals;
using live_session::drain;
using live_session::Events;
using live_session::Hold;
using live_session::Value;
namespace netns = vellmar::testing::netns;

namespace {

struct Figures {
  double decoded_fps = 0;
  double decoded_share = 0;
  std::uint64_t sent_kbps = 0;
  std::uint64_t key_frames = 0;
  std::uint64_t target_kbps = 0;
  std::string phase;
};

bool with_viewer(const Value& v) {
  return v.get("type") && v.get("type")->as_string() == "status" && v.get("targetKbps");
}

std::uint64_t idrs(const Value& s) { return s.get("idrs") ? *s.get("idrs")->as_u64() : 0; }

std::optional<Figures> run(const vellmar::testing::x11::Xvfb& display, const std::string& src, const std::string& bin,
                           std::optional<std::uint64_t> link_kbps, std::chrono::seconds settle,
                           std::chrono::seconds length) {
  bench::ViewerLab lab("203.0.113.213/30", "203.0.113.214/30");
  if (link_kbps)
    netns::must({"tc", "qdisc", "add", "dev", lab.link().a.interface, "root", "tbf", "rate",
                 std::to_string(*link_kbps) + "kbit", "burst", "16kb", "latency", "300ms"});
  const auto root = std::filesystem::temp_directory_path() / ("vellmar-link-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{root};
  rtc_interop::Child host({"/usr/bin/env", "DISPLAY=" + display.display(), "VELLMAR_DATA_ROOT=" + root.string(),
                           bin + "/vellmar-kavro", "run"});
  host.write_line(common::json::write(lab.bundle()));
  Events events{host, {}};
  if (!events.wait("ready", 60s)) {
    std::fprintf(stderr, "the streamer did not start:\n%s", events.transcript().c_str());
    return std::nullopt;
  }
  auto args = lab.viewer(src, "v1", "1700000000", R"({"preset":"auto"})");
  args.erase(std::find(args.begin(), args.end(), "--quality"), args.end());
  args.push_back("--tick");
  args.push_back("--feedback");  // picture feedback for every frame, as the viewer page gives it
  rtc_interop::Child viewer(args);
  Hold hold;
  for (auto end = std::chrono::steady_clock::now() + 60s; hold.frames == 0 && std::chrono::steady_clock::now() < end;) {
    pollfd p{viewer.out_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) drain(viewer, hold);
    if (viewer.eof()) break;
  }
  if (hold.frames == 0) {
    std::fprintf(stderr, "the viewer decoded no picture:\n%s", events.transcript().c_str());
    return std::nullopt;
  }
  // Status events come every 2 s: they pace the settling and the window.
  auto statuses = [&] { return std::size_t(std::count_if(events.lines.begin(), events.lines.end(), with_viewer)); };
  const Value* s = events.wait_for(with_viewer, 60s, statuses() + std::size_t(settle.count() / 2));
  if (!s) return std::nullopt;
  drain(viewer, hold);
  const Hold start = hold;
  const std::uint64_t idrs_start = idrs(*s);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> sent;
  const std::size_t first = statuses();
  for (std::size_t n = 1; n <= std::size_t(length.count() / 2); ++n) {
    s = events.wait_for(with_viewer, 60s, first + n);
    if (!s) return std::nullopt;
    sent.push_back(*s->get("bitrateKbps")->as_u64());
  }
  drain(viewer, hold);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::sort(sent.begin(), sent.end());
  Figures f;
  f.decoded_fps = double(hold.frames - start.frames) / seconds;
  f.decoded_share = hold.meta > start.meta ? double(hold.frames - start.frames) / double(hold.meta - start.meta) : 0;
  f.sent_kbps = sent[sent.size() / 2];
  f.key_frames = idrs(*s) - idrs_start;
  f.target_kbps = *s->get("targetKbps")->as_u64();
  f.phase = s->get("governor") ? s->get("governor")->as_string() : "";
  viewer.write_line("stop");
  host.write_line(R"({"type":"kill"})");
  events.wait("exiting", 20s);
  return f;
}

void print(const char* name, const Figures& f, double seconds) {
  std::printf("%-22s %7.1f pictures/s  %5.1f %% of frames decoded  %6llu kbit/s sent  %5.1f key frames/10 s  "
              "target %llu kbit/s (%s)\n",
              name, f.decoded_fps, f.decoded_share * 100, (unsigned long long)f.sent_kbps,
              double(f.key_frames) * 10 / seconds, (unsigned long long)f.target_kbps, f.phase.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto length = std::chrono::seconds(argc > 1 ? std::max(4, std::atoi(argv[1])) : 30);
  const std::uint64_t link = argc > 2 ? std::uint64_t(std::max(100, std::atoi(argv[2]))) : 1000;
  const auto settle = std::chrono::seconds(argc > 3 ? std::max(2, std::atoi(argv[3])) : 10);
  std::string why;
  if (!netns::Lab::available(&why)) {
    std::fprintf(stderr, "no network namespaces here: %s\n", why.c_str());
    return 1;
  }
  const std::string bin = bench::env("VELLMAR_BIN_DIR", VELLMAR_DEFAULT_BIN_DIR);
  const std::string src = bench::env("VELLMAR_SOURCE_DIR", VELLMAR_DEFAULT_SOURCE_DIR);
  vellmar::testing::x11::Xvfb display(1280, 720);
  auto noise = netns::Process::spawn(
      {"/usr/bin/env", "DISPLAY=" + display.display(), "/usr/bin/python3", src + "/testing/session/motion.py"});

  std::printf("One viewer of a changing 1280x720 screen, %lld s measured after %lld s settling (load %s)\n",
              (long long)length.count(), (long long)settle.count(), bench::load_average().c_str());
  const auto wide = run(display, src, bin, std::nullopt, settle, length);
  if (!wide) return 1;
  print("unshaped link", *wide, double(length.count()));
  const auto narrow = run(display, src, bin, link, settle, length);
  if (!narrow) return 1;
  char name[64];
  std::snprintf(name, sizeof name, "%llu kbit/s link", (unsigned long long)link);
  print(name, *narrow, double(length.count()));
  std::printf("narrow / unshaped: pictures/s %.2f, share decoded %.2f; sent / link %.2f\n",
              wide->decoded_fps > 0 ? narrow->decoded_fps / wide->decoded_fps : 0,
              wide->decoded_share > 0 ? narrow->decoded_share / wide->decoded_share : 0,
              double(narrow->sent_kbps) / double(link));
  return 0;
}
