// Key press to X event through a real data channel: an aiortc viewer (key_viewer.py) types
// over loopback into our RtcPeer; each "kavro-input" record goes the session's input path
// (record reader, the session's input route with its per-viewer budget and key tables, the
// input queue, an input thread with the injector, XTEST) into a private Xvfb, where a
// window with the focus takes the key press. Beside it, in the same run: bare XTEST
// presses from another connection to the same window.
//
// Prints p50/p99 of: bare XTEST → X event; record sent by the viewer → X event; record
// taken from the peer → X event; and the ratios of the p99s against bare XTEST. Then where a
// press spends its time in the input thread (waiting in the queue, injecting: XTEST and the
// injector's round trip), beside a bare XTEST press with the same round trip, so a tail
// shows whether it is the hand-over or the X server's turn-around.

// GCC 12 at -O2 reports the vector inside a moved ToInput as uninitialized when the variant
// holds another alternative (a false positive of its variant analysis, as in the session's
// own input thread).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bundle/token.h"
#include "common/clock.h"
#include "input/injector.h"
#include "peer_harness.h"
#include "session/host/input_route.h"
#include "session/host/queues.h"
#include "signal/messages/input.h"
#include "viewers/roster.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "testing/x11/xvfb.h"

namespace {

namespace ch = kavro::signal::messages::channel;
namespace rtc = transport::rtc;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the viewer's time.monotonic_ns

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// A window over the screen with the focus, on a connection and thread of its own, that
// notes when each key press reaches it.
class Recorder {
 public:
  explicit Recorder(const std::string& display) : thread_([this, display] { run(display); }) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return ready_; });
  }
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  std::size_t count() {
    std::lock_guard l(m_);
    return presses_.size();
  }
  // Waits until more than `n` presses arrived (at most `limit`); the arrival of press n.
  std::optional<int64_t> wait_past(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, limit, [&] { return presses_.size() > n; })) return std::nullopt;
    return presses_[n];
  }

 private:
  void run(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, w);
    XSync(d, False);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    {
      std::lock_guard l(m_);
      ready_ = true;
    }
    cv_.notify_all();
    while (!stop_) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (XPending(d) == 0) ::poll(&p, 1, 20);
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != KeyPress) continue;
        const int64_t t = now_us();
        std::lock_guard l(m_);
        presses_.push_back(t);
        cv_.notify_all();
      }
    }
    XCloseDisplay(d);
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::vector<int64_t> presses_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  vellmar::testing::x11::Xvfb server(640, 480);
  server.export_display();
  Recorder recorder(server.display());

  // Baseline: bare XTEST presses from a connection of their own.
  std::vector<double> bare, bare_sync;
  {
    Display* d = XOpenDisplay(server.display().c_str());
    for (int i = 0; i < n; ++i) {
      const std::size_t before = recorder.count();
      const int64_t t0 = now_us();
      XTestFakeKeyEvent(d, 38, True, CurrentTime);
      XFlush(d);
      if (auto t = recorder.wait_past(before, std::chrono::seconds(2))) bare.push_back(double(*t - t0));
      XTestFakeKeyEvent(d, 38, False, CurrentTime);
      XSync(d, False);
    }
    for (int i = 0; i < n; ++i) {
      const int64_t t0 = now_us();
      XTestFakeKeyEvent(d, 38, True, CurrentTime);
      XSync(d, False);
      bare_sync.push_back(double(now_us() - t0));
      XTestFakeKeyEvent(d, 38, False, CurrentTime);
      XSync(d, False);
    }
    XCloseDisplay(d);
  }

  // Ours: the session's input route and input thread behind a real data channel.
  auto [to_input, from_loop] = session::host::input_queue(session::host::kToInputCapacity);
  std::optional<session::host::QueuedInput> route(std::in_place, std::move(to_input));
  // Per item with a key press, in order: when the input thread took it and when the
  // injection returned. Read after the thread is joined.
  std::vector<std::pair<int64_t, int64_t>> handled_us;
  std::thread input_thread([feed = std::move(from_loop), &handled_us]() mutable {
    input::mac::cg::CgInjector injector({{0, 0, 640, 480}, capture::Rotation::Identity});
    for (;;) {
      auto item = feed.next(std::chrono::milliseconds(20));
      if (!item) continue;
      auto* e = std::get_if<session::host::to_input::Events>(&*item);
      if (!e) break;
      const int64_t took = now_us();
      (void)injector.inject_all(e->events);
      const bool press = std::any_of(e->events.begin(), e->events.end(), [](const input::InputEvent& ev) {
        const auto* k = std::get_if<input::Key>(&ev);
        return k && k->down;
      });
      if (press) handled_us.emplace_back(took, now_us());
    }
    (void)injector.inject_all(feed.rest());
  });
  viewers::roster::Roster roster(true);
  bundle::Claims claims;
  claims.ctl = true;
  claims.viewer = "v1";
  if (!roster.join("v1") || !roster.verify("v1", claims)) {
    std::fprintf(stderr, "the viewer did not get control\n");
    return 1;
  }

  auto peer = rtc::RtcPeer::bind({.local = *transport::Addr::parse_ip("127.0.0.1", 0), .bitrate = 8'000'000});
  if (!peer.ok()) {
    std::fprintf(stderr, "no peer: %s\n", peer.error().message.c_str());
    return 1;
  }
  rtc_interop::Child viewer({"/usr/bin/python3", std::string(VELLMAR_BENCH_DIR) + "/key_viewer.py", "--count",
                             std::to_string(n), "--gap-ms", "20"});
  const std::size_t first = recorder.count();
  std::vector<int64_t> sent_us, taken_us;  // per key press record, in order
  std::optional<common::json::Value> report;
  const auto until = Clock::now() + std::chrono::seconds(60 + n / 10);
  std::string failure;
  while (failure.empty() && Clock::now() < until && !(report && recorder.count() - first >= sent_us.size() &&
                                                      sent_us.size() >= std::size_t(n))) {
    failure = rtc_interop::host_turn(**peer, viewer, report, [&](rtc::PeerEvent& ev) {
      auto* data = std::get_if<rtc::peer_event::ChannelData>(&ev);
      if (!data || data->channel != ch::Channel::KavroInput) return;
      const int64_t taken = now_us();
      auto record = ch::Input::deserialize(std::string_view(reinterpret_cast<const char*>(data->data.data()),
                                                            data->data.size()));
      if (!record) return;
      if (auto* k = std::get_if<ch::K>(&record->body); k && k->down) {
        sent_us.push_back(k->ts_us);
        taken_us.push_back(taken);
      }
      (void)route->accept(roster, "v1", *record, common::clock::monotonic_now());
    });
  }
  route->release_all();
  std::vector<double> end_to_end, in_host;
  for (std::size_t i = 0; i < sent_us.size(); ++i) {
    auto t = recorder.wait_past(first + i, std::chrono::milliseconds(100));
    if (!t) break;
    end_to_end.push_back(double(*t - sent_us[i]));
    in_host.push_back(double(*t - taken_us[i]));
  }
  route.reset();  // closes the input queue, which ends the input thread
  input_thread.join();
  if (!failure.empty()) std::fprintf(stderr, "peer: %s\n", failure.c_str());

  const double bare99 = percentile(bare, 0.99);
  std::printf("key press → X event, Xvfb 640x480, %d presses each\n", n);
  std::printf("  bare XTEST:                     p50 %6.0f us  p99 %6.0f us  (%zu)\n", percentile(bare, 0.5), bare99,
              bare.size());
  std::printf("  viewer sends → X event:         p50 %6.0f us  p99 %6.0f us  (%zu)\n", percentile(end_to_end, 0.5),
              percentile(end_to_end, 0.99), end_to_end.size());
  std::printf("  taken from the peer → X event:  p50 %6.0f us  p99 %6.0f us  (%zu)\n", percentile(in_host, 0.5),
              percentile(in_host, 0.99), in_host.size());
  std::printf("  p99 ratio against bare XTEST:   viewer sends %.1fx, taken from the peer %.1fx\n",
              bare99 > 0 ? percentile(end_to_end, 0.99) / bare99 : 0.0,
              bare99 > 0 ? percentile(in_host, 0.99) / bare99 : 0.0);
  std::vector<double> queued, injecting;
  for (std::size_t i = 0; i < handled_us.size() && i < taken_us.size(); ++i) {
    queued.push_back(double(handled_us[i].first - taken_us[i]));
    injecting.push_back(double(handled_us[i].second - handled_us[i].first));
  }
  std::printf("  in the input thread: queued     p50 %6.0f us  p99 %6.0f us  (%zu)\n", percentile(queued, 0.5),
              percentile(queued, 0.99), queued.size());
  std::printf("  in the input thread: injecting  p50 %6.0f us  p99 %6.0f us\n", percentile(injecting, 0.5),
              percentile(injecting, 0.99));
  std::printf("  bare XTEST press and XSync:     p50 %6.0f us  p99 %6.0f us\n", percentile(bare_sync, 0.5),
              percentile(bare_sync, 0.99));
  return 0;
}
