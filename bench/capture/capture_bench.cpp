// Capture and conversion at 1080p60 on a private Xvfb whose whole screen changes
// continuously. Prints frames per second, capture-to-hand-over latency, and ratios
// against baselines measured in the same run: libyuv's own BGRA→NV12 (BT.601) for the
// converter (and our paths against each other), and a bare XShmGetImage loop for the
// capture. Then paint-to-frame: the time from a client's paint request to the frame
// that shows it coming out of next_frame_with, for sparse changes (a paint every
// ~100 ms at a random phase, as typing makes them) and for 60 paints a second. Last, time
// codes never grabbed: the glass bench's screen (a time code painted at 59.94 Hz below
// moving content) captured by our stream and, side by side, by ffmpeg's x11grab at 60 Hz,
// each frame's code read back: paints that no frame showed, split by how far apart the
// frames around them were taken, and the frames an encoder pass paced at 60 a second
// turns away.
//
//   capture_bench [seconds of time codes per run, default 15] [rounds, default 2]
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "bench/process_figures.h"
#include "capture/capture_source.h"
#include "capture/pixel_transfer.h"
#include "displays/enumerate.h"
#include "platform/media_clock.h"
#include "platform/nv12_convert.h"
#include "session/host/pacing.h"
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

// Paints the whole screen in one of kShades greys, the shade naming the paint, and notes
// when each paint was asked for. `period_us` 0: 80 to 120 ms apart at a random phase.
constexpr int kShades = 12;
struct PaintLog {
  std::mutex m;
  std::array<int64_t, kShades> asked{};  // monotonic ns of the latest paint of each shade
};

uint32_t shade_pixel(int i) {
  const uint32_t v = static_cast<uint32_t>(30 + i * 18);
  return v << 16 | v << 8 | v;
}

void timed_painter(const std::string& display, std::atomic<bool>& stop, PaintLog& log, int period_us) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  uint32_t seed = 7;
  int i = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    seed = seed * 1103515245 + 12345;
    next += period_us ? std::chrono::microseconds(period_us) : std::chrono::microseconds(80000 + (seed >> 16) % 41000);
    std::this_thread::sleep_until(next);
    i = (i + 1) % kShades;
    {
      std::lock_guard lock(log.m);
      log.asked[size_t(i)] = common::clock::monotonic_now().ns;
    }
    XSetForeground(d, gc, shade_pixel(i));
    XFillRectangle(d, root, gc, 0, 0, kW, kH);
    XFlush(d);
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

// Median and p99 paint-to-frame time (ms) over `for_s` seconds of frames, and of the part
// before the grab began (the frame's time stamp).
std::array<double, 4> paint_to_frame(capture::sck::ScreenCapture& cap, const std::string& display, int period_us,
                                         double for_s) {
  PaintLog log;
  std::atomic<bool> stop{false};
  std::thread paint(timed_painter, display, std::ref(stop), std::ref(log), period_us);
  std::array<double, kShades> luma{};
  for (int i = 0; i < kShades; ++i) {
    const uint32_t v = shade_pixel(i) & 0xff;
    luma[size_t(i)] = platform::bt709_video(uint8_t(v), uint8_t(v), uint8_t(v)).y;
  }
  std::vector<double> ms, to_grab;
  auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < for_s) {
    auto r = cap.next_frame_with(8, nullptr);
    if (!r) break;
    if (!*r) continue;
    const int64_t got = common::clock::monotonic_now().ns;
    const double y = (*r)->buffer.data(0)[size_t(kH / 2) * (*r)->buffer.stride(0) + kW / 2];
    size_t best = 0;
    for (size_t i = 1; i < luma.size(); ++i)
      if (std::abs(luma[i] - y) < std::abs(luma[best] - y)) best = i;
    int64_t asked = 0;
    {
      std::lock_guard lock(log.m);
      asked = log.asked[best];
    }
    if (asked > 0 && seconds_since(t0) > 0.3) {
      ms.push_back(double(got - asked) / 1e6);
      to_grab.push_back(double((*r)->ts - asked) / 1e6);
    }
  }
  stop = true;
  paint.join();
  return {percentile(ms, 0.5), percentile(ms, 0.99), percentile(to_grab, 0.5), percentile(to_grab, 0.99)};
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


// The glass bench's time code: 40 blocks of 16 pixels at (16, kH - 32), the paint's wall
// clock in ms then a check byte; read from a luma row.
constexpr int kCodeX = 16, kCodeY = int(kH) - 32, kBlock = 16, kBits = 40;
constexpr double kPaintMs = 1001.0 / 60;

std::optional<uint32_t> read_code(const uint8_t* row, int x0) {
  uint64_t word = 0;
  for (int i = 0; i < kBits; ++i) word = word * 2 + (row[x0 + int((i + 0.5) * kBlock)] > 128 ? 1 : 0);
  const uint32_t value = uint32_t(word >> 8);
  const uint32_t sum = (value & 0xff) + (value >> 8 & 0xff) + (value >> 16 & 0xff) + (value >> 24);
  if (((sum & 0xff) ^ 0xa5) != (word & 0xff)) return std::nullopt;
  return value;
}

// A child with DISPLAY set, its output on `out` when asked; killed with its group.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  Spawned(const std::string& display, std::vector<std::string> argv, bool pipe_out = false) {
    int fds[2] = {-1, -1};
    if (pipe_out && ::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::setenv("DISPLAY", display.c_str(), 1);
      if (pipe_out) ::dup2(fds[1], 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      if (!pipe_out) ::dup2(null, 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);
    if (pipe_out) {
      ::close(fds[1]);
      out = fds[0];
    }
  }
  ~Spawned() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// What one capture made of the time codes: the value each frame showed (0: unreadable) and
// when the frame was taken.
struct Codes {
  std::vector<std::pair<int64_t, uint32_t>> frames;  // taken at (ns), code
  std::vector<std::pair<int64_t, uint32_t>> paced;   // those a 60 a second pace let through
};

struct Lost {
  int frames = 0, painted = 0, missing = 0, straddled = 0, slots_gone = 0;
};

Lost lost_codes(const std::vector<std::pair<int64_t, uint32_t>>& frames) {
  Lost l;
  l.frames = int(frames.size());
  std::set<uint32_t> seen;
  std::vector<std::pair<int64_t, uint32_t>> firsts;  // the first frame of each code
  for (const auto& [at, v] : frames)
    if (v && seen.insert(v).second) firsts.emplace_back(at, v);
  if (firsts.size() < 2) return l;
  std::sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  l.painted = int(std::lround((firsts.back().second - firsts.front().second) / kPaintMs)) + 1;
  for (size_t i = 1; i < firsts.size(); ++i) {
    const int gone = int(std::lround((firsts[i].second - firsts[i - 1].second) / kPaintMs)) - 1;
    if (gone <= 0) continue;
    l.missing += gone;
    // The frames around the lost paints: one capture interval apart, the grabs straddled a
    // paint; two or more, a slot went by without a frame.
    auto at_last = [&](uint32_t v) {
      int64_t t = 0;
      for (const auto& f : frames)
        if (f.second == v) t = f.first;
      return t;
    };
    const double slots = double(firsts[i].first - at_last(firsts[i - 1].second)) / 16'666'667.0;
    (slots < 1.5 ? l.straddled : l.slots_gone) += gone;
  }
  return l;
}

void print_codes(const char* who, const Codes& c) {
  const Lost grabbed = lost_codes(c.frames), paced = lost_codes(c.paced);
  if (grabbed.painted == 0) {
    std::printf("  %-28s no time codes read\n", who);
    return;
  }
  std::printf("  %-28s %5d frames, %4d paints, never grabbed %3d (%.2f %%): between grabs one interval apart %d, "
              "a slot without a frame %d\n",
              who, grabbed.frames, grabbed.painted, grabbed.missing, 100.0 * grabbed.missing / grabbed.painted,
              grabbed.straddled, grabbed.slots_gone);
  std::printf("  %-28s %5d frames through a 60/s pace (%d turned away), never through it %3d (%.2f %%)\n", "",
              paced.frames, grabbed.frames - paced.frames, paced.missing,
              paced.painted ? 100.0 * paced.missing / paced.painted : 0.0);
}

// Our capture stream, taken as the capture thread takes it (8 ms waits), each frame asked
// of a 60 a second pace gate as an encoder pass does.
Codes our_codes(capture::sck::ScreenCapture& cap, double for_s) {
  Codes c;
  session::RateGate gate;
  auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < for_s) {
    auto r = cap.next_frame_with(8, nullptr);
    if (!r) break;
    if (!*r) continue;
    const auto now = common::clock::monotonic_now();
    const auto& b = (*r)->buffer;
    c.frames.emplace_back((*r)->ts, read_code(b.data(0) + size_t(kCodeY + kBlock / 2) * b.stride(0), kCodeX).value_or(0));
    if (gate.admit(now, std::chrono::microseconds(1'000'000 / 60))) c.paced.push_back(c.frames.back());
  }
  return c;
}

// ffmpeg's x11grab at 60 Hz over the whole screen, as the glass bench's anchor grabs it,
// the code's row cut out and sent raw.
Codes ffmpeg_codes(const std::string& display, double for_s) {
  Codes c;
  const int w = kBits * kBlock;
  Spawned ff(display,
             {"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
              "-video_size", std::to_string(kW) + "x" + std::to_string(kH), "-i", display, "-vf",
              "crop=" + std::to_string(w) + ":1:" + std::to_string(kCodeX) + ":" + std::to_string(kCodeY + kBlock / 2),
              "-pix_fmt", "gray", "-f", "rawvideo", "pipe:1"},
             true);
  if (ff.out < 0) return c;
  std::vector<uint8_t> row(static_cast<size_t>(w));
  size_t have = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (seconds_since(t0) < for_s + 1) {
    pollfd p{ff.out, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(ff.out, row.data() + have, row.size() - have);
    if (n <= 0) break;
    have += size_t(n);
    if (have < row.size()) continue;
    have = 0;
    if (seconds_since(t0) < 1) continue;  // ffmpeg's start-up
    c.frames.emplace_back(common::clock::monotonic_now().ns, read_code(row.data(), 0).value_or(0));
  }
  c.paced = c.frames;  // its own clock paces it
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const double code_seconds = argc > 1 ? std::atof(argv[1]) : 15;
  const int code_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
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
  for (auto [name, path] : {std::pair{"scalar", platform::detail::Simd::Scalar}, std::pair{"SSE2", platform::detail::Simd::Sse2},
                            std::pair{"AVX2", platform::detail::Simd::Avx2}}) {
    if (path == platform::detail::Simd::Avx2 && platform::detail::best_simd() != path) continue;
    const double fps = per_second([&] { platform::detail::bgra_to_nv12_with(path, bgra.data(), kW * 4, kW, kH, nv12); });
    std::printf("  path %-6s %.3f ms/frame, speed this/best %.2f\n", name, 1000 / fps, fps / ours);
  }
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
  std::printf("bare XShmGetImage 1080p baseline: %.0f grabs/s (%.0f us/grab); ratio capture/min(baseline, 60) %.2f\n",
              bare, 1e6 / bare, fps / std::min(bare, 60.0));
  for (int period : {0, 16667}) {
    auto [p50, p99, wait50, wait99] = paint_to_frame(cap, server.display(), period, 6);
    std::printf("paint-to-frame, %s: p50 %.2f ms, p99 %.2f ms; paint to grab start p50 %.2f ms, p99 %.2f ms\n",
                period ? "60 full-screen paints a second" : "a full-screen paint every ~100 ms", p50, p99, wait50, wait99);
  }

  const std::string source = VELLMAR_BENCH_SOURCE_DIR;
  std::printf("time codes at 59.94 Hz below moving content, %.0f s a run, %d rounds interleaved\n", code_seconds,
              code_rounds);
  {
    Spawned timecode(server.display(), {"/usr/bin/python3", source + "/testing/viewer-page/timecode.py", "--x",
                                        std::to_string(kCodeX), "--y", std::to_string(kCodeY), "--block", "16"});
    Spawned motion(server.display(), {"/usr/bin/python3", source + "/testing/session/motion.py", "--width",
                                      std::to_string(kW), "--height", std::to_string(kCodeY - kBlock)});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int r = 0; r < code_rounds; ++r) {
      std::printf(" round %d, load average %s\n", r + 1, bench::load_average().c_str());
      print_codes("ours (stream, 8 ms waits)", our_codes(cap, code_seconds));
      print_codes("ffmpeg x11grab -framerate 60", ffmpeg_codes(server.display(), code_seconds));
    }
  }
  return 0;
}
