// x265 rate changes on 1280x720 frames at 30 fps (moving bars with noise blocks): the
// stream runs at 4 Mbit/s, then the rate drops to 1 Mbit/s and later rises to 3 Mbit/s.
// Each change is made two ways on the same frames, side by side: in place, through
// x265_encoder_reconfig with the new average, VBV rate and VBV buffer; and by reopening the
// encoder (what the session does). Per way: the rate reached in the 3 s after each change
// (and its ratio to the target), the key frames each change cost, and the p99 of the
// per-frame encode time over the run. Print the load average beside the figures.
//
//   bench_x265_rate_change [seconds per rate step, default 3]
#include <x265.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

constexpr int kW = 1280, kH = 720, kFps = 30;

x265_encoder* open_at(int kbps, x265_param*& p) {
  p = x265_param_alloc();
  x265_param_default_preset(p, "ultrafast", "zerolatency");
  p->logLevel = X265_LOG_NONE;
  p->sourceWidth = kW;
  p->sourceHeight = kH;
  p->internalCsp = X265_CSP_I420;
  p->fpsNum = kFps;
  p->fpsDenom = 1;
  p->keyframeMax = INT_MAX;
  p->scenecutThreshold = 0;
  p->bframes = 0;
  p->bRepeatHeaders = 0;
  p->bAnnexB = 0;
  p->bEnableSAO = 0;
  p->rc.rateControlMode = X265_RC_ABR;
  p->rc.bitrate = kbps;
  p->rc.vbvMaxBitrate = kbps;
  p->rc.vbvBufferSize = kbps / kFps * 2;  // two frame windows, as the session sets it
  return x265_encoder_open(p);
}

void paint(std::vector<uint8_t>& y, int i) {
  uint32_t seed = 0x9e3779b9u * uint32_t(i + 1);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      seed = seed * 1664525u + 1013904223u;
      uint8_t v = uint8_t(16 + ((c + 4 * i) % 64) * 3);
      if ((c / 32 + r / 32) % 3 == 0) v = uint8_t(16 + (seed >> 24) % 220);
      y[size_t(r) * kW + c] = v;
    }
}

struct Way {
  const char* name = "";
  bool in_place = false;
  x265_encoder* enc = nullptr;
  x265_param* param = nullptr;
  std::vector<double> encode_ms;
  std::vector<long> bytes;  // per frame
  std::vector<int> keys;    // per frame
};

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(0.99 * double(v.size() - 1) + 0.5))];
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int step_s = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int steps[] = {4000, 1000, 3000};
  const int per_step = step_s * kFps;
  Way ways[2];
  ways[0].name = "in place";
  ways[0].in_place = true;
  ways[1].name = "reopen";
  ways[1].in_place = false;
  for (auto& w : ways) w.enc = open_at(steps[0], w.param);
  std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW / 2) * (kH / 2), 128), v(u.size(), 128);
  for (int i = 0; i < per_step * 3; ++i) {
    paint(y, i);
    const bool change = i > 0 && i % per_step == 0;
    for (auto& w : ways) {
      const auto t0 = std::chrono::steady_clock::now();
      bool force_key = false;
      if (change) {
        const int kbps = steps[i / per_step];
        if (w.in_place) {
          x265_param* q = x265_param_alloc();
          x265_encoder_parameters(w.enc, q);
          q->rc.bitrate = q->rc.vbvMaxBitrate = kbps;
          q->rc.vbvBufferSize = kbps / kFps * 2;
          if (x265_encoder_reconfig(w.enc, q) != 0) std::printf("x265 refused the reconfiguration at frame %d\n", i);
          x265_param_free(q);
        } else {
          x265_encoder_close(w.enc);
          x265_param_free(w.param);
          w.enc = open_at(kbps, w.param);
          force_key = true;
        }
      }
      x265_picture in, out;
      x265_picture_init(w.param, &in);
      x265_picture_init(w.param, &out);
      in.colorSpace = X265_CSP_I420;
      in.bitDepth = 8;
      in.planes[0] = y.data();
      in.planes[1] = u.data();
      in.planes[2] = v.data();
      in.stride[0] = kW;
      in.stride[1] = in.stride[2] = kW / 2;
      in.pts = i;
      in.sliceType = force_key ? X265_TYPE_IDR : X265_TYPE_AUTO;
      x265_nal* nals = nullptr;
      uint32_t n = 0;
      x265_encoder_encode(w.enc, &nals, &n, &in, &out);
      long b = 0;
      int key = 0;
      for (uint32_t k = 0; k < n; ++k) {
        b += nals[k].sizeBytes;
        if (nals[k].type >= 16 && nals[k].type <= 23) key = 1;
      }
      w.encode_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      w.bytes.push_back(b);
      w.keys.push_back(key);
    }
  }
  std::printf("x265 1280x720 at %d fps, rate steps 4000 -> 1000 -> 3000 kbit/s every %d s (load average %.1f)\n", kFps,
              step_s, load_average());
  std::printf("%-9s %6s %12s %12s %8s %14s\n", "way", "target", "reached kbps", "ratio", "keys", "encode p99 ms");
  for (auto& w : ways) {
    for (int s = 1; s < 3; ++s) {
      long sum = 0;
      int keys = 0;
      for (int i = s * per_step; i < (s + 1) * per_step; ++i) {
        sum += w.bytes[size_t(i)];
        keys += w.keys[size_t(i)];
      }
      const double kbps = double(sum) * 8 / step_s / 1000;
      std::printf("%-9s %6d %12.0f %12.2f %8d %14.2f\n", w.name, steps[s], kbps, kbps / steps[s], keys, p99(w.encode_ms));
    }
  }
  for (auto& w : ways) {
    x265_encoder_close(w.enc);
    x265_param_free(w.param);
  }
  return 0;
}
