// One viewer page (testing/viewer-page in headless Chromium, with the page's own picture
// feedback and its browser's RTCP) watching a changing screen through the links and scenes a
// session meets, each beside the same session over an unshaped link: token buckets of 1 to
// 2.5 Mbit/s (tc tbf, 300 ms of queue), those just under the starting floor (an eighth of the
// 20 Mbit/s ceiling) among them; 1 %, 2 % and 5 % of the streamer's packets to the viewer
// dropped at random (nft numgen in the bench's private network, where the streamer runs); the
// page frozen for 30 s as a browser freezes a hidden tab, then shown; a quiet screen with a loss
// burst, then motion; 1 Mbit/s for 30 s, then the link unshaped. Then a screen over 2,500,000
// pixels (an 80 Mbit/s ceiling, a 10 Mbit/s floor) through 9 and 10 Mbit/s, beside its own
// unshaped run. Each scene is a fresh streamer and a fresh page. Figures per scene: pictures
// decoded a second, the sent rate and the target (medians of the streamer's status events),
// each as a ratio to the unshaped run, key frames granted per 10 s, the longest wait between two
// pictures the page showed and how many waits passed a second (stalls), and after a change the
// seconds until the target is back to 80 % of the unshaped run's target (the wire rate
// depends on what the screen shows) and until the rung's frame rate is back to the unshaped
// run's.
//
// Needs root (network namespaces); its link is a /30 of its own inside the test subnet.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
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
using live_session::Events;
using live_session::Value;
namespace netns = vellmar::testing::netns;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kBundleNow = 1700000000;  // the fixture bundle's clock

constexpr const char* kUsage =
    "usage: link_scenes_bench [seconds measured, default 30, at least 6] [settle seconds, default 10, at least 2]\n";

struct Figures {
  double pictures_s = 0;
  std::uint64_t sent_kbps = 0;
  std::uint64_t target_kbps = 0;
  std::uint64_t rung_fps = 0;
  double key_frames_10s = 0;
  // Between two pictures shown while measuring: the longest wait, and how many waits passed 1 s.
  double longest_gap_s = 0;
  std::uint64_t stalls = 0;
  // After the scene's change: the target back to 80 % of the unshaped run's, the frame rate back.
  std::optional<double> back_s, fps_back_s;
  bool changed = false;
};

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? T{} : v[v.size() / 2];
}

// Each picture the page shows, by its own frame callbacks (the clock the compositor shows it by);
// the wait after the last one counts up to the reading.
constexpr const char* kWatchGaps =
    "(() => { const v = document.getElementById('screen'); const w = window.benchGaps = {last: 0, longest: 0, over: 0};"
    " const tick = (now) => { if (w.last) { const d = now - w.last; w.longest = Math.max(w.longest, d);"
    " if (d > 1000) w.over++; } w.last = now; v.requestVideoFrameCallback(tick); };"
    " v.requestVideoFrameCallback(tick); return true; })()";
constexpr const char* kReadGaps =
    "(() => { const w = window.benchGaps; const tail = w.last ? performance.now() - w.last : 0;"
    " return {longest: Math.max(w.longest, tail), over: w.over + (tail > 1000 ? 1 : 0)}; })()";

bool status(const Value& v) { return v.get("type") && v.get("type")->as_string() == "status" && v.get("targetKbps"); }
std::uint64_t u64(const Value& v, const char* k) { return v.get(k) && v.get(k)->as_u64() ? *v.get(k)->as_u64() : 0; }

// A lossy link: the bench's own table in its private network; gone with the lab.
void drop(const std::string& interface, unsigned per_mille) {
  netns::must({"nft", "add", "table", "ip", "vellmar_loss"});
  netns::must({"nft", "add", "chain", "ip", "vellmar_loss", "out", "{ type filter hook output priority 0 ; }"});
  netns::must({"nft", "flush", "chain", "ip", "vellmar_loss", "out"});
  if (per_mille)
    netns::must({"nft", "add", "rule", "ip", "vellmar_loss", "out", "oifname", interface, "meta", "l4proto", "udp",
                 "numgen", "random", "mod", "1000", "<", std::to_string(per_mille), "drop"});
}

struct Scene {
  const char* name;
  std::optional<unsigned> link_kbps;
  unsigned loss_per_mille = 0;
  // Widens: the link stays shaped for 30 s once the picture shows, then it is not.
  enum class Change { Steady, Hidden, QuietBurst, Widens } change = Change::Steady;
};

class Run {
 public:
  Run(const vellmar::testing::x11::Xvfb& display, const std::string& src, const std::string& bin)
      : display_(display), src_(src), bin_(bin) {}

  // Without a baseline: the unshaped run itself.
  std::optional<Figures> scene(const Scene& s, std::chrono::seconds settle, std::chrono::seconds length,
                               const std::optional<Figures>& baseline) {
    bench::ViewerLab lab("203.0.113.213/30", "203.0.113.214/30");
    lab.ns().default_route(lab.link().a.address());  // Chromium offers a host candidate only on that interface
    if (s.link_kbps)
      netns::must({"tc", "qdisc", "add", "dev", lab.link().a.interface, "root", "tbf", "rate",
                   std::to_string(*s.link_kbps) + "kbit", "burst", "16kb", "latency", "300ms"});
    drop(lab.link().a.interface, s.loss_per_mille);
    if (s.change == Scene::Change::QuietBurst) still();
    const auto root = std::filesystem::temp_directory_path() / ("vellmar-scenes-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() { std::filesystem::remove_all(p); }
    } cleanup{root};
    rtc_interop::Child host({"/usr/bin/env", "DISPLAY=" + display_.display(), "VELLMAR_DATA_ROOT=" + root.string(),
                             bin_ + "/vellmar-kavro", "run"});
    const auto started = Clock::now();
    host.write_line(common::json::write(lab.bundle()));
    Events events{host, {}};
    if (!events.wait("ready", 60s)) return fail("the streamer did not start", events);
    rtc_interop::Child pages(lab.ns().wrap({"/usr/bin/python3", src_ + "/testing/viewer-page/serve.py"}));
    const auto now = kBundleNow + std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    pages.write_line(R"({"room":")" + lab.room().url(bench::ViewerLab::kPath) +
                     R"(","sid":"sess-1","site":"site_a","machine":"mac-01","sessionKey":")" + fixture::kSessionKey +
                     R"(","seed":")" + live_session::seed_hex() + R"(","now":)" + std::to_string(now) +
                     R"(,"ctl":true,"iceServers":[],"timecode":null})");
    Events served{pages, {}};
    const Value* url = served.wait_for([](const Value& v) { return v.get("url") != nullptr; }, 60s);
    if (!url) return fail("the page server did not come up", events);
    rtc_interop::Child driver(lab.ns().wrap(
        {"/usr/bin/node", src_ + "/testing/browser/session_viewer.js", url->get("url")->as_string(), "--viewer", "v1"}));
    Events page{driver, {}};
    int id = 0;
    auto ask = [&](const std::string& body) -> std::optional<Value> {
      driver.write_line("{" + body + ",\"id\":" + std::to_string(++id) + "}");
      const Value* a = page.wait_for([&](const Value& v) { return v.get("id") && *v.get("id")->as_u64() == unsigned(id); }, 90s);
      if (!a || a->get("type")->as_string() == "error") return std::nullopt;
      return *a;
    };
    if (!ask(R"("type":"wait","state":"live","ms":60000)") || !ask(R"("type":"wait","frames":2,"ms":60000)"))
      return fail("the page did not show the picture", events);
    auto statuses = [&] { return std::size_t(std::count_if(events.lines.begin(), events.lines.end(), status)); };
    // Status events come every 2 s: they pace the scene.
    auto next_status = [&]() -> std::optional<Value> {
      const Value* v = events.wait_for(status, 60s, statuses() + 1);
      return v ? std::optional<Value>(*v) : std::nullopt;
    };
    auto wait_s = [&](std::chrono::seconds d) {
      for (auto end = Clock::now() + d; Clock::now() < end;)
        if (!next_status()) return false;
      return true;
    };
    Figures f;
    std::optional<Clock::time_point> change;
    if (s.change == Scene::Change::Widens) {
      if (!wait_s(30s)) return fail("no status", events);
      netns::must({"tc", "qdisc", "del", "dev", lab.link().a.interface, "root"});
      change = Clock::now();
      length = std::max<std::chrono::seconds>(length, 60s);
    } else if (!wait_s(settle)) {
      return fail("no status", events);
    }
    if (s.change == Scene::Change::Hidden) {
      ask(R"("type":"lifecycle","state":"frozen")");
      if (!wait_s(30s)) return fail("no status", events);
      ask(R"("type":"lifecycle","state":"active")");
      change = Clock::now();
    } else if (s.change == Scene::Change::QuietBurst) {
      drop(lab.link().a.interface, 300);
      if (!wait_s(3s)) return fail("no status", events);
      drop(lab.link().a.interface, 0);
      if (!wait_s(6s)) return fail("no status", events);
      motion();
      change = Clock::now();
    }
    // Every status from the change on: when the target and the frame rate were back.
    const auto back = [&](const Value& status) {
      if (!change || !baseline) return;
      const double since = std::chrono::duration<double>(Clock::now() - *change).count();
      if (!f.back_s && double(u64(status, "targetKbps")) >= 0.8 * double(baseline->target_kbps)) f.back_s = since;
      if (!f.fps_back_s && u64(status, "rungFps") >= baseline->rung_fps) f.fps_back_s = since;
    };
    const auto first = ask(R"("type":"report")");
    const auto s0 = next_status();
    if (!first || !s0) return fail("no report", events);
    if (!ask(std::string(R"("type":"eval","js":")") + kWatchGaps + "\""))
      return fail("the page did not take the picture watch", events);
    back(*s0);
    const auto t0 = Clock::now();
    std::vector<std::uint64_t> sent, target, fps;
    std::optional<Value> last;
    while (Clock::now() - t0 < length) {
      last = next_status();
      if (!last) return fail("no status", events);
      sent.push_back(u64(*last, "bitrateKbps"));
      target.push_back(u64(*last, "targetKbps"));
      fps.push_back(u64(*last, "rungFps"));
      back(*last);
    }
    const auto end = ask(R"("type":"report")");
    const auto gaps = ask(std::string(R"("type":"eval","js":")") + kReadGaps + "\"");
    if (!end) return fail("no report", events);
    if (!gaps || !gaps->get("value")) return fail("the page did not give its picture waits", events);
    if (const Value* l = gaps->get("value")->get("longest"); l && l->as_f64()) f.longest_gap_s = *l->as_f64() / 1000;
    f.stalls = u64(*gaps->get("value"), "over");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.pictures_s = double(u64(*end, "framesDecoded") - u64(*first, "framesDecoded")) / seconds;
    f.sent_kbps = median(sent);
    f.target_kbps = median(target);
    f.rung_fps = median(fps);
    f.key_frames_10s = double(u64(*last, "idrs") - u64(*s0, "idrs")) * 10 / seconds;
    f.changed = change.has_value();
    driver.write_line(R"({"type":"finish"})");
    host.write_line(R"({"type":"kill"})");
    events.wait("exiting", 20s);
    if (s.change == Scene::Change::QuietBurst) motion();
    return f;
  }

  // As many moving blocks for each pixel on any screen.
  void motion() {
    const std::uint32_t w = display_.width(), h = display_.height();
    const std::uint64_t blocks = std::uint64_t{w} * h * 1500 / (1280 * 720);
    if (!noise_)
      noise_ = netns::Process::spawn({"/usr/bin/env", "DISPLAY=" + display_.display(), "/usr/bin/python3",
                                      src_ + "/testing/session/motion.py", "--width", std::to_string(w), "--height",
                                      std::to_string(h), "--blocks", std::to_string(blocks)});
  }
  void still() { noise_.reset(); }

 private:
  static std::optional<Figures> fail(const char* what, const Events& events) {
    std::fprintf(stderr, "%s:\n%s", what, events.transcript().c_str());
    return std::nullopt;
  }

  const vellmar::testing::x11::Xvfb& display_;
  std::string src_, bin_;
  std::optional<netns::Process> noise_;
};


// A whole number of seconds of at least `least`, or nothing.
std::optional<std::chrono::seconds> seconds_arg(const char* word, int least) {
  int v = 0;
  const char* end = word + std::strlen(word);
  const auto [p, ec] = std::from_chars(word, end, v);
  if (ec != std::errc() || p != end || v < least) return std::nullopt;
  return std::chrono::seconds(v);
}

// The scenes of one screen, each printed as it ends beside the first (the unshaped link).
bool table(Run& run, const char* screen, const std::vector<Scene>& scenes, std::chrono::seconds settle,
           std::chrono::seconds length) {
  std::printf("\n%s, %lld s measured after %lld s settling (load %s)\n", screen, (long long)length.count(),
              (long long)settle.count(), bench::load_average().c_str());
  std::printf("%-30s %10s %6s %9s %6s %11s %6s %9s %8s %9s %6s %9s %9s\n", "scene", "pictures/s", "ratio", "sent kbps",
              "ratio", "target kbps", "ratio", "rung fps", "keys/10s", "longest s", "stalls", "80 % s", "fps s");
  std::optional<Figures> base;
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const Scene& s : scenes) {
    auto f = run.scene(s, settle, length, base);
    if (!f) return false;
    if (!base) base = f;
    char back[2][32] = {"-", "-"};
    if (f->changed) {
      int i = 0;
      for (const auto& b : {f->back_s, f->fps_back_s}) {
        if (b)
          std::snprintf(back[i], sizeof back[i], "%.0f", *b);
        else
          std::snprintf(back[i], sizeof back[i], "never");
        ++i;
      }
    }
    std::printf("%-30s %10.1f %6.2f %9llu %6.2f %11llu %6.2f %9llu %8.1f %9.2f %6llu %9s %9s\n", s.name, f->pictures_s,
                ratio(f->pictures_s, base->pictures_s), (unsigned long long)f->sent_kbps,
                ratio(double(f->sent_kbps), double(base->sent_kbps)), (unsigned long long)f->target_kbps,
                ratio(double(f->target_kbps), double(base->target_kbps)), (unsigned long long)f->rung_fps,
                f->key_frames_10s, f->longest_gap_s, (unsigned long long)f->stalls, back[0], back[1]);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::chrono::seconds> given;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      std::printf("%s", kUsage);
      return 0;
    }
    const auto v = given.size() < 2 ? seconds_arg(argv[i], given.empty() ? 6 : 2) : std::nullopt;
    if (!v) {
      std::fprintf(stderr, "link_scenes_bench: unknown or out-of-range argument \"%s\"\n%s", argv[i], kUsage);
      return 2;
    }
    given.push_back(*v);
  }
  const auto length = given.size() > 0 ? given[0] : std::chrono::seconds(30);
  const auto settle = given.size() > 1 ? given[1] : std::chrono::seconds(10);
  std::string why;
  if (!netns::Lab::available(&why)) {
    std::fprintf(stderr, "no network namespaces here: %s\n", why.c_str());
    return 1;
  }
  const std::string bin = bench::env("VELLMAR_BIN_DIR", VELLMAR_DEFAULT_BIN_DIR);
  const std::string src = bench::env("VELLMAR_SOURCE_DIR", VELLMAR_DEFAULT_SOURCE_DIR);
  {
    vellmar::testing::x11::Xvfb display(1280, 720);
    Run run(display, src, bin);
    run.motion();
    const std::vector<Scene> scenes = {
        {"unshaped link", std::nullopt},
        {"1 Mbit/s link", 1000},
        {"1.5 Mbit/s link", 1500},
        {"2 Mbit/s link", 2000},
        {"2.3 Mbit/s link", 2300},
        {"2.5 Mbit/s link", 2500},
        {"1 % loss, wide", std::nullopt, 10},
        {"2 % loss, wide", std::nullopt, 20},
        {"5 % loss, wide", std::nullopt, 50},
        {"page hidden 30 s", std::nullopt, 0, Scene::Change::Hidden},
        {"quiet, loss burst, motion", std::nullopt, 0, Scene::Change::QuietBurst},
        {"1 Mbit/s 30 s, then unshaped", 1000, 0, Scene::Change::Widens},
    };
    if (!table(run, "One viewer page of a changing 1280x720 screen", scenes, settle, length)) return 1;
  }
  vellmar::testing::x11::Xvfb display(2048, 1280);
  Run run(display, src, bin);
  run.motion();
  const std::vector<Scene> scenes = {
      {"unshaped link", std::nullopt},
      {"9 Mbit/s link", 9000},
      {"10 Mbit/s link", 10000},
  };
  return table(run, "The same of a 2048x1280 screen (2,621,440 pixels: an 80 Mbit/s ceiling)", scenes, settle, length)
             ? 0
             : 1;
}
