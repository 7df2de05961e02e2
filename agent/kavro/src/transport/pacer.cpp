#include "transport/pacer.h"

#include <algorithm>

namespace transport::pacer {
namespace {

constexpr double kMinBurst = 1500.0;
constexpr double kRefillFactor = 1.5;
// Resends may take a quarter of the rate, in bursts of up to 200 ms of that share.
constexpr double kResendShare = 0.25;
constexpr double kResendBurstSeconds = 0.2;

// Frames kept to place a reception report's highest packet: seconds of video at any frame rate,
// and far fewer packets than the sequence numbers wrap at.
constexpr std::size_t kFramesKept = 256;

double seconds(Duration d) { return double(d.count()) / 1e9; }

}  // namespace

Duration interval_at(std::uint32_t fps) {
  const std::int64_t f = fps < 2 ? 1 : fps;
  return Duration((1'000'000'000 + f / 2) / f);
}

SendPacer::SendPacer(std::uint64_t rate_bps, std::uint32_t fps, Instant now)
    : rate_(rate_bps), frame_interval_(interval_at(fps)), last_refill_(now), window_start_(now) {
  tokens_ = burst();
  resend_tokens_ = resend_burst();
}

double SendPacer::burst() const {
  const double speed = double(rate_) / 8.0 * kRefillFactor;
  return std::max(speed * seconds(frame_interval_) * 2.0, kMinBurst);
}

double SendPacer::resend_burst() const {
  return std::max(double(rate_) / 8.0 * kResendShare * kResendBurstSeconds, kMinBurst);
}

void SendPacer::refill(Instant now) {
  if (now <= last_refill_) return;
  const Duration elapsed = now - last_refill_;
  last_refill_ = now;
  const double speed = double(rate_) / 8.0 * kRefillFactor;
  tokens_ = std::min(tokens_ + seconds(elapsed) * speed, burst());
  resend_tokens_ = std::min(resend_tokens_ + seconds(elapsed) * double(rate_) / 8.0 * kResendShare, resend_burst());
}

bool SendPacer::admit(Instant now, std::uint64_t size, bool force) {
  refill(now);
  const double need = double(size);
  if (tokens_ >= need) {
    tokens_ -= need;
  } else if (!force) {
    ++counters_.frames_refused;
    counters_.bytes_refused += size;
    return false;
  } else {
    tokens_ = std::max(tokens_ - need, 0.0);
    ++counters_.frames_forced;
  }
  ++counters_.frames_admitted;
  counters_.bytes_admitted += size;
  return true;
}

bool SendPacer::admit_resend(Instant now, std::uint64_t size) {
  refill(now);
  const double need = double(size);
  if (resend_tokens_ < need) {
    ++counters_.resends_refused;
    return false;
  }
  resend_tokens_ -= need;
  tokens_ = std::max(tokens_ - need, 0.0);
  ++counters_.resends_admitted;
  counters_.bytes_resent += size;
  return true;
}

void SendPacer::set_ceiling(Instant now, std::uint64_t rate_bps) {
  refill(now);
  rate_ = rate_bps;
  tokens_ = std::min(tokens_, burst());
  resend_tokens_ = std::min(resend_tokens_, resend_burst());
}

Duration SendPacer::set_frame_rate(Instant now, std::uint32_t fps) {
  refill(now);
  frame_interval_ = interval_at(fps);
  tokens_ = std::min(tokens_, burst());
  return frame_interval_;
}

void SendPacer::on_reception(std::uint32_t highest, std::int32_t lost) {
  ++counters_.reception_reports;
  counters_.highest_received = highest;
  counters_.packets_lost = lost;
  // The report's extended number counts wraps from the viewer's first packet: its low 16 bits
  // are the packet's own. The oldest frame kept has no known first packet and places none.
  counters_.highest_sent.reset();
  const auto seq = std::uint16_t(highest);
  for (std::size_t i = frames_.size(); i-- > 1;) {
    const std::uint16_t begin = frames_[i - 1].end;
    if (std::uint16_t(seq - begin) < std::uint16_t(frames_[i].end - begin)) {
      counters_.highest_sent = frames_[i].mark;
      return;
    }
  }
}

void SendPacer::on_video_sent(Instant now, std::uint16_t next_sequence) {
  if (!frames_.empty() && frames_.back().end == next_sequence) return;  // no packet went
  frames_.push_back(Frame{next_sequence, SentMark{now, counters_.bytes_admitted}});
  if (frames_.size() > kFramesKept) frames_.pop_front();
}

void SendPacer::on_wire(Instant now, std::uint64_t bytes) {
  counters_.bytes_on_wire += bytes;
  window_bytes_ += bytes;
  if (now < window_start_ + std::chrono::seconds(1)) return;
  const double elapsed = seconds(now - window_start_);
  // Clamped in floating point: an out-of-range conversion is undefined.
  measured_rate_ = std::uint64_t(std::min(double(window_bytes_) * 8.0 / elapsed, 1.8e19));
  window_start_ = now;
  window_bytes_ = 0;
}

}  // namespace transport::pacer
