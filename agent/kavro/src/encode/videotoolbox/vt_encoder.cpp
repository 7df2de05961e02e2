#include "encode/videotoolbox/vt_encoder.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "platform/media_clock.h"
#include "platform/pixel_buffer.h"

namespace encode::videotoolbox {

namespace {

constexpr std::string_view kLog = "vellmar_kavro::media";
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kDefaultMaxKeyInterval = std::numeric_limits<int32_t>::max();

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

cmp::Dictionary source_attributes(uint32_t width, uint32_t height) {
  return {{cmp::key::kPixelFormatType, cmp::Value(int64_t(platform::PixelFormat::NV12))},
          {cmp::key::kWidth, cmp::Value(int64_t{width})},
          {cmp::key::kHeight, cmp::Value(int64_t{height})}};
}

// The session's supported maximum key-frame interval when it fits 32 bits.
int64_t max_key_interval(cmp::Session& session) {
  std::map<std::string, cmp::Dictionary> supported;
  if (session.copy_supported_properties(&supported) != cmp::kOk) return kDefaultMaxKeyInterval;
  auto it = supported.find(cmp::key::kMaxKeyFrameInterval);
  if (it == supported.end()) return kDefaultMaxKeyInterval;
  auto max = number(it->second, cmp::key::kSupportedMaximum);
  if (!max || *max < std::numeric_limits<int32_t>::min() || *max > std::numeric_limits<int32_t>::max())
    return kDefaultMaxKeyInterval;
  return *max;
}

// Tunes, rates and prepares a created session.
common::Status<VtError> tune(cmp::Session& session, const EncoderParams& p, SessionInfo& info) {
  struct Property {
    const char* name;
    cmp::Value value;
  };
  const Property table[] = {
      {cmp::key::kRealTime, cmp::Value(true)},
      {cmp::key::kAllowFrameReordering, cmp::Value(false)},
      {cmp::key::kMaxKeyFrameInterval, cmp::Value(max_key_interval(session))},
      {cmp::key::kExpectedFrameRate, cmp::Value(int64_t{p.fps})},
      {cmp::key::kMaxFrameDelayCount, cmp::Value(0)},
      {cmp::key::kPrioritizeSpeed, cmp::Value(true)},
      {cmp::key::kProfileLevel,
       cmp::Value(p.codec == Codec::H264 ? cmp::key::kH264MainAutoLevel : cmp::key::kHevcMainAutoLevel)},
  };
  for (const Property& prop : table)
    if (cmp::Status s = session.set_property(prop.name, prop.value); s != cmp::kOk) info.refused.emplace_back(prop.name, s);
  auto limits = set_rate(session, p.bitrate, p.fps, true);
  if (!limits) return common::err(limits.error());
  if (*limits != 0) info.refused.emplace_back(cmp::key::kDataRateLimits, *limits);
  if (cmp::Status s = session.prepare_to_encode_frames(); s != cmp::kOk)
    return common::err(VtError::api("VTCompressionSessionPrepareToEncodeFrames", s));
  return common::ok;
}

// Encodes one frame from the session's own pool and waits for it; its presentation time.
common::Result<int64_t, VtError> warm_up(cmp::Session& session, Shared& shared) {
  platform::PixelBufferPool* pool = session.pixel_buffer_pool();
  if (!pool) return common::err(VtError::malformed("the session has no pixel buffer pool"));
  platform::PixelBuffer buffer = pool->get();
  if (!buffer) return common::err(VtError::api("CVPixelBufferPoolCreatePixelBuffer", cmp::kAllocationFailed));
  // Pooled buffers hold whatever was there before; the encoder is tuned on black instead.
  platform::fill_black(buffer);
  const int64_t pts = saturating_sub(platform::macos::clock::now_ticks(), kNsPerSecond);
  if (cmp::Status s = session.encode_frame(buffer, pts, nullptr, 0); s != cmp::kOk)
    return common::err(VtError::api("VTCompressionSessionEncodeFrame", s));
  if (cmp::Status s = session.complete_frames(pts); s != cmp::kOk)
    return common::err(VtError::api("VTCompressionSessionCompleteFrames", s));
  auto outputs = shared.take();
  if (!outputs) return common::err(outputs.error());
  if (outputs->empty() || std::holds_alternative<Dropped>(outputs->back()))
    return common::err(VtError::malformed("the warm-up frame came back empty"));
  if (auto* e = std::get_if<VtError>(&outputs->back())) return common::err(*e);
  return pts;
}

// One attempt at opening: a session created with the attempt's encoder options, tuned,
// rated and prepared; a session that fails after its creation is discarded.
common::Result<std::unique_ptr<cmp::Session>, VtError> prepare(cmp::System& system, Shared& shared,
                                                               const EncoderParams& params, bool hardware,
                                                               bool low_latency, SessionInfo& info) {
  cmp::Dictionary encoder_options;
  if (hardware)
    encoder_options[cmp::key::kRequireHardware] = cmp::Value(true);
  else
    encoder_options[cmp::key::kEnableHardware] = cmp::Value(false);
  if (low_latency) encoder_options[cmp::key::kEnableLowLatencyRateControl] = cmp::Value(true);
  std::unique_ptr<cmp::Session> session;
  cmp::Status s = system.create_session(params.width, params.height, codec_type(params.codec), encoder_options,
                                        source_attributes(params.width, params.height), &on_output, &shared, &session);
  if (s != cmp::kOk || !session) return common::err(VtError::api("VTCompressionSessionCreate", s));
  info.hardware = hardware;
  info.low_latency = low_latency;
  if (auto tuned = tune(*session, params, info); !tuned) {
    session->invalidate();
    return common::err(tuned.error());
  }
  return session;
}

}  // namespace

uint32_t codec_type(Codec c) { return c == Codec::H264 ? cmp::kAvc1 : cmp::kHvc1; }

std::string SessionInfo::describe() const {
  return common::format("the {} encoder, low-latency rate control {}", hardware ? "hardware" : "software",
                        low_latency ? "on" : "off");
}

std::optional<int64_t> number(const cmp::Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto i = std::get_if<int64_t>(&it->second.v)) return *i;
  if (auto f = std::get_if<double>(&it->second.v)) {
    // Only values that convert: finite and inside the 64-bit range (checked as doubles).
    if (!std::isfinite(*f) || *f < -9223372036854775808.0 || *f >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(*f);
  }
  return std::nullopt;
}

bool boolean(const cmp::Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return false;
  const bool* b = std::get_if<bool>(&it->second.v);
  return b && *b;
}

std::vector<Listed> read_encoder_list(cmp::System& system) {
  std::vector<cmp::Dictionary> raw;
  if (system.copy_encoder_list(&raw) != cmp::kOk) return {};
  std::vector<Listed> out;
  for (const auto& d : raw) {
    auto type = number(d, cmp::key::kCodecType);
    if (!type || *type < 0 || *type > int64_t{std::numeric_limits<uint32_t>::max()}) continue;
    Listed l;
    l.codec_type = uint32_t(*type);
    l.hardware = boolean(d, cmp::key::kIsHardwareAccelerated);
    auto limit = number(d, cmp::key::kInstanceLimit);
    if (limit && *limit >= 1 && *limit <= int64_t{std::numeric_limits<uint32_t>::max()}) l.instance_limit = uint32_t(*limit);
    out.push_back(l);
  }
  return out;
}

const std::vector<Listed>& encoder_list() {
  static std::once_flag once;
  static std::vector<Listed> list;
  std::call_once(once, [] { list = read_encoder_list(cmp::system()); });
  return list;
}

common::Result<int32_t, VtError> set_rate(cmp::Session& session, uint32_t bits_per_second, uint32_t fps, bool limits) {
  if (cmp::Status s = session.set_property(cmp::key::kAverageBitRate, cmp::Value(int64_t{bits_per_second}));
      s != cmp::kOk)
    return common::err(VtError::api("VTSessionSetProperty(AverageBitRate)", s));
  if (!limits) return 0;
  const int64_t f = std::max<uint32_t>(fps, 1);
  const int64_t bytes = int64_t{bits_per_second} / 8 / f;
  const double seconds = 1.0 / double(f);
  return session.set_property(cmp::key::kDataRateLimits,
                              cmp::Value(std::vector<cmp::Value>{cmp::Value(bytes), cmp::Value(seconds)}));
}

common::Result<VtEncoder::Opened, VtError> VtEncoder::open_on(cmp::System& system, const EncoderParams& params,
                                                             bool hardware) {
  auto shared = std::make_unique<Shared>(params.width, params.height, params.codec);
  std::optional<VtError> last;
  for (bool low_latency : {false, true}) {
    SessionInfo info;
    auto session = prepare(system, *shared, params, hardware, low_latency, info);
    if (!session) {
      last = session.error();
      continue;
    }
    auto warm = warm_up(**session, *shared);
    if (!warm) {
      (*session)->invalidate();
      last = warm.error();
      continue;
    }
    std::unique_ptr<VtEncoder> enc(new VtEncoder());
    enc->last_pts_ = *warm;
    enc->session_ = std::move(*session);
    enc->shared_ = std::move(shared);
    enc->force_key_ = {{cmp::key::kForceKeyFrame, cmp::Value(true)}};
    enc->params_ = params;
    enc->rate_limits_ = true;
    for (const auto& r : info.refused)
      if (r.first == cmp::key::kDataRateLimits) enc->rate_limits_ = false;
    return Opened{std::move(enc), std::move(info)};
  }
  return common::err(*last);
}

bool VtEncoder::opens(cmp::System& system, const EncoderParams& params, bool hardware) {
  Shared shared(params.width, params.height, params.codec);
  for (bool low_latency : {false, true}) {
    SessionInfo info;
    if (auto session = prepare(system, shared, params, hardware, low_latency, info)) {
      (*session)->invalidate();
      return true;
    }
  }
  return false;
}

VtEncoder::~VtEncoder() {
  // The session goes first: after invalidate no callback can reach `shared_`.
  if (session_) session_->invalidate();
  session_.reset();
  shared_.reset();
}

common::Result<std::optional<EncodedFrame>, VtError> VtEncoder::encode_frame(const capture::Frame& frame,
                                                                             bool force_key) {
  if (frame.width != params_.width || frame.height != params_.height)
    return common::err(VtError::size_changed(frame.width, frame.height, params_.width, params_.height));
  if (auto failure = shared_->take_failure()) return common::err(*failure);
  if (!frame.buffer) return common::err(VtError::no_pixel_buffer());

  int64_t pts = frame.ts;
  if (last_pts_ && pts <= *last_pts_) pts = *last_pts_ == std::numeric_limits<int64_t>::max() ? pts : *last_pts_ + 1;
  last_pts_ = pts;

  bool key = force_key;
  if (!key) key = shared_->key_wanted.exchange(false);
  if (cmp::Status s = session_->encode_frame(frame.buffer, pts, key ? &force_key_ : nullptr, frame.ts);
      s != cmp::kOk) {
    if (key) shared_->key_wanted.store(true);
    return common::err(VtError::api("VTCompressionSessionEncodeFrame", s));
  }
  if (shared_->has_sink()) return std::optional<EncodedFrame>{};

  if (cmp::Status s = session_->complete_frames(pts); s != cmp::kOk)
    return common::err(VtError::api("VTCompressionSessionCompleteFrames", s));
  auto outputs = shared_->take();
  if (!outputs) return common::err(outputs.error());
  const Raw* last = nullptr;
  for (const Output& out : *outputs) {
    if (auto* e = std::get_if<VtError>(&out)) return common::err(*e);
    if (std::holds_alternative<Dropped>(out))
      common::log::debug(kLog, "kavro: videotoolbox dropped a frame");
    else
      last = &std::get<Raw>(out);
  }
  if (!last) return std::optional<EncodedFrame>{};
  auto assembled = shared_->assemble(*last);
  if (!assembled) return common::err(assembled.error());
  return std::optional<EncodedFrame>(std::move(*assembled));
}

common::Result<std::optional<EncodedFrame>, Error> VtEncoder::encode(const capture::Frame& frame, bool force_key) {
  auto r = encode_frame(frame, force_key);
  if (!r) return common::err(r.error().to_error());
  return std::move(*r);
}

void VtEncoder::set_sink(Sink sink) { shared_->set_sink(std::move(sink)); }

common::Status<VtError> VtEncoder::change_bitrate(uint32_t bits_per_second) {
  auto limits = set_rate(*session_, bits_per_second, params_.fps, rate_limits_);
  if (!limits) return common::err(limits.error());
  if (*limits != 0) return common::err(VtError::api("VTSessionSetProperty(DataRateLimits)", *limits));
  params_.bitrate = bits_per_second;
  return common::ok;
}

common::Status<Error> VtEncoder::set_bitrate(uint32_t bits_per_second) {
  auto r = change_bitrate(bits_per_second);
  if (!r) return common::err(r.error().to_error());
  return common::ok;
}

common::Result<std::unique_ptr<Encoder>, VtError> create_with(cmp::System& system, const std::vector<Listed>& list,
                                                              const EncoderParams& params) {
  const uint32_t type = codec_type(params.codec);
  bool hardware = false;
  for (const Listed& l : list)
    if (l.codec_type == type && l.hardware) hardware = true;
  if (!hardware && params.codec == Codec::H265) return common::err(VtError::no_encoder(params.codec));
  bool listed = false;
  for (const Listed& l : list)
    if (l.codec_type == type && l.hardware == hardware) listed = true;
  if (!listed) return common::err(VtError::no_encoder(params.codec));
  auto opened = VtEncoder::open_on(system, params, hardware);
  if (!opened) return common::err(opened.error());
  auto& [encoder, info] = *opened;
  common::log::info(kLog, "kavro: videotoolbox {} {}x{} on {}", to_string(params.codec), params.width, params.height,
                    info.describe());
  for (const auto& [name, status] : info.refused)
    common::log::warn(kLog, "kavro: videotoolbox refused {}: status {}", name, status);
  return std::unique_ptr<Encoder>(std::move(encoder));
}

common::Result<std::unique_ptr<Encoder>, VtError> create(const EncoderParams& params) {
  return create_with(cmp::system(), encoder_list(), params);
}

}  // namespace encode::videotoolbox
