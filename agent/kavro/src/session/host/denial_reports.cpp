#include "session/host/denial_reports.h"

#include <functional>

namespace session::host {

std::string IdLedger::key_of(std::string_view id) {
  // The first byte keeps a whole id and a shortened one apart.
  if (id.size() <= kWholeKey) return "=" + std::string(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "#" + std::string(id.substr(0, 64)) + ":" + std::to_string(id.size()) + ":";
  for (std::size_t h = std::hash<std::string_view>{}(id), i = 0; i < 2 * sizeof h; ++i, h >>= 4) key += kHex[h & 15];
  return key;
}

ReasonSet* IdLedger::find(std::string_view id, Instant now) {
  auto it = index_.find(key_of(id));
  if (it == index_.end()) return nullptr;
  it->second->seen = now;
  order_.splice(order_.end(), order_, it->second);
  return &it->second->reasons;
}

ReasonSet& IdLedger::put(std::string_view id, Instant now) {
  std::string key = key_of(id);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->reasons = 0;
    it->second->seen = now;
    order_.splice(order_.end(), order_, it->second);
    return it->second->reasons;
  }
  while (!order_.empty() && order_.size() >= cap_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{key, 0, now});
  index_.emplace(std::move(key), std::prev(order_.end()));
  return order_.back().reasons;
}

void IdLedger::erase(std::string_view id) {
  auto it = index_.find(key_of(id));
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

void IdLedger::age(Instant now) {
  while (!order_.empty() && now.since(order_.front().seen) >= keep_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

DenialReports::Verdict DenialReports::note(std::string_view id, DenialReason reason, Instant now) {
  const ReasonSet b = bit(reason);
  if (ReasonSet* left = departed_.find(id, now)) {
    if (*left & b) return Verdict::Repeat;
    *left |= b;
    return Verdict::Report;
  }
  ReasonSet* seen = strangers_.find(id, now);
  if (seen && (*seen & b)) return Verdict::Repeat;
  if (seen)
    *seen |= b;
  else
    strangers_.put(id, now) = b;
  if (!window_) window_ = now;
  if (!(first_reported_ & b)) {
    first_reported_ |= b;
    return Verdict::First;
  }
  ++counts_[static_cast<std::size_t>(reason)];
  return Verdict::Counted;
}

void DenialReports::admitted(std::string_view id) {
  strangers_.erase(id);
  departed_.erase(id);
}

void DenialReports::left(std::string_view id, Instant now) {
  strangers_.erase(id);
  departed_.put(id, now);
}

std::vector<DenialReports::Tally> DenialReports::take(Instant now) {
  if (!due(now)) return {};
  return take_all();
}

std::vector<DenialReports::Tally> DenialReports::take_all() {
  std::vector<Tally> out;
  for (std::size_t i = 0; i < counts_.size(); ++i)
    if (counts_[i]) out.push_back({static_cast<DenialReason>(i), counts_[i]});
  counts_.fill(0);
  first_reported_ = 0;
  window_.reset();
  return out;
}

void DenialReports::age(Instant now) {
  strangers_.age(now);
  departed_.age(now);
}

}  // namespace session::host
