// The encoder's cost and latency.
//
// First, x264 alone on the same NV12 frames, paced at the frame rate, with every CPU of the
// machine: the H.264 session's parameters (four slice threads), the same with one and with
// two slice threads, and the GStreamer anchor's (x264enc zerolatency / ultrafast, threads
// auto, a 600 ms VBV buffer). Two contents: random 16-pixel blocks
// repainted over the whole screen (what testing/session/motion.py paints; its damage is one
// rectangle, so nothing is marked constant) and a scrolling text window. For each: CPU per
// frame (all of x264's threads), encode time p50/p99, the rate sent, and x264's own PSNR
// and SSIM of the pictures a decoder shows (a separate, unpaced run); the median of three
// interleaved rounds, and the ratios of each against the session's parameters.
//
// Then the video path of one session on 2 cores: screen-like BGRA frames, converted to
// NV12 (BT.709), scaled for a second tier, encoded by the encoder sessions; against the
// same x264 encoding alone on the same NV12 frames. Prints frames per second, CPU per
// frame, the capture-to-output latency and the ratios, and the same path with one more
// hand-over thread in front of each session: what one hop between threads costs per frame
// (the sessions keep theirs, a worker per encoder, when it measures as noise).
//
//   bench_encode [seconds per run, default 5] [settings|path: only that half]

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/resource.h>
#include <time.h>
#include <x264.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.h"
#include "capture/pixel_transfer.h"
#include "encode/compression/x264_params.h"
#include "encode/videotoolbox/vt_encoder.h"
#include "platform/media_clock.h"
#include "platform/nv12_convert.h"
#include "platform/pixel_buffer.h"

namespace {

using encode::Codec;
using encode::EncodedFrame;
using encode::EncoderParams;

int64_t now() { return common::clock::monotonic_now().ns; }

// User plus system CPU of the whole process (every thread), in seconds.
double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Sleeps until `at` (monotonic nanoseconds) in one wait, so that the waiting costs no CPU
// of its own beside the figures.
void sleep_until(int64_t at) {
  timespec ts{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Pins the process to two CPUs (the target machine's size).
int pin_two_cpus() {
  cpu_set_t have;
  if (sched_getaffinity(0, sizeof have, &have) != 0) return CPU_COUNT(&have);
  cpu_set_t two;
  CPU_ZERO(&two);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &have)) {
      CPU_SET(c, &two);
      ++n;
    }
  sched_setaffinity(0, sizeof two, &two);
  return n;
}

// A desktop-like picture: a flat background, a "window" of text-like detail that
// scrolls, and a moving block, so every frame differs in part.
struct Screen {
  uint32_t w, h;
  std::vector<uint8_t> texture;  // w * 4 bytes per row, 2h rows (scroll source)
  std::vector<uint8_t> bgra;

  Screen(uint32_t width, uint32_t height) : w(width), h(height), texture(size_t(w) * 4 * h * 2), bgra(size_t(w) * 4 * h) {
    uint32_t seed = 12345;
    for (size_t y = 0; y < size_t(h) * 2; ++y)
      for (size_t x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const bool ink = (y % 18) < 12 && (x % 9) < 7 && ((seed >> 28) & 3) != 0;
        uint8_t* p = &texture[(y * w + x) * 4];
        p[0] = p[1] = p[2] = ink ? uint8_t(30 + (seed >> 24) % 40) : 245;
        p[3] = 255;
      }
  }

  // The picture at frame `i` (what a capture copies out of the frame buffer).
  void draw(uint32_t i) {
    const uint32_t scroll = (i * 3) % h;
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = &bgra[size_t(y) * w * 4];
      if (y < h / 8 || y > h * 7 / 8) {
        for (uint32_t x = 0; x < w; ++x) {
          row[4 * x] = 90;
          row[4 * x + 1] = 60;
          row[4 * x + 2] = 40;
          row[4 * x + 3] = 255;
        }
      } else {
        std::memcpy(row, &texture[size_t(y + scroll) * w * 4], size_t(w) * 4);
      }
    }
    const uint32_t bx = (i * 8) % (w - 128), by = h / 2;
    for (uint32_t y = by; y < by + 96; ++y)
      for (uint32_t x = bx; x < bx + 128; ++x) {
        uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
        p[0] = 20;
        p[1] = uint8_t(i * 5);
        p[2] = 200;
      }
  }
};

// What testing/session/motion.py paints: 1500 blocks of 16 pixels in random colours at
// random places on the 16-pixel grid, over the picture before.
struct Blocks {
  uint32_t w, h;
  std::vector<uint8_t> bgra;
  uint32_t seed = 1;

  Blocks(uint32_t width, uint32_t height) : w(width), h(height), bgra(size_t(w) * 4 * h, 128) {}

  uint32_t next() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  }

  void draw() {
    for (int b = 0; b < 1500; ++b) {
      const uint32_t x = next() % (w / 16) * 16, y = next() % (h / 16) * 16, c = next();
      for (uint32_t r = y; r < std::min(h, y + 16); ++r)
        for (uint32_t k = x; k < x + 16; ++k) {
          uint8_t* px = &bgra[(size_t(r) * w + k) * 4];
          px[0] = uint8_t(c);
          px[1] = uint8_t(c >> 8);
          px[2] = uint8_t(c >> 16);
          px[3] = 255;
        }
    }
  }
};

// NV12 pictures of one content, converted once.
std::vector<platform::PixelBuffer> pictures(const char* content, uint32_t w, uint32_t h, uint32_t count) {
  std::vector<platform::PixelBuffer> out;
  Screen screen(w, h);
  Blocks blocks(w, h);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* bgra;
    if (std::strcmp(content, "blocks") == 0) {
      blocks.draw();
      bgra = blocks.bgra.data();
    } else {
      screen.draw(i);
      bgra = screen.bgra.data();
    }
    out.push_back(platform::PixelBuffer::allocate(platform::PixelFormat::NV12, w, h));
    platform::bgra_to_nv12(bgra, size_t(w) * 4, w, h, out.back());
  }
  return out;
}

// What x264 is opened with: the session's parameters (`threads` 0), the same with another
// slice-thread count, or the GStreamer anchor's (`anchor`).
struct Variant {
  const char* name;
  int threads;
  bool anchor;
};
constexpr Variant kVariants[] = {{"session", 0, false}, {"1 thread", 1, false}, {"2 threads", 2, false},
                                 {"anchor", 0, true}};
constexpr size_t kVariantCount = std::size(kVariants);

// The H.264 session's parameters for a frame size, rate and bitrate, as the encoder
// session tunes it (real time, no reordering, speed, Main, a window of one frame's share).
x264_param_t params_for(const Variant& v, uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate) {
  x264_param_t p;
  if (v.anchor) {
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = X264_THREADS_AUTO;
    p.i_width = int(w);
    p.i_height = int(h);
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = int(bitrate / 1000);
    p.rc.i_vbv_max_bitrate = int(bitrate / 1000);
    p.rc.i_vbv_buffer_size = int(bitrate / 1000 * 600 / 1000);
    return p;
  }
  encode::compression::Tuning t;
  t.real_time = true;
  t.allow_reordering = false;
  t.max_key_interval = X264_KEYINT_MAX_INFINITE;
  t.fps = fps;
  t.max_delay = 0;
  t.speed = true;
  t.profile = encode::compression::key::kH264MainAutoLevel;
  t.bitrate = bitrate;
  t.limit_bytes = bitrate / 8 / fps;
  t.limit_seconds = 1.0 / fps;
  encode::compression::x264_params(p, t, w, h);
  if (v.threads) p.i_threads = v.threads;
  return p;
}

void quiet(void*, int, const char*, va_list) {}

// Hands one NV12 picture to x264; its answer (the bytes out, or below 0).
int encode_nv12(x264_t* enc, const platform::PixelBuffer& b, int64_t pts, x264_picture_t& out) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  for (int k = 0; k < 2; ++k) {
    in.img.plane[k] = b.data(size_t(k));
    in.img.i_stride[k] = int(b.stride(size_t(k)));
  }
  in.i_pts = pts;
  x264_nal_t* nals;
  int count;
  return x264_encoder_encode(enc, &nals, &count, &in, &out);
}

struct X264Figures {
  double cpu_ms = 0, p50_ms = 0, p99_ms = 0, mbps = 0, psnr = 0, ssim = 0;
};

// Encodes the pictures in a loop for `seconds` (paced at `fps`), or once each with PSNR and
// SSIM (`quality`, unpaced: those figures cost time of their own).
X264Figures x264_run(x264_param_t p, const std::vector<platform::PixelBuffer>& pics, uint32_t fps, double seconds,
                     bool quality) {
  if (quality) {
    p.analyse.b_psnr = p.analyse.b_ssim = 1;
    p.i_log_level = X264_LOG_INFO;  // x264 computes neither below this level
    p.pf_log = quiet;
  }
  x264_t* enc = x264_encoder_open(&p);
  if (!enc) {
    std::fprintf(stderr, "x264 refused the parameters\n");
    std::exit(1);
  }
  auto encode_one = [&](uint64_t n, x264_picture_t& out) { return encode_nv12(enc, pics[n % pics.size()], int64_t(n), out); };
  // x264 touches its buffers for the first time in its first frames: not counted.
  x264_picture_t out;
  uint64_t n = 0;
  for (; n < 10; ++n) encode_one(n, out);
  X264Figures f;
  std::vector<double> times;
  double bytes = 0;
  const uint64_t first = n;
  const int64_t interval = 1'000'000'000 / fps;
  const double cpu0 = process_cpu();
  const int64_t start = now(), end = start + int64_t(seconds * 1e9);
  int64_t next = start;
  while (quality ? n < first + pics.size() : now() < end) {
    if (!quality) {
      sleep_until(next);
      next += interval;
    }
    const int64_t t0 = now();
    bytes += std::max(0, encode_one(n, out));
    times.push_back(double(now() - t0) / 1e6);
    f.psnr += out.prop.f_psnr_avg;
    f.ssim += out.prop.f_ssim;
    ++n;
  }
  const double frames = double(n - first);
  f.cpu_ms = (process_cpu() - cpu0) * 1e3 / frames;
  f.p50_ms = percentile(times, 0.50);
  f.p99_ms = percentile(times, 0.99);
  f.mbps = bytes * 8 / frames * fps / 1e6;
  f.psnr /= frames;
  f.ssim /= frames;
  x264_encoder_close(enc);
  return f;
}

// Every variant on one content at one size: interleaved rounds, medians, and the ratios
// of each against the session's parameters.
void compare_settings(const char* content, uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate, double seconds,
                      int rounds) {
  const auto pics = pictures(content, w, h, 60);
  std::vector<double> cpu[kVariantCount], p50[kVariantCount], p99[kVariantCount], mbps[kVariantCount];
  X264Figures q[kVariantCount];
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < kVariantCount; ++i) {
      const auto f = x264_run(params_for(kVariants[i], w, h, fps, bitrate), pics, fps, seconds, false);
      cpu[i].push_back(f.cpu_ms);
      p50[i].push_back(f.p50_ms);
      p99[i].push_back(f.p99_ms);
      mbps[i].push_back(f.mbps);
    }
  for (size_t i = 0; i < kVariantCount; ++i)
    q[i] = x264_run(params_for(kVariants[i], w, h, fps, bitrate), pics, fps, 0, true);
  std::printf("x264 %s %ux%u@%u at %.0f Mbit/s (load %s)\n", content, w, h, fps, bitrate / 1e6,
              bench::load_average().c_str());
  for (size_t i = 0; i < kVariantCount; ++i) {
    const x264_param_t p = params_for(kVariants[i], w, h, fps, bitrate);
    std::printf("  %-9s threads %-4s cpu %6.2f ms/frame  encode p50 %5.2f ms  p99 %5.2f ms  %5.2f Mbit/s  PSNR %.2f dB  "
                "SSIM %.4f",
                kVariants[i].name, p.i_threads ? std::to_string(p.i_threads).c_str() : "auto", median(cpu[i]),
                median(p50[i]), median(p99[i]), median(mbps[i]), q[i].psnr, q[i].ssim);
    if (i > 0)
      std::printf("  | /session: cpu %.2f  p50 %.2f  p99 %.2f  rate %.2f  PSNR %+.2f dB", median(cpu[i]) / median(cpu[0]),
                  median(p50[i]) / median(p50[0]), median(p99[i]) / median(p99[0]), median(mbps[i]) / median(mbps[0]),
                  q[i].psnr - q[0].psnr);
    std::printf("\n");
  }
}

struct Stats {
  std::mutex mu;
  std::vector<int64_t> latency_ns;
  std::atomic<uint64_t> frames{0}, bytes{0};
  encode::Sink sink() {
    return [this](EncodedFrame f) {
      const int64_t lat = f.output_ts - f.capture_ts;
      {
        std::lock_guard l(mu);
        latency_ns.push_back(lat);
      }
      bytes += f.data.size();
      ++frames;
      return true;
    };
  }
  double p(double q) {
    std::lock_guard l(mu);
    if (latency_ns.empty()) return 0;
    auto v = latency_ns;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(q * double(v.size())))]) / 1e6;
  }
};

std::unique_ptr<encode::Encoder> open(Codec codec, uint32_t w, uint32_t h, uint32_t bitrate) {
  auto e = encode::videotoolbox::create(EncoderParams{w, h, 60, bitrate, codec});
  if (!e) {
    std::fprintf(stderr, "encoder: %s\n", e.error().message().c_str());
    std::exit(1);
  }
  return std::move(*e);
}

struct Tier {
  Codec codec;
  uint32_t w, h, bitrate;
};

struct RunResult {
  double fps;  // frames of the slowest tier out per second
  double p50_ms, p99_ms, max_ms;
  double mbps;
  double cpu_ms;  // process CPU per captured frame
};

// A thread of the bench's own per encoder that takes one frame at a time, as the sessions'
// workers do: a frame that finds the slot taken for longer than an interval is dropped.
class HandOver {
 public:
  explicit HandOver(encode::Encoder& e) : encoder_(e), thread_([this] { loop(); }) {}
  ~HandOver() {
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(const capture::Frame& f) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::microseconds(16'667), [&] { return !slot_; })) return;
    slot_ = f;
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return ended_ || slot_; });
      if (ended_) return;
      capture::Frame f = *slot_;
      l.unlock();
      if (!encoder_.encode(f, false)) {
        std::fprintf(stderr, "encode failed\n");
        std::exit(1);
      }
      f = {};
      l.lock();
      slot_.reset();
      cv_.notify_all();
    }
  }
  encode::Encoder& encoder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<capture::Frame> slot_;
  bool ended_ = false;
  std::thread thread_;
};

// Captures (draws), converts, scales and encodes for `seconds`; paced at 60 Hz or as
// fast as the encoders take frames; with `hand_over`, each tier's frames go through a
// thread of their own.
RunResult run_pipeline(uint32_t src_w, uint32_t src_h, const std::vector<Tier>& tiers, double seconds, bool paced,
                       bool hand_over = false) {
  Screen screen(src_w, src_h);
  platform::PixelBufferPool pool(platform::PixelFormat::NV12, src_w, src_h);
  std::vector<std::unique_ptr<encode::Encoder>> encoders;
  std::vector<std::unique_ptr<Stats>> stats;
  std::vector<std::unique_ptr<HandOver>> hops;
  std::vector<std::optional<gpu::vt_transfer::PixelTransfer>> scalers(tiers.size());
  for (const Tier& t : tiers) {
    encoders.push_back(open(t.codec, t.w, t.h, t.bitrate));
    stats.push_back(std::make_unique<Stats>());
    encoders.back()->set_sink(stats.back()->sink());
    if (hand_over) hops.push_back(std::make_unique<HandOver>(*encoders.back()));
  }
  const int64_t interval = 1'000'000'000 / 60;
  const double cpu0 = process_cpu();
  const int64_t start = now();
  const int64_t end = start + int64_t(seconds * 1e9);
  uint32_t i = 0;
  int64_t next = start;
  while (now() < end) {
    if (paced) {
      sleep_until(next);
      next += interval;
    }
    screen.draw(i);
    capture::Frame frame{pool.get(), now(), src_w, src_h};
    platform::bgra_to_nv12(screen.bgra.data(), size_t(src_w) * 4, src_w, src_h, frame.buffer);
    for (size_t t = 0; t < tiers.size(); ++t) {
      capture::Frame tier_frame = frame;
      if (tiers[t].w != src_w || tiers[t].h != src_h) {
        if (!scalers[t]) scalers[t].emplace(gpu::vt_transfer::PixelTransfer::open(frame, tiers[t].w, tiers[t].h).value());
        tier_frame = *scalers[t]->scale(frame);
      }
      if (hand_over) {
        hops[t]->post(tier_frame);
        continue;
      }
      auto r = encoders[t]->encode(tier_frame, false);
      if (!r) {
        std::fprintf(stderr, "encode: %s\n", r.error().message.c_str());
        std::exit(1);
      }
    }
    ++i;
  }
  hops.clear();
  const double elapsed = double(now() - start) / 1e9;
  const double cpu = process_cpu() - cpu0;
  encoders.clear();  // waits for the sessions' workers
  RunResult res{1e18, 0, 0, 0, 0, cpu * 1e3 / std::max<uint32_t>(i, 1)};
  for (auto& s : stats) {
    res.fps = std::min(res.fps, double(s->frames) / elapsed);
    res.p50_ms = std::max(res.p50_ms, s->p(0.50));
    res.p99_ms = std::max(res.p99_ms, s->p(0.99));
    res.max_ms = std::max(res.max_ms, s->p(1.0));
  }
  res.mbps = double(stats[0]->bytes) * 8 / elapsed / 1e6;
  return res;
}

// x264 alone, with the settings the H.264 session uses, on pre-converted NV12 frames.
double x264_alone(uint32_t w, uint32_t h, uint32_t bitrate, double seconds) {
  Screen screen(w, h);
  std::vector<platform::PixelBuffer> frames;
  for (uint32_t i = 0; i < 120; ++i) {
    screen.draw(i);
    frames.push_back(platform::PixelBuffer::allocate(platform::PixelFormat::NV12, w, h));
    platform::bgra_to_nv12(screen.bgra.data(), size_t(w) * 4, w, h, frames.back());
  }
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_NONE;
  p.i_width = int(w);
  p.i_height = int(h);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = 60;
  p.i_fps_den = 1;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.i_bframe = 0;
  p.b_repeat_headers = 0;
  p.b_annexb = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(bitrate / 1000);
  p.rc.i_vbv_max_bitrate = int(bitrate / 1000);
  p.rc.i_vbv_buffer_size = int(bitrate / 60 / 1000);
  x264_param_apply_profile(&p, "main");
  x264_t* enc = x264_encoder_open(&p);
  const int64_t start = now(), end = start + int64_t(seconds * 1e9);
  uint64_t n = 0;
  while (now() < end) {
    x264_picture_t out;
    encode_nv12(enc, frames[n % frames.size()], int64_t(n), out);
    ++n;
  }
  const double fps = double(n) / (double(now() - start) / 1e9);
  x264_encoder_close(enc);
  return fps;
}

void print(const char* name, const RunResult& r) {
  std::printf("%-44s %7.1f frames/s  cpu %5.2f ms/frame  latency p50 %5.2f ms  p99 %5.2f ms  max %6.2f ms  %6.2f Mbit/s\n",
              name, r.fps, r.cpu_ms, r.p50_ms, r.p99_ms, r.max_ms, r.mbps);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
  const uint32_t rate1080 = 8'000'000, rate720 = 4'000'000;

  const std::string only = argc > 2 ? argv[2] : "";
  if (only != "path") {
    std::printf("bench_encode: x264 settings on %ld CPUs, %.0f s per run, 3 rounds\n", sysconf(_SC_NPROCESSORS_ONLN),
                seconds);
    for (const char* content : {"blocks", "screen"}) {
      compare_settings(content, 1280, 720, 30, rate1080, seconds, 3);
      compare_settings(content, 1920, 1080, 60, rate1080, seconds, 3);
    }
  }
  if (only == "settings") return 0;

  const int cpus = pin_two_cpus();
  std::printf("bench_encode: the video path on %d CPUs, %.0f s per run (load %s)\n", cpus, seconds,
              bench::load_average().c_str());
  const double alone = x264_alone(1920, 1080, rate1080, seconds);
  std::printf("%-44s %7.1f frames/s\n", "baseline: x264 alone, 1080p NV12 (same preset)", alone);
  const RunResult flat = run_pipeline(1920, 1080, {{Codec::H264, 1920, 1080, rate1080}}, seconds, false);
  print("capture+convert+H.264 1080p, unpaced", flat);
  std::vector<double> in_place_cpu, in_place_p50, in_place_p99, hop_cpu, hop_p50, hop_p99;
  RunResult p1080{};
  for (int round = 0; round < 3; ++round) {
    p1080 = run_pipeline(1920, 1080, {{Codec::H264, 1920, 1080, rate1080}}, seconds, true);
    print("capture+convert+H.264 1080p60", p1080);
    const RunResult hop = run_pipeline(1920, 1080, {{Codec::H264, 1920, 1080, rate1080}}, seconds, true, true);
    print("  the same through one more hand-over thread", hop);
    in_place_cpu.push_back(p1080.cpu_ms);
    in_place_p50.push_back(p1080.p50_ms);
    in_place_p99.push_back(p1080.p99_ms);
    hop_cpu.push_back(hop.cpu_ms);
    hop_p50.push_back(hop.p50_ms);
    hop_p99.push_back(hop.p99_ms);
  }
  std::printf("as run/one more hand-over (medians of 3, load %s): cpu %.2f  latency p50 %.2f  p99 %.2f\n",
              bench::load_average().c_str(), median(in_place_cpu) / median(hop_cpu),
              median(in_place_p50) / median(hop_p50), median(in_place_p99) / median(hop_p99));
  const RunResult two = run_pipeline(
      1920, 1080, {{Codec::H264, 1920, 1080, rate1080}, {Codec::H264, 1280, 720, rate720}}, seconds, true);
  print("capture+convert+H.264 1080p60 + 720p60 tier", two);
  const RunResult hevc = run_pipeline(1280, 720, {{Codec::H265, 1280, 720, rate720}}, seconds, true);
  print("capture+convert+H.265 720p60", hevc);

  std::printf("ratio pipeline/x264 alone (unpaced 1080p): %.2f (target >= 0.85)\n", flat.fps / alone);
  std::printf("1080p60 sustained: %.1f frames/s (target >= 59), p99 %.2f ms (target <= 16)\n", p1080.fps,
              p1080.p99_ms);
  std::printf("two tiers: %.1f frames/s each (target 60); H.265 720p: %.1f frames/s (target 60)\n", two.fps,
              hevc.fps);
  return 0;
}
