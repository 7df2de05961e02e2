#include "encode/videotoolbox/output.h"

#include "common/log.h"
#include "encode/h264_sps.h"
#include "platform/media_clock.h"

namespace encode::videotoolbox {

namespace cmp = encode::compression;

namespace {

constexpr std::string_view kLog = "vellmar_kavro::media";

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

Output build(int64_t source_ref, int64_t output_ts, cmp::Status status, uint32_t flags,
             const cmp::SampleBuffer* sample) {
  if (status != cmp::kOk) return VtError::api("the output callback", status);
  if ((flags & cmp::kFrameDropped) || !sample) return Dropped{};
  Raw raw;
  raw.key = true;
  if (sample->attachments && !sample->attachments->empty()) {
    const auto& first = sample->attachments->front();
    auto it = first.find(cmp::key::kNotSync);
    if (it != first.end()) {
      const bool* b = std::get_if<bool>(&it->second.v);
      raw.key = !(b && *b);
    }
  }
  if (!sample->format) return VtError::malformed("no format description");
  const cmp::FormatDescription& fd = *sample->format;
  const uint8_t* bytes = nullptr;
  size_t size = 0, count = 0;
  int prefix = 0;
  if (cmp::Status s = cmp::parameter_set_at(fd, 0, &bytes, &size, &count, &prefix); s != cmp::kOk)
    return VtError::api("CMVideoFormatDescriptionGetParameterSetAtIndex", s);
  if (prefix < 0) return VtError::malformed("negative nal length size");
  raw.nal_length_size = prefix;
  if (raw.key) {
    for (size_t i = 0; i < count; ++i) {
      if (cmp::Status s = cmp::parameter_set_at(fd, i, &bytes, &size, nullptr, nullptr); s != cmp::kOk)
        return VtError::api("CMVideoFormatDescriptionGetParameterSetAtIndex", s);
      if (!bytes || size == 0) return VtError::malformed("a parameter set with no bytes");
      raw.parameter_sets.emplace_back(bytes, bytes + size);
    }
  }
  if (!sample->data) return VtError::malformed("no data buffer");
  if (sample->copy_status != cmp::kOk) return VtError::api("CMBlockBufferCopyDataBytes", sample->copy_status);
  raw.data = *sample->data;
  raw.capture_ts = source_ref;
  raw.output_ts = output_ts;
  return raw;
}

void put_unit(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

void on_output(void* refcon, int64_t source_ref, cmp::Status status, uint32_t info_flags,
               const cmp::SampleBuffer* sample) {
  const int64_t now = platform::macos::clock::now_ticks();
  if (!refcon) return;
  auto* shared = static_cast<Shared*>(refcon);
  shared->deliver(build(source_ref, now, status, info_flags, sample));
}

void Shared::deliver(Output out) {
  std::unique_lock sink_lock(sink_mu_);
  if (sink_) {
    if (std::holds_alternative<Dropped>(out)) {
      common::log::debug(kLog, "kavro: videotoolbox dropped a frame");
      key_wanted.store(true);
    } else if (auto* e = std::get_if<VtError>(&out)) {
      fail(*e);
    } else {
      auto frame = assemble(std::get<Raw>(out));
      if (!frame) {
        fail(frame.error());
      } else if (!sink_(std::move(*frame))) {
        key_wanted.store(true);
      }
    }
    return;
  }
  sink_lock.unlock();
  std::lock_guard lock(outputs_mu_);
  outputs_.push_back(std::move(out));
}

common::Result<EncodedFrame, VtError> Shared::assemble(const Raw& raw) {
  std::lock_guard lock(assembly_mu_);
  const int n = raw.nal_length_size;
  if (n != 1 && n != 2 && n != 4) return common::err(VtError::malformed("nal length size is not 1, 2 or 4"));
  std::vector<std::span<const uint8_t>> units;
  std::span<const uint8_t> rest(raw.data);
  while (!rest.empty()) {
    if (rest.size() < size_t(n)) return common::err(VtError::malformed("a truncated nal length"));
    uint64_t len = 0;
    for (int i = 0; i < n; ++i) len = len << 8 | rest[size_t(i)];
    rest = rest.subspan(size_t(n));
    if (len > rest.size()) return common::err(VtError::malformed("a nal longer than its access unit"));
    // A zero length carries no unit: writing a bare start code would put an empty NAL
    // unit into the stream, which decoders reject.
    if (len > 0) units.push_back(rest.first(size_t(len)));
    rest = rest.subspan(size_t(len));
  }
  std::vector<uint8_t> out;
  out.reserve(raw.data.size() + 256);
  auto write = [&](std::span<const uint8_t> unit) {
    if (codec_ == Codec::H264 && !unit.empty() && (unit[0] & 0x1f) == 7)
      write_sps(out, unit);
    else
      put_unit(out, unit);
  };
  for (const auto& ps : raw.parameter_sets) write(ps);
  for (const auto& u : units) write(u);
  EncodedFrame frame;
  frame.data = std::move(out);
  frame.seq = seq_++;
  frame.capture_ts = raw.capture_ts;
  frame.output_ts = raw.output_ts;
  frame.width = width_;
  frame.height = height_;
  frame.key = raw.key;
  frame.codec = codec_;
  return frame;
}

void Shared::write_sps(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  if (sps_mode_ == SpsMode::Undecided) {
    auto parsed = h264_sps::parse_rbsp(h264_sps::unescape(unit.subspan(1)));
    if (!parsed) {
      common::log::warn(kLog, "kavro: videotoolbox's sps did not parse; sent as it is");
      sps_mode_ = SpsMode::PassThrough;
    } else if (parsed->restriction && parsed->restriction->max_num_reorder_frames == 0) {
      common::log::info(kLog, "kavro: videotoolbox's sps declares no reordering");
      sps_mode_ = SpsMode::PassThrough;
    } else {
      common::log::info(kLog, "kavro: videotoolbox's sps lacks the bitstream restriction; rewriting every sps");
      sps_mode_ = SpsMode::Rewrite;
    }
  }
  if (sps_mode_ == SpsMode::Rewrite) {
    if (auto rewritten = h264_sps::with_restriction(unit)) return put_unit(out, *rewritten);
    common::log::warn(kLog, "kavro: an sps could not be rewritten; sent as it is");
  }
  put_unit(out, unit);
}

SpsMode Shared::sps_mode() {
  std::lock_guard lock(assembly_mu_);
  return sps_mode_;
}

common::Result<std::vector<Output>, VtError> Shared::take() {
  std::lock_guard lock(outputs_mu_);
  std::vector<Output> out;
  out.swap(outputs_);
  return out;
}

void Shared::fail(VtError e) {
  std::lock_guard lock(failure_mu_);
  if (!failure_) failure_ = std::move(e);
}

std::optional<VtError> Shared::take_failure() {
  std::lock_guard lock(failure_mu_);
  std::optional<VtError> out;
  out.swap(failure_);
  return out;
}

void Shared::set_sink(Sink sink) {
  std::lock_guard lock(sink_mu_);
  Sink old = std::move(sink_);
  sink_ = std::move(sink);
}

bool Shared::has_sink() {
  std::lock_guard lock(sink_mu_);
  return static_cast<bool>(sink_);
}

}  // namespace encode::videotoolbox
