#include "media.h"

#include <opus.h>
#include <x264.h>
#include <x265.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace rtc_host {
namespace {

// Y: a diagonal gradient that slides with the frame number plus a bright moving square.
void paint(std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& u, std::vector<std::uint8_t>& v, int w, int h,
           int n) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * w + c] = std::uint8_t((r + c + 4 * n) & 0xff);
  int side = std::max(8, h / 6), x0 = (n * 7) % std::max(1, w - side), y0 = (n * 3) % std::max(1, h - side);
  for (int r = y0; r < y0 + side; ++r) std::memset(&y[r * w + x0], 235, side);
  std::memset(u.data(), 128 + (n % 32), u.size());
  std::memset(v.data(), 96, v.size());
}

class X264Source final : public VideoSource {
 public:
  X264Source(int w, int h, int fps) : w_(w), h_(h), y_(w * h), u_(w * h / 4), v_(w * h / 4) {
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = w;
    p.i_height = h;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.i_csp = X264_CSP_I420;
    p.i_threads = 1;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = 2000;
    p.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&p, "baseline");
    enc_ = x264_encoder_open(&p);
    if (!enc_) throw std::runtime_error("x264_encoder_open failed");
  }
  ~X264Source() override { x264_encoder_close(enc_); }
  std::vector<std::uint8_t> next(bool force_key, bool& is_key) override {
    paint(y_, u_, v_, w_, h_, n_);
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = y_.data();
    in.img.plane[1] = u_.data();
    in.img.plane[2] = v_.data();
    in.img.i_stride[0] = w_;
    in.img.i_stride[1] = in.img.i_stride[2] = w_ / 2;
    in.i_pts = n_++;
    in.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(enc_, &nals, &count, &in, &out);
    is_key = out.b_keyframe;
    if (size <= 0) return {};
    return std::vector<std::uint8_t>(nals[0].p_payload, nals[0].p_payload + size);
  }

 private:
  int w_, h_, n_ = 0;
  std::vector<std::uint8_t> y_, u_, v_;
  x264_t* enc_ = nullptr;
};

class X265Source final : public VideoSource {
 public:
  X265Source(int w, int h, int fps) : w_(w), h_(h), y_(w * h), u_(w * h / 4), v_(w * h / 4) {
    param_ = x265_param_alloc();
    x265_param_default_preset(param_, "ultrafast", "zerolatency");
    param_->sourceWidth = w;
    param_->sourceHeight = h;
    param_->fpsNum = fps;
    param_->fpsDenom = 1;
    param_->internalCsp = X265_CSP_I420;
    param_->bRepeatHeaders = 1;
    param_->bAnnexB = 1;
    param_->keyframeMax = 100000;
    param_->bOpenGOP = 0;
    param_->rc.rateControlMode = X265_RC_ABR;
    param_->rc.bitrate = 2000;
    param_->logLevel = X265_LOG_NONE;
    param_->frameNumThreads = 1;
    enc_ = x265_encoder_open(param_);
    if (!enc_) throw std::runtime_error("x265_encoder_open failed");
    pic_ = x265_picture_alloc();
    x265_picture_init(param_, pic_);
  }
  ~X265Source() override {
    x265_picture_free(pic_);
    x265_encoder_close(enc_);
    x265_param_free(param_);
  }
  std::vector<std::uint8_t> next(bool force_key, bool& is_key) override {
    paint(y_, u_, v_, w_, h_, n_);
    pic_->planes[0] = y_.data();
    pic_->planes[1] = u_.data();
    pic_->planes[2] = v_.data();
    pic_->stride[0] = w_;
    pic_->stride[1] = pic_->stride[2] = w_ / 2;
    pic_->pts = n_++;
    pic_->sliceType = force_key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture out;
    x265_picture_init(param_, &out);
    int r = x265_encoder_encode(enc_, &nals, &count, pic_, &out);
    std::vector<std::uint8_t> au;
    if (r <= 0) return au;
    for (std::uint32_t i = 0; i < count; ++i) au.insert(au.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    is_key = IS_X265_TYPE_I(out.sliceType);
    return au;
  }

 private:
  int w_, h_, n_ = 0;
  std::vector<std::uint8_t> y_, u_, v_;
  x265_param* param_ = nullptr;
  x265_encoder* enc_ = nullptr;
  x265_picture* pic_ = nullptr;
};

}  // namespace

std::unique_ptr<VideoSource> VideoSource::create(bool h264, int w, int h, int fps) {
  if (h264) return std::make_unique<X264Source>(w, h, fps);
  return std::make_unique<X265Source>(w, h, fps);
}

ToneSource::ToneSource() {
  int err = 0;
  enc_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc_) throw std::runtime_error("opus_encoder_create failed");
  opus_encoder_ctl(enc_, OPUS_SET_BITRATE(128000));
}

ToneSource::~ToneSource() { opus_encoder_destroy(enc_); }

std::vector<std::uint8_t> ToneSource::next() {
  opus_int16 pcm[480 * 2];
  for (int i = 0; i < 480; ++i) {
    auto s = opus_int16(8000 * std::sin(2 * M_PI * 440.0 * double(sample_ + i) / 48000.0));
    pcm[2 * i] = pcm[2 * i + 1] = s;
  }
  sample_ += 480;
  std::vector<std::uint8_t> out(1275);
  int n = opus_encode(enc_, pcm, 480, out.data(), int(out.size()));
  out.resize(n > 0 ? std::size_t(n) : 0);
  return out;
}

}  // namespace rtc_host
