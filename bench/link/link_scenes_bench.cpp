// One viewer page (testing/viewer-page in headless Chromium, with the page's own picture
// feedback and its browser's RTCP) watching a 1280x720 screen through the links and scenes a
// session meets, each beside the same session over an unshaped link: a token bucket of 1 and of
// 2 Mbit/s (tc tbf, 300 ms of queue); 1 %, 2 % and 5 % of the streamer's packets to the viewer
// dropped at random (nft numgen in the bench's private network, where the streamer runs); the
// page frozen for 30 s as a browser freezes a hidden tab, then shown; a quiet screen with a loss
// burst, then motion. Each scene is a fresh streamer and a fresh page. Figures per scene:
// pictures decoded a second and the sent rate (the median of the streamer's status events),
// both as ratios to the unshaped run, key frames granted per 10 s, and after a change the
// seconds until the sent rate is back to 80 % of the unshaped run's.
//
//   link_scenes_bench [seconds measured, default 30] [settle s, default 10]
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
using live_session::Events;
using live_session::Value;
namespace netns = vellmar::testing::netns;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kBundleNow = 1700000000;  // the fixture bundle's clock

struct Figures {
  double pictures_s = 0;
  std::uint64_t sent_kbps = 0;
  double key_frames_10s = 0;
  std::optional<double> back_s;  // after the scene's change
  bool changed = false;
};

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
  enum class Change { Steady, Hidden, QuietBurst } change = Change::Steady;
};

class Run {
 public:
  Run(const vellmar::testing::x11::Xvfb& display, const std::string& src, const std::string& bin)
      : display_(display), src_(src), bin_(bin) {}

  std::optional<Figures> scene(const Scene& s, std::chrono::seconds settle, std::chrono::seconds length,
                               std::uint64_t baseline_kbps) {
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
    if (!wait_s(settle)) return fail("no status", events);

    Figures f;
    std::optional<Clock::time_point> change;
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
    const auto first = ask(R"("type":"report")");
    const auto s0 = next_status();
    if (!first || !s0) return fail("no report", events);
    const auto t0 = Clock::now();
    std::vector<std::uint64_t> sent;
    std::optional<Value> last;
    while (Clock::now() - t0 < length) {
      last = next_status();
      if (!last) return fail("no status", events);
      const std::uint64_t kbps = u64(*last, "bitrateKbps");
      sent.push_back(kbps);
      if (change && !f.back_s && double(kbps) >= 0.8 * double(baseline_kbps))
        f.back_s = std::chrono::duration<double>(Clock::now() - *change).count();
    }
    const auto end = ask(R"("type":"report")");
    if (!end) return fail("no report", events);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(sent.begin(), sent.end());
    f.pictures_s = double(u64(*end, "framesDecoded") - u64(*first, "framesDecoded")) / seconds;
    f.sent_kbps = sent[sent.size() / 2];
    f.key_frames_10s = double(u64(*last, "idrs") - u64(*s0, "idrs")) * 10 / seconds;
    f.changed = change.has_value();
    driver.write_line(R"({"type":"finish"})");
    host.write_line(R"({"type":"kill"})");
    events.wait("exiting", 20s);
    if (s.change == Scene::Change::QuietBurst) motion();
    return f;
  }

  void motion() {
    if (!noise_) noise_ = netns::Process::spawn({"/usr/bin/env", "DISPLAY=" + display_.display(), "/usr/bin/python3",
                                                 src_ + "/testing/session/motion.py"});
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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto length = std::chrono::seconds(argc > 1 ? std::max(6, std::atoi(argv[1])) : 30);
  const auto settle = std::chrono::seconds(argc > 2 ? std::max(2, std::atoi(argv[2])) : 10);
  std::string why;
  if (!netns::Lab::available(&why)) {
    std::fprintf(stderr, "no network namespaces here: %s\n", why.c_str());
    return 1;
  }
  const std::string bin = bench::env("VELLMAR_BIN_DIR", VELLMAR_DEFAULT_BIN_DIR);
  const std::string src = bench::env("VELLMAR_SOURCE_DIR", VELLMAR_DEFAULT_SOURCE_DIR);
  vellmar::testing::x11::Xvfb display(1280, 720);
  Run run(display, src, bin);
  run.motion();

  const Scene scenes[] = {
      {"unshaped link", std::nullopt},
      {"1 Mbit/s link", 1000},
      {"2 Mbit/s link", 2000},
      {"1 % loss, wide", std::nullopt, 10},
      {"2 % loss, wide", std::nullopt, 20},
      {"5 % loss, wide", std::nullopt, 50},
      {"page hidden 30 s", std::nullopt, 0, Scene::Change::Hidden},
      {"quiet, loss burst, motion", std::nullopt, 0, Scene::Change::QuietBurst},
  };
  std::printf("One viewer page of a changing 1280x720 screen, %lld s measured after %lld s settling (load %s)\n",
              (long long)length.count(), (long long)settle.count(), bench::load_average().c_str());
  std::printf("%-26s %10s %8s %10s %8s %14s %14s\n", "scene", "pictures/s", "ratio", "sent kbps", "ratio",
              "key frames/10s", "back to 80 % s");
  std::optional<Figures> base;
  for (const Scene& s : scenes) {
    auto f = run.scene(s, settle, length, base ? base->sent_kbps : 0);
    if (!f) return 1;
    if (!base) base = f;
    char back[32] = "-";
    if (f->changed) {
      if (f->back_s)
        std::snprintf(back, sizeof back, "%.0f", *f->back_s);
      else
        std::snprintf(back, sizeof back, "> %lld", (long long)length.count());
    }
    std::printf("%-26s %10.1f %8.2f %10llu %8.2f %14.1f %14s\n", s.name, f->pictures_s,
                base->pictures_s > 0 ? f->pictures_s / base->pictures_s : 0, (unsigned long long)f->sent_kbps,
                base->sent_kbps ? double(f->sent_kbps) / double(base->sent_kbps) : 0, f->key_frames_10s, back);
  }
  return 0;
}
