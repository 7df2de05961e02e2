// The video path of one session on 2 cores: screen-like BGRA frames, converted to NV12
// (BT.709), scaled for a second tier, encoded by the encoder sessions; against the
// same x264 encoding alone on the same NV12 frames. Prints frames per second, the
// capture-to-output latency and the ratios.
//
//   bench_encode [seconds per run, default 5]

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <x264.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/pixel_transfer.h"
#include "encode/videotoolbox/vt_encoder.h"
#include "platform/media_clock.h"
#include "platform/nv12_convert.h"
#include "platform/pixel_buffer.h"

namespace {

using encode::Codec;
using encode::EncodedFrame;
using encode::EncoderParams;

int64_t now() { return common::clock::monotonic_now().ns; }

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
};

// Captures (draws), converts, scales and encodes for `seconds`; paced at 60 Hz or as
// fast as the encoders take frames.
RunResult run_pipeline(uint32_t src_w, uint32_t src_h, const std::vector<Tier>& tiers, double seconds, bool paced) {
  Screen screen(src_w, src_h);
  platform::PixelBufferPool pool(platform::PixelFormat::NV12, src_w, src_h);
  std::vector<std::unique_ptr<encode::Encoder>> encoders;
  std::vector<std::unique_ptr<Stats>> stats;
  std::vector<std::optional<gpu::vt_transfer::PixelTransfer>> scalers(tiers.size());
  for (const Tier& t : tiers) {
    encoders.push_back(open(t.codec, t.w, t.h, t.bitrate));
    stats.push_back(std::make_unique<Stats>());
    encoders.back()->set_sink(stats.back()->sink());
  }
  const int64_t interval = 1'000'000'000 / 60;
  const int64_t start = now();
  const int64_t end = start + int64_t(seconds * 1e9);
  uint32_t i = 0;
  int64_t next = start;
  while (now() < end) {
    if (paced) {
      while (now() < next) std::this_thread::sleep_for(std::chrono::microseconds(200));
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
      auto r = encoders[t]->encode(tier_frame, false);
      if (!r) {
        std::fprintf(stderr, "encode: %s\n", r.error().message.c_str());
        std::exit(1);
      }
    }
    ++i;
  }
  const double elapsed = double(now() - start) / 1e9;
  encoders.clear();  // waits for the sessions' workers
  RunResult res{1e18, 0, 0, 0, 0};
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
    const auto& b = frames[n % frames.size()];
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int k = 0; k < 2; ++k) {
      in.img.plane[k] = b.data(size_t(k));
      in.img.i_stride[k] = int(b.stride(size_t(k)));
    }
    in.i_pts = int64_t(n);
    x264_nal_t* nals;
    int count;
    x264_encoder_encode(enc, &nals, &count, &in, &out);
    ++n;
  }
  const double fps = double(n) / (double(now() - start) / 1e9);
  x264_encoder_close(enc);
  return fps;
}

void print(const char* name, const RunResult& r) {
  std::printf("%-44s %7.1f frames/s  latency p50 %5.2f ms  p99 %5.2f ms  max %6.2f ms  %6.2f Mbit/s\n", name, r.fps,
              r.p50_ms, r.p99_ms, r.max_ms, r.mbps);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
  const int cpus = pin_two_cpus();
  std::printf("bench_encode: %d CPUs, %.0f s per run\n", cpus, seconds);
  const uint32_t rate1080 = 8'000'000, rate720 = 4'000'000;

  const double alone = x264_alone(1920, 1080, rate1080, seconds);
  std::printf("%-44s %7.1f frames/s\n", "baseline: x264 alone, 1080p NV12 (same preset)", alone);
  const RunResult flat = run_pipeline(1920, 1080, {{Codec::H264, 1920, 1080, rate1080}}, seconds, false);
  print("capture+convert+H.264 1080p, unpaced", flat);
  const RunResult p1080 = run_pipeline(1920, 1080, {{Codec::H264, 1920, 1080, rate1080}}, seconds, true);
  print("capture+convert+H.264 1080p60", p1080);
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
