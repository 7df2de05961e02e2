// Capture and conversion at 1080p60 on a private Xvfb whose whole screen changes
// continuously. Prints frames per second, capture-to-hand-over latency, and ratios
// against baselines measured in the same run: libyuv's own BGRA→NV12 (BT.601) for the
// converter, and a bare XShmGetImage loop for the capture.
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "capture/capture_source.h"
#include "capture/pixel_transfer.h"
#include "displays/enumerate.h"
#include "platform/media_clock.h"
#include "platform/nv12_convert.h"
#include "testing/x11/xvfb.h"

// Xlib last: its "Status" macro must not reach our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <class F>
double per_second(F f, double for_s = 1.5) {
  int n = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < for_s) {
    f();
    ++n;
  }
  return n / seconds_since(t0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Paints full-screen colour changes as fast as the server takes them.
void painter(const std::string& display, std::atomic<bool>& stop) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  uint32_t c = 0;
  while (!stop) {
    XSetForeground(d, gc, (c += 0x030507) & 0xffffff);
    XFillRectangle(d, root, gc, 0, 0, kW, kH);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

double bare_shm_fps(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  XShmSegmentInfo shm{};
  Screen* s = DefaultScreenOfDisplay(d);
  XImage* img = XShmCreateImage(d, DefaultVisualOfScreen(s), 24, ZPixmap, nullptr, &shm, kW, kH);
  shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * kH, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  double fps = per_second([&] { XShmGetImage(d, DefaultRootWindow(d), img, 0, 0, AllPlanes); });
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  img->data = nullptr;
  XDestroyImage(img);
  XCloseDisplay(d);
  return fps;
}

}  // namespace

int main() {
  // Converter alone.
  std::vector<uint8_t> bgra(size_t{kW} * kH * 4);
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 13 + i / 4099);
  auto nv12 = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, kW, kH);
  const double ours = per_second([&] { platform::bgra_to_nv12(bgra.data(), kW * 4, kW, kH, nv12); });
  const double libyuv_fps = per_second([&] {
    libyuv::ARGBToNV12(bgra.data(), kW * 4, nv12.data(0), int(nv12.stride(0)), nv12.data(1), int(nv12.stride(1)),
                       kW, kH);
  });
  std::printf("convert 1080p BGRA->NV12 (BT.709, ours): %.0f frames/s, %.2f ms/frame\n", ours, 1000 / ours);
  std::printf("convert 1080p ARGB->NV12 (BT.601, libyuv baseline): %.0f frames/s; ratio ours/baseline %.2f\n",
              libyuv_fps, ours / libyuv_fps);

  // Scaler 1080p -> 720p.
  capture::Frame full{nv12, 0, kW, kH};
  auto scaler = gpu::vt_transfer::PixelTransfer::open(full, 1280, 720);
  const double scale_fps = per_second([&] { (void)scaler->scale(full); });
  std::printf("scale NV12 1080p->720p (libyuv bilinear): %.0f frames/s, %.2f ms/frame\n", scale_fps, 1000 / scale_fps);

  // Capture + convert from a continuously changing 1080p screen.
  vellmar::testing::x11::Xvfb server(kW, kH);
  server.export_display();
  std::atomic<bool> stop{false};
  std::thread paint(painter, server.display(), std::ref(stop));
  const double bare = bare_shm_fps(server.display());
  auto outputs = platform::macos::enumerate_outputs();
  if (outputs.empty()) {
    std::fprintf(stderr, "no display\n");
    stop = true;
    paint.join();
    return 1;
  }
  auto src = platform::macos::CaptureSource::open(outputs[0], std::make_shared<std::atomic<uint64_t>>(0));
  if (!src) {
    std::fprintf(stderr, "capture: %s\n", src.error().c_str());
    stop = true;
    paint.join();
    return 1;
  }
  auto& cap = (*src)->capture();
  std::vector<double> latency_ms;
  int frames = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < 5) {
    auto r = cap.next_frame_with(8, nullptr);
    if (!r) break;
    if (!*r) continue;
    ++frames;
    latency_ms.push_back(double(common::clock::monotonic_now().ns - (*r)->ts) / 1e6);
  }
  const double fps = frames / seconds_since(t0);
  stop = true;
  paint.join();
  std::printf("capture+convert 1080p (XShm + XDamage, 60 Hz cap): %.1f frames/s sustained over 5 s\n", fps);
  std::printf("capture-to-hand-over latency: p50 %.2f ms, p99 %.2f ms\n", percentile(latency_ms, 0.5),
              percentile(latency_ms, 0.99));
  std::printf("bare XShmGetImage 1080p baseline: %.0f grabs/s; ratio capture/min(baseline, 60) %.2f\n", bare,
              fps / std::min(bare, 60.0));
  return 0;
}
