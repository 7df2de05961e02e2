// The compression role on x264 (H.264, 'avc1') and x265 (H.265, 'hvc1'). Each session
// opens its encoder at prepare, so every property set before applies; it writes
// 4-byte length prefixes, keeps the parameter sets out of the samples (they live in the
// format description) and drops SEI and delimiter units. Sizes are capped like a
// hardware encoder's, so that the capability probe finds its answer at once.

#include <malloc.h>
#include <stdint.h>

#include <x264.h>
#include <x265.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "encode/compression/queued_session.h"
#include "encode/compression/tuning.h"
#include "encode/compression/x264_params.h"

namespace encode::compression {
namespace {

constexpr int64_t kMaxWidth = 4096;
constexpr int64_t kMaxHeight = 2304;
// A DataRateLimits window becomes the VBV: its rate the peak rate, and the buffer this many
// windows. With a buffer of one window (one frame) x265's rate control stays far below the
// average it is given (about 85 % of it on moving content); with two the sent rate meets
// the average within a few per cent. x264's counterpart is in x264_params.cpp.
constexpr int kX265BufferWindows = 2;

struct Listed {
  uint32_t codec;
  bool hardware;
  const char* name;
};
// H.265 is only ever used when listed as hardware; this backend stands in for it.
constexpr Listed kListed[] = {{kAvc1, false, "x264"}, {kHvc1, true, "x265"}};

// Base of both sessions: properties, the source pool, the format description and the
// hand-over of each encoded frame.
class LinuxSession : public QueuedSession {
 public:
  LinuxSession(uint32_t w, uint32_t h, uint32_t codec, OutputCallback cb, void* refcon)
      : QueuedSession(cb, refcon), width_(w), height_(h), codec_(codec), pool_(platform::PixelFormat::NV12, w, h) {}
  // An encoder frees tens of megabytes in many blocks (the capability probe's 4096x2304
  // sessions, a viewer's tier), which glibc would otherwise keep in its arenas for good.
  ~LinuxSession() override {
    { auto gone = std::move(pool_); }
    malloc_trim(0);
  }

  Status set_property(const std::string& k, const Value& v) override { return tuning_.set(k, v); }

  Status copy_supported_properties(std::map<std::string, Dictionary>* out) override {
    for (const char* k : {key::kRealTime, key::kAllowFrameReordering, key::kExpectedFrameRate,
                          key::kMaxFrameDelayCount, key::kPrioritizeSpeed, key::kProfileLevel,
                          key::kAverageBitRate, key::kDataRateLimits})
      (*out)[k] = Dictionary{};
    (*out)[key::kMaxKeyFrameInterval] = Dictionary{{key::kSupportedMaximum, Value(max_key_interval())}};
    return kOk;
  }

  Status prepare_to_encode_frames() override {
    if (prepared_) return kOk;
    Status s = open(tuning_.current());
    if (s != kOk) return s;
    prepared_ = true;
    tuning_.mark_prepared();
    start(interval_at(tuning_.current().fps));
    return kOk;
  }

  platform::PixelBufferPool* pixel_buffer_pool() override { return &pool_; }

 protected:
  virtual int64_t max_key_interval() const = 0;
  virtual Status open(const Tuning& t) = 0;
  // Before every frame, with the rate change that came since the last one (if any);
  // may ask for a key frame.
  virtual void retune(const std::optional<Tuning>& change, Job& job) = 0;
  virtual void encode_one(const Job& job) = 0;

  void run(Job& job) override {
    retune(tuning_.take_change(), job);
    const auto& b = job.buffer;
    if (b.format() != platform::PixelFormat::NV12 || b.width() != width_ || b.height() != height_) {
      emit(job.source_ref, kInvalidParameter, 0, nullptr);
      return;
    }
    sources_.push_back(job.source_ref);
    encode_one(job);
  }

  void set_parameter_sets(std::vector<Bytes> sets) {
    auto fd = std::make_shared<FormatDescription>();
    fd->codec = codec_;
    fd->parameter_sets = std::move(sets);
    fd->nal_length_size = 4;
    format_ = std::move(fd);
  }

  // The source reference of the oldest frame not yet output.
  int64_t next_source() {
    if (sources_.empty()) return 0;
    const int64_t source = sources_.front();
    sources_.pop_front();
    return source;
  }

  // Hands one encoded frame to the callback, in the order the frames went in.
  void deliver(Bytes data, bool key) {
    const int64_t source = next_source();
    SampleBuffer sample;
    sample.attachments = std::vector<Dictionary>{Dictionary{{key::kNotSync, Value(!key)}}};
    sample.format = format_;
    sample.data = std::move(data);
    emit(source, kOk, 0, &sample);
  }

  void fail_frame() { emit(next_source(), kEncoderFailed, 0, nullptr); }

  static void append_prefixed(Bytes& out, const uint8_t* payload, size_t size) {
    out.insert(out.end(), payload, payload + size);  // already 4-byte length prefixed
  }

  uint32_t width_, height_, codec_;
  bool prepared_ = false;
  TuningSlot tuning_;
  platform::PixelBufferPool pool_;
  std::shared_ptr<const FormatDescription> format_;
  std::deque<int64_t> sources_;  // source references of frames not yet output
};

class X264Session final : public LinuxSession {
 public:
  using LinuxSession::LinuxSession;
  ~X264Session() override {
    invalidate();
    if (enc_) x264_encoder_close(enc_);
  }

 private:
  int64_t max_key_interval() const override { return X264_KEYINT_MAX_INFINITE; }

  Status open(const Tuning& t) override {
    x264_param_t p;
    if (!x264_params(p, t, width_, height_)) return kInvalidParameter;
    enc_ = x264_encoder_open(&p);
    if (!enc_) return kEncoderFailed;
    return read_headers() ? kOk : kEncoderFailed;
  }

  bool read_headers() {
    x264_nal_t* nals = nullptr;
    int n = 0;
    if (x264_encoder_headers(enc_, &nals, &n) < 0) return false;
    std::vector<Bytes> sets;
    for (int i = 0; i < n; ++i)
      if ((nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) && nals[i].i_payload > 4)
        sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    set_parameter_sets(std::move(sets));
    return true;
  }

  void retune(const std::optional<Tuning>& change, Job&) override {
    if (!change) return;
    const Tuning& t = *change;
    x264_param_t p;
    x264_encoder_parameters(enc_, &p);
    x264_rate(p, t);
    x264_encoder_reconfig(enc_, &p);
    read_headers();
  }

  void encode_one(const Job& job) override {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int i = 0; i < 2; ++i) {
      in.img.plane[i] = job.buffer.data(size_t(i));
      in.img.i_stride[i] = int(job.buffer.stride(size_t(i)));
    }
    in.i_pts = job.pts;
    in.i_type = job.force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.prop.mb_info = constant_blocks(job.buffer);
    in.prop.mb_info_free = in.prop.mb_info ? std::free : nullptr;
    x264_nal_t* nals = nullptr;
    int n = 0;
    int size = x264_encoder_encode(enc_, &nals, &n, &in, &out);
    const auto& damage = job.buffer.damage();
    last_serial_ = size >= 0 && damage ? damage->serial : 0;
    if (size < 0) return fail_frame();
    if (size == 0) return;  // held back; comes with a later frame
    Bytes data;
    data.reserve(size_t(size));
    for (int i = 0; i < n; ++i) {
      int type = nals[i].i_type;
      if (type == NAL_SPS || type == NAL_PPS || type == NAL_SEI || type == NAL_AUD || nals[i].i_payload <= 4) continue;
      append_prefixed(data, nals[i].p_payload, size_t(nals[i].i_payload));
    }
    deliver(std::move(data), out.b_keyframe != 0);
  }

  // The macroblocks that are the same as in the frame x264 took last, marked constant so
  // that it skips them without a search: a still screen then costs next to nothing. Null
  // (nothing known) unless the frame's damage is counted from that very frame.
  uint8_t* constant_blocks(const platform::PixelBuffer& b) const {
    const auto& d = b.damage();
    if (!d || last_serial_ == 0 || (d->serial != last_serial_ && d->since != last_serial_)) return nullptr;
    const uint32_t mbw = (width_ + 15) / 16, mbh = (height_ + 15) / 16;
    auto* info = static_cast<uint8_t*>(std::malloc(size_t{mbw} * mbh));
    if (!info) return nullptr;
    std::memset(info, X264_MBINFO_CONSTANT, size_t{mbw} * mbh);
    if (d->serial == last_serial_) return info;  // the same picture again
    for (const platform::PixelRect& r : d->rects) {
      if (r.w == 0 || r.h == 0 || r.x >= width_ || r.y >= height_) continue;
      const auto x1 = uint32_t(std::min<uint64_t>(width_, uint64_t{r.x} + r.w) - 1) / 16;
      const auto y1 = uint32_t(std::min<uint64_t>(height_, uint64_t{r.y} + r.h) - 1) / 16;
      for (uint32_t y = r.y / 16; y <= y1; ++y)
        std::memset(info + size_t{y} * mbw + r.x / 16, 0, x1 - r.x / 16 + 1);
    }
    return info;
  }

  x264_t* enc_ = nullptr;
  uint64_t last_serial_ = 0;  // contents of the last frame x264 took, 0: unknown
};

class X265Session final : public LinuxSession {
 public:
  X265Session(uint32_t w, uint32_t h, uint32_t codec, OutputCallback cb, void* refcon)
      : LinuxSession(w, h, codec, cb, refcon),
        u_(size_t((w + 1) / 2) * ((h + 1) / 2)),
        v_(u_.size()) {}
  ~X265Session() override {
    invalidate();
    close();
  }

 private:
  int64_t max_key_interval() const override { return INT_MAX; }

  void close() {
    if (enc_) x265_encoder_close(enc_);
    if (param_) x265_param_free(param_);
    enc_ = nullptr;
    param_ = nullptr;
  }

  Status open(const Tuning& t) override {
    close();
    param_ = x265_param_alloc();
    if (!param_) return kAllocationFailed;
    x265_param* p = param_;
    const bool low_delay = t.real_time || (t.max_delay && *t.max_delay == 0);
    if (x265_param_default_preset(p, t.speed ? "ultrafast" : "superfast", low_delay ? "zerolatency" : nullptr) < 0)
      return kInvalidParameter;
    p->logLevel = X265_LOG_NONE;
    p->sourceWidth = int(width_);
    p->sourceHeight = int(height_);
    p->internalCsp = X265_CSP_I420;
    p->fpsNum = uint32_t(std::clamp<int64_t>(t.fps, 1, 1000));
    p->fpsDenom = 1;
    if (t.max_key_interval > 0) p->keyframeMax = int(std::min<int64_t>(t.max_key_interval, INT_MAX));
    p->scenecutThreshold = 0;  // key frames come on request only
    if (!t.allow_reordering || (t.max_delay && *t.max_delay == 0)) p->bframes = 0;
    p->bRepeatHeaders = 0;
    p->bAnnexB = 0;
    p->bEmitInfoSEI = 0;
    p->bEnableAccessUnitDelimiters = 0;
    if (t.speed) p->bEnableSAO = 0;  // the fastest preset still filters; about a tenth of the time
    if (t.bitrate > 0) {
      p->rc.rateControlMode = X265_RC_ABR;
      p->rc.bitrate = t.bitrate_kbps();
    }
    p->rc.vbvMaxBitrate = t.vbv_max_kbps();
    p->rc.vbvBufferSize = t.vbv_buffer_kbit() * kX265BufferWindows;
    if (t.profile == key::kHevcMainAutoLevel && x265_param_apply_profile(p, "main") < 0) return kInvalidParameter;
    enc_ = x265_encoder_open(p);
    if (!enc_) return kEncoderFailed;
    reopen_.opened(t.bitrate);
    x265_nal* nals = nullptr;
    uint32_t n = 0;
    if (x265_encoder_headers(enc_, &nals, &n) < 0) return kEncoderFailed;
    std::vector<Bytes> sets;
    for (uint32_t i = 0; i < n; ++i)
      if (nals[i].type >= 32 && nals[i].type <= 34 && nals[i].sizeBytes > 4)
        sets.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
    set_parameter_sets(std::move(sets));
    return kOk;
  }

  // x265 takes a new rate through its reconfiguration and then keeps the old one, so a
  // rate change reopens the encoder, starting again with a key frame; changes are held
  // until they matter (ReopenPolicy).
  void retune(const std::optional<Tuning>& change, Job& job) override {
    if (change) wanted_ = change;
    reopen_.frame(job.pts);
    if (!wanted_ || !reopen_.due(wanted_->bitrate)) return;
    if (open(*wanted_) != kOk) close();
    wanted_.reset();
    job.force_key = true;
  }

  void encode_one(const Job& job) override {
    if (!enc_) return fail_frame();
    const auto& b = job.buffer;
    const uint32_t cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    for (uint32_t y = 0; y < ch; ++y) {
      const uint8_t* row = b.data(1) + y * b.stride(1);
      uint8_t* u = u_.data() + size_t(y) * cw;
      uint8_t* v = v_.data() + size_t(y) * cw;
      for (uint32_t x = 0; x < cw; ++x) {
        u[x] = row[2 * x];
        v[x] = row[2 * x + 1];
      }
    }
    x265_picture in, out;
    x265_picture_init(param_, &in);
    x265_picture_init(param_, &out);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = b.data(0);
    in.stride[0] = int(b.stride(0));
    in.planes[1] = u_.data();
    in.planes[2] = v_.data();
    in.stride[1] = in.stride[2] = int(cw);
    in.pts = job.pts;
    in.sliceType = job.force_key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    uint32_t n = 0;
    int r = x265_encoder_encode(enc_, &nals, &n, &in, &out);
    if (r < 0) return fail_frame();
    if (n == 0) return;
    Bytes data;
    bool key = false;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t type = nals[i].type;
      if ((type >= 32 && type <= 35) || type == 39 || type == 40 || nals[i].sizeBytes <= 4) continue;
      if (type >= 16 && type <= 23) key = true;
      append_prefixed(data, nals[i].payload, nals[i].sizeBytes);
    }
    deliver(std::move(data), key);
  }

  std::vector<uint8_t> u_, v_;
  std::optional<Tuning> wanted_;  // a rate change not applied yet
  ReopenPolicy reopen_;
  x265_param* param_ = nullptr;
  x265_encoder* enc_ = nullptr;
};

const bool* flag(const Dictionary& d, const char* k) {
  auto it = d.find(k);
  return it == d.end() ? nullptr : std::get_if<bool>(&it->second.v);
}

class LinuxSystem final : public System {
 public:
  Status copy_encoder_list(std::vector<Dictionary>* out) override {
    out->clear();
    for (const Listed& l : kListed)
      out->push_back(Dictionary{{key::kCodecType, Value(int64_t{l.codec})},
                                {key::kIsHardwareAccelerated, Value(l.hardware)},
                                {key::kEncoderName, Value(l.name)},
                                {key::kMaxWidth, Value(kMaxWidth)},
                                {key::kMaxHeight, Value(kMaxHeight)}});
    return kOk;
  }

  Status create_session(uint32_t width, uint32_t height, uint32_t codec_type, const Dictionary& encoder_options,
                        const Dictionary& source, OutputCallback callback, void* refcon,
                        std::unique_ptr<Session>* out) override {
    if (width == 0 || height == 0 || !callback || !out) return kInvalidParameter;
    auto it = source.find(key::kPixelFormatType);
    if (it != source.end() && it->second != Value(int64_t(platform::PixelFormat::NV12))) return kInvalidParameter;
    const Listed* l = nullptr;
    for (const Listed& e : kListed)
      if (e.codec == codec_type) l = &e;
    if (!l) return kEncoderNotFound;
    const bool* require = flag(encoder_options, key::kRequireHardware);
    const bool* enable = flag(encoder_options, key::kEnableHardware);
    if (require && *require && !l->hardware) return kEncoderNotFound;
    if (enable && !*enable && l->hardware) return kEncoderNotFound;
    if (width > kMaxWidth || height > kMaxHeight) return kEncoderNotFound;
    if (codec_type == kAvc1)
      *out = std::make_unique<X264Session>(width, height, codec_type, callback, refcon);
    else
      *out = std::make_unique<X265Session>(width, height, codec_type, callback, refcon);
    return kOk;
  }
};

}  // namespace

std::shared_ptr<System> make_linux_system() { return std::make_shared<LinuxSystem>(); }

}  // namespace encode::compression
