// Viewer input into a private Xvfb: how many records per second the conversion and
// the injector take without backlog (beside bare XTEST calls in the same run), and the
// latency from a key record to the X event a client receives (p50, p99).
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "input/injector.h"
#include "input/viewer_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "testing/x11/xvfb.h"

namespace {

namespace ch = kavro::signal::messages::channel;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  vellmar::testing::x11::Xvfb server(1280, 720);
  server.export_display();
  Display* d = server.connect();

  // Baseline: bare XTEST key presses and releases with a round trip each.
  const int n = 3000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    XTestFakeKeyEvent(d, 38, i % 2 == 0, CurrentTime);
    XSync(d, False);
  }
  const double raw_per_s = n / since(t0);

  // Ours: records through the viewer state, the key tables and the injector.
  input::ViewerInput viewer(common::clock::monotonic_now());
  input::mac::cg::CgInjector injector({{0, 0, 1280, 720}, capture::Rotation::Identity});
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    ch::Input r = i % 4 == 3 ? ch::Input{ch::M{double(i % 100) / 100, 0.5}} : ch::Input{ch::K{"KeyA", i % 2 == 0}};
    // A fresh budget per record: this measures the injection, not the budget.
    input::ViewerInput fresh(common::clock::monotonic_now());
    (void)injector.inject_all(fresh.accept(r, common::clock::monotonic_now()));
  }
  const double ours_per_s = n / since(t0);

  // Latency: a window with the focus records key presses.
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = KeyPressMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1280, 720, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::vector<double> lat;
  for (int i = 0; i < 400; ++i) {
    const auto sent = Clock::now();
    (void)injector.inject_all(viewer.accept({ch::K{"KeyB", true}}, common::clock::monotonic_now()));
    bool seen = false;
    while (!seen && since(sent) < 1.0) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == KeyPress) seen = true;
      }
      if (!seen) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 5);
      }
    }
    if (seen) lat.push_back(since(sent) * 1e6);
    (void)injector.inject_all(viewer.accept({ch::K{"KeyB", false}}, common::clock::monotonic_now()));
  }

  std::printf("input: %d records into Xvfb\n", n);
  std::printf("  bare XTEST:          %.0f events/s\n", raw_per_s);
  std::printf("  records → injector:  %.0f records/s  (target 1500/s)\n", ours_per_s);
  std::printf("  ratio ours/bare:     %.2f\n", ours_per_s / raw_per_s);
  std::printf("  key record → X event: p50 %.0f us, p99 %.0f us (%zu samples)\n", percentile(lat, 0.5),
              percentile(lat, 0.99), lat.size());
  return 0;
}
