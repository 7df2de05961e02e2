#include "encode/compression/fake.h"

#include <chrono>

#include "encode/compression/queued_session.h"
#include "encode/h264_sps.h"

namespace encode::compression::fake {

Bytes h264_sps_without_vui(uint32_t width, uint32_t height) {
  h264_sps::BitWriter w;
  w.u(8, 77);  // Main profile
  w.u(8, 0);
  w.u(8, 40);
  w.ue(0);  // seq_parameter_set_id
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.bit(false);
  w.ue((width + 15) / 16 - 1);
  w.ue((height + 15) / 16 - 1);
  w.bit(true);  // frame_mbs_only_flag
  w.bit(true);  // direct_8x8_inference_flag
  w.bit(false);
  w.bit(false);  // no VUI
  w.bit(true);
  while (w.bits() % 8) w.bit(false);
  Bytes nal{0x67};
  h264_sps::escape_into(nal, w.bytes());
  return nal;
}

Bytes h264_pps() { return {0x68, 0xce, 0x3c, 0x80}; }

namespace {

class FakeSession final : public QueuedSession {
 public:
  FakeSession(FakeSystem& system, size_t index, uint32_t w, uint32_t h, uint32_t codec, OutputCallback cb, void* refcon)
      : QueuedSession(cb, refcon),
        system_(system),
        index_(index),
        codec_(codec),
        pool_(platform::PixelFormat::NV12, w, h) {}
  ~FakeSession() override {
    invalidate();
    system_.record(index_, [](SessionSeen& s) { s.invalidated = true; });
  }

  Status set_property(const std::string& k, const Value& v) override {
    system_.record(index_, [&](SessionSeen& s) { s.properties.emplace_back(k, v); });
    auto refused = system_.script().refused;
    auto it = refused.find(k);
    if (it != refused.end()) return it->second;
    if (const int64_t* fps = std::get_if<int64_t>(&v.v); fps && k == key::kExpectedFrameRate) fps_ = *fps;
    return kOk;
  }

  Status copy_supported_properties(std::map<std::string, Dictionary>* out) override {
    auto max = system_.script().max_key_interval;
    (*out)[key::kMaxKeyFrameInterval] = max ? Dictionary{{key::kSupportedMaximum, *max}} : Dictionary{};
    return kOk;
  }

  Status prepare_to_encode_frames() override {
    Status s = next_status(&Script::prepare_statuses, index_);
    if (s != kOk) return s;
    system_.record(index_, [](SessionSeen& s) { s.prepared = true; });
    start(interval_at(fps_));
    return kOk;
  }

  platform::PixelBufferPool* pixel_buffer_pool() override { return system_.script().no_pool ? nullptr : &pool_; }

  Status encode_frame(const platform::PixelBuffer& buffer, int64_t pts, const Dictionary* props,
                      int64_t source_ref) override {
    const size_t n = sent_++;
    auto statuses = system_.script().encode_statuses;
    auto it = statuses.find(n);
    if (it != statuses.end()) {
      std::lock_guard l(skipped_mu_);
      skipped_.insert(n);
      return it->second;
    }
    return QueuedSession::encode_frame(buffer, pts, props, source_ref);
  }

 private:
  Status next_status(std::vector<Status> Script::*list, size_t i) {
    auto s = system_.script();
    return i < (s.*list).size() ? (s.*list)[i] : kOk;
  }

  void run(Job& job) override {
    produce(job);
    system_.record(index_, [](SessionSeen& s) { ++s.outputs; });
  }

  void produce(Job& job) {
    size_t n;
    {
      std::lock_guard l(skipped_mu_);
      while (skipped_.count(frame_)) ++frame_;  // refused by encode_frame: never queued
      n = frame_++;
    }
    FrameSeen seen{job.pts, job.force_key, job.source_ref, job.buffer.data(0)[0], job.buffer.data(1)[0]};
    system_.record(index_, [&](SessionSeen& s) { s.frames.push_back(seen); });
    const Script script = system_.script();
    if (script.work) script.work(n);
    if (auto it = script.callback_statuses.find(n); it != script.callback_statuses.end())
      return emit(job.source_ref, it->second, 0, nullptr);
    if (script.dropped.count(n)) return emit(job.source_ref, kOk, kFrameDropped, nullptr);
    const bool key = job.force_key || n == 0;
    std::vector<Bytes> units;
    if (script.units) {
      units = script.units(n, key);
    } else if (codec_ == kAvc1) {
      units.push_back({uint8_t(key ? 0x65 : 0x41), 0x9a, uint8_t(n)});
    } else {
      units.push_back({uint8_t(key ? 0x26 : 0x02), 0x01, 0xaf, uint8_t(n)});
    }
    auto fd = std::make_shared<FormatDescription>();
    fd->codec = codec_;
    fd->nal_length_size = script.nal_length_size;
    fd->query_status = script.parameter_set_status;
    fd->parameter_sets = script.parameter_sets;
    if (fd->parameter_sets.empty()) {
      if (codec_ == kAvc1) {
        fd->parameter_sets = {h264_sps_without_vui(pool_.width(), pool_.height()), h264_pps()};
      } else {
        fd->parameter_sets = {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}};
      }
    }
    SampleBuffer sample;
    sample.attachments = std::vector<Dictionary>{Dictionary{{key::kNotSync, Value(!key)}}};
    sample.format = fd;
    Bytes data;
    const int size = script.nal_length_size;
    for (const Bytes& u : units) {
      for (int i = size - 1; i >= 0; --i) data.push_back(uint8_t(i >= 4 ? 0 : (u.size() >> (8 * i)) & 0xff));
      data.insert(data.end(), u.begin(), u.end());
    }
    sample.data = std::move(data);
    if (script.tweak) script.tweak(n, sample);
    emit(job.source_ref, kOk, 0, &sample);
  }

  FakeSystem& system_;
  size_t index_;
  uint32_t codec_;
  platform::PixelBufferPool pool_;
  int64_t fps_ = 30;  // as ExpectedFrameRate last set it
  size_t sent_ = 0;   // frames offered to encode_frame (capture thread)
  size_t frame_ = 0;  // frames taken by the worker
  std::mutex skipped_mu_;
  std::set<size_t> skipped_;
};

}  // namespace

Status FakeSystem::copy_encoder_list(std::vector<Dictionary>* out) {
  std::lock_guard l(mu_);
  *out = script_.encoder_list;
  return script_.list_status;
}

Status FakeSystem::create_session(uint32_t width, uint32_t height, uint32_t codec_type, const Dictionary& encoder_options,
                                  const Dictionary&, OutputCallback callback, void* refcon,
                                  std::unique_ptr<Session>* out) {
  size_t index;
  {
    std::lock_guard l(mu_);
    const size_t call = create_calls_++;
    if (call < script_.create_statuses.size() && script_.create_statuses[call] != kOk)
      return script_.create_statuses[call];
    if (width > script_.max_width || height > script_.max_height) return kEncoderNotFound;
    index = seen_.size();
    SessionSeen s;
    s.width = width;
    s.height = height;
    s.codec = codec_type;
    s.encoder_options = encoder_options;
    seen_.push_back(std::move(s));
  }
  *out = std::make_unique<FakeSession>(*this, index, width, height, codec_type, callback, refcon);
  return kOk;
}

std::vector<SessionSeen> FakeSystem::sessions() const {
  std::lock_guard l(mu_);
  return seen_;
}

size_t FakeSystem::create_calls() const {
  std::lock_guard l(mu_);
  return create_calls_;
}

void FakeSystem::record(size_t session, const std::function<void(SessionSeen&)>& f) {
  std::lock_guard l(mu_);
  if (session < seen_.size()) f(seen_[session]);
  cv_.notify_all();
}

bool FakeSystem::wait_outputs(size_t session, size_t count) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::seconds(60),
                      [&] { return session < seen_.size() && seen_[session].outputs >= count; });
}

}  // namespace encode::compression::fake
