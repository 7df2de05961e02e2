#include "encode/compression/tuning.h"

#include <cmath>

#include "platform/numeric.h"

namespace encode::compression {
namespace {

const bool* as_bool(const Value& v) { return std::get_if<bool>(&v.v); }

std::optional<int64_t> as_int(const Value& v) {
  if (auto i = std::get_if<int64_t>(&v.v)) return *i;
  if (auto d = std::get_if<double>(&v.v)) {
    if (!std::isfinite(*d)) return std::nullopt;
    return platform::clamp_to<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> as_double(const Value& v) {
  if (auto i = std::get_if<int64_t>(&v.v)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v.v)) return std::isfinite(*d) ? std::optional(*d) : std::nullopt;
  return std::nullopt;
}

bool is_rate_key(const std::string& k) { return k == key::kAverageBitRate || k == key::kDataRateLimits; }

}  // namespace

Status Tuning::set(const std::string& k, const Value& value) {
  auto flag = [&](bool& field) {
    const bool* b = as_bool(value);
    if (!b) return kInvalidParameter;
    field = *b;
    return kOk;
  };
  auto number = [&](int64_t lo, auto&& store) {
    auto n = as_int(value);
    if (!n || *n < lo) return kInvalidParameter;
    store(*n);
    return kOk;
  };
  if (k == key::kRealTime) return flag(real_time);
  if (k == key::kAllowFrameReordering) return flag(allow_reordering);
  if (k == key::kPrioritizeSpeed) return flag(speed);
  if (k == key::kMaxKeyFrameInterval) return number(1, [&](int64_t n) { max_key_interval = n; });
  if (k == key::kExpectedFrameRate) return number(1, [&](int64_t n) { fps = n; });
  if (k == key::kMaxFrameDelayCount) return number(0, [&](int64_t n) { max_delay = n; });
  if (k == key::kAverageBitRate) return number(1, [&](int64_t n) { bitrate = n; });
  if (k == key::kProfileLevel) {
    auto s = std::get_if<std::string>(&value.v);
    if (!s) return kInvalidParameter;
    profile = *s;
    return kOk;
  }
  if (k == key::kDataRateLimits) {
    auto a = std::get_if<std::vector<Value>>(&value.v);
    if (!a || a->size() != 2) return kInvalidParameter;
    auto bytes = as_int((*a)[0]);
    auto seconds = as_double((*a)[1]);
    if (!bytes || !seconds || *bytes < 1 || !(*seconds > 0)) return kInvalidParameter;
    limit_bytes = bytes;
    limit_seconds = seconds;
    return kOk;
  }
  return kPropertyNotSupported;
}

int Tuning::bitrate_kbps() const { return platform::clamp_to<int>(std::max<double>(1, std::round(double(bitrate) / 1000))); }

int Tuning::vbv_max_kbps() const {
  if (!limit_bytes || !limit_seconds) return 0;
  return platform::clamp_to<int>(std::max(1.0, std::round(double(*limit_bytes) * 8 / *limit_seconds / 1000)));
}

int Tuning::vbv_buffer_kbit() const {
  if (!limit_bytes) return 0;
  return platform::clamp_to<int>(std::max(1.0, std::round(double(*limit_bytes) * 8 / 1000)));
}

Status TuningSlot::set(const std::string& k, const Value& value) {
  std::lock_guard l(mu_);
  if (prepared_ && !is_rate_key(k)) {
    return kPropertyNotSupported;  // only the rate changes on a running session
  }
  Status s = tuning_.set(k, value);
  if (s == kOk && prepared_) changed_ = true;
  return s;
}

Tuning TuningSlot::current() const {
  std::lock_guard l(mu_);
  return tuning_;
}

void TuningSlot::mark_prepared() {
  std::lock_guard l(mu_);
  prepared_ = true;
  changed_ = false;
}

std::optional<Tuning> TuningSlot::take_change() {
  std::lock_guard l(mu_);
  if (!changed_) return std::nullopt;
  changed_ = false;
  return tuning_;
}

void ReopenPolicy::opened(int64_t bitrate) {
  running_ = bitrate;
  opened_at_.reset();
}

void ReopenPolicy::frame(int64_t now_ns) {
  now_ = now_ns;
  if (!opened_at_) opened_at_ = now_ns;
}

bool ReopenPolicy::due(int64_t wanted) const {
  if (wanted == running_) return false;
  if (running_ <= 0 || wanted <= 0) return true;  // to or from the backend's default rate
  const double change = std::abs(double(wanted) - double(running_)) / double(running_);
  if (change < kMinChange) return false;
  if (wanted < running_) return true;
  return opened_at_ && now_ - *opened_at_ >= kRiseSpacingNs;
}

}  // namespace encode::compression
