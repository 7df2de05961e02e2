#include "encode/compression/x264_params.h"

#include <algorithm>

namespace encode::compression {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// A DataRateLimits window becomes the VBV: its rate the peak rate, and the buffer this many
// windows. With a buffer of one window (one frame) the rate control stays far below the
// average it is given (about 60 % of it on moving content); with four the sent rate meets
// the average within a few per cent, at the cost of frames up to four windows' bytes.
constexpr int kBufferWindows = 4;

}  // namespace

void x264_rate(x264_param_t& p, const Tuning& t) {
  if (t.bitrate > 0) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = t.bitrate_kbps();
  }
  p.rc.i_vbv_max_bitrate = t.vbv_max_kbps();
  p.rc.i_vbv_buffer_size = t.vbv_buffer_kbit() * kBufferWindows;
}

bool x264_params(x264_param_t& p, const Tuning& t, uint32_t width, uint32_t height) {
  const char* preset = t.speed ? "ultrafast" : "superfast";
  const bool low_delay = t.real_time || (t.max_delay && *t.max_delay == 0);
  if (x264_param_default_preset(&p, preset, low_delay ? "zerolatency" : nullptr) < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  p.i_threads = kX264Threads;
  p.i_width = int(width);
  p.i_height = int(height);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = uint32_t(std::clamp<int64_t>(t.fps, 1, 1000));
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = uint32_t(kNsPerSecond);
  p.b_vfr_input = 0;
  if (t.max_key_interval > 0) p.i_keyint_max = int(std::min<int64_t>(t.max_key_interval, X264_KEYINT_MAX_INFINITE));
  p.i_scenecut_threshold = 0;  // key frames come on request only
  p.i_bframe = t.allow_reordering && !(t.max_delay && *t.max_delay == 0) ? p.i_bframe : 0;
  p.b_repeat_headers = 0;
  p.b_annexb = 0;
  p.b_aud = 0;
  p.analyse.b_mb_info = 1;  // frames that know their damage name the unchanged macroblocks
  x264_rate(p, t);
  return t.profile != key::kH264MainAutoLevel || x264_param_apply_profile(&p, "main") >= 0;
}

}  // namespace encode::compression
