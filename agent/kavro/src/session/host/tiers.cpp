#include "session/host/tiers.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace session::quality {

Ceiling ceiling_from_quality(std::string_view preset, std::uint32_t max_bitrate_kbps, std::uint32_t max_fps,
                             std::uint32_t auto_bitrate) {
  Ceiling c;
  if (max_bitrate_kbps == 0) {
    c.bitrate = auto_bitrate;
  } else {
    std::uint64_t bps = std::uint64_t{max_bitrate_kbps} * 1000;
    if (bps > 0xFFFFFFFFull) bps = 100'000'000;
    c.bitrate = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bps, 5'000'000, 100'000'000));
  }
  c.fps = max_fps == 0 ? 60 : std::clamp<std::uint32_t>(max_fps, 15, 60);
  c.cls = ResolutionClass::Native;
  for (auto cls : {ResolutionClass::P1440, ResolutionClass::P1080, ResolutionClass::P720})
    if (preset == label(cls)) c.cls = cls;
  return c;
}

std::string ceiling_label(const Ceiling& c) {
  if (c == Ceiling{20'000'000, 60, ResolutionClass::Native}) return "auto";
  return common::format("{}mbps/{}/{}fps", c.bitrate / 1'000'000, label(c.cls), c.fps);
}

}  // namespace session::quality

namespace session {
namespace {

const char* search_name(encode::Codec c) { return c == encode::Codec::H265 ? "h265" : "h264"; }

int band(std::uint32_t bitrate) {
  constexpr std::uint32_t kFloors[] = {100'000'000, 80'000'000, 50'000'000, 30'000'000, 20'000'000, 10'000'000};
  for (int i = 0; i < 6; ++i)
    if (bitrate >= kFloors[i]) return 6 - i;
  return 0;
}

}  // namespace

std::optional<encode::Codec> pick_codec(std::string_view offer_sdp, const std::vector<encode::Codec>& encodable) {
  std::string lower(offer_sdp);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (auto c : {encode::Codec::H265, encode::Codec::H264})
    if (std::find(encodable.begin(), encodable.end(), c) != encodable.end() &&
        lower.find(search_name(c)) != std::string::npos)
      return c;
  return std::nullopt;
}

std::vector<TierEncode> tier_encodes(const std::vector<tiers::Tier>& tiers, const std::vector<ViewerRate>& rates,
                                     const std::vector<encode::CodecCaps>& caps, std::uint32_t fw,
                                     std::uint32_t fh) {
  std::vector<TierEncode> out;
  for (const auto& tier : tiers) {
    std::optional<ViewerRate> low;
    for (const auto& id : tier.viewers) {
      auto r = std::find_if(rates.begin(), rates.end(), [&](const ViewerRate& v) { return v.id == id; });
      if (r == rates.end()) continue;
      if (!low) {
        low = *r;
        continue;
      }
      low->bitrate = std::min(low->bitrate, r->bitrate);
      low->fps = std::min(low->fps, r->fps);
      low->cls = std::max(low->cls, r->cls);  // later in the order is smaller
    }
    if (!low) continue;
    auto entry = std::find_if(caps.begin(), caps.end(), [&](const encode::CodecCaps& c) { return c.codec == tier.codec; });
    if (entry == caps.end()) continue;
    std::uint32_t limit_h = entry->max_height;
    if (auto h = quality::height_limit(low->cls)) limit_h = std::min(limit_h, *h);
    const std::uint32_t limit_w = entry->max_width;
    if (limit_h < 2 || limit_w < 2 || fw == 0 || fh == 0) continue;
    std::uint64_t w = std::min(limit_w, fw);
    std::uint64_t h = std::uint64_t{fh} * w / fw;
    std::uint64_t width = w, height = h;
    if (h > limit_h) {
      height = limit_h;
      width = std::uint64_t{fw} * limit_h / fh;
    }
    width &= ~std::uint64_t{1};
    height &= ~std::uint64_t{1};
    width = std::min<std::uint64_t>(width, 4'294'967'294ull);
    if (width == 0 || height == 0) continue;
    out.push_back(TierEncode{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), low->bitrate,
                             low->fps, tier.codec});
  }
  return out;
}

}  // namespace session

namespace session::tiers {

const Tier* TierPlan::tier_of(std::string_view viewer) const {
  for (const auto& t : tiers)
    if (std::find(t.viewers.begin(), t.viewers.end(), viewer) != t.viewers.end()) return &t;
  return nullptr;
}

const Tier* TierPlan::tier_for(encode::Codec codec) const {
  for (const auto& t : tiers)
    if (t.codec == codec) return &t;
  return nullptr;
}

std::string BudgetRefusal::text() const {
  return common::format("encoder budget exhausted: {} of {} encode sessions in use", in_use, budget);
}

TierPlan plan(const std::vector<TierViewer>& viewers, std::uint32_t budget) {
  TierPlan p;
  if (viewers.empty()) return p;
  std::vector<encode::Codec> classes;
  for (auto c : {encode::Codec::H265, encode::Codec::H264})
    if (std::any_of(viewers.begin(), viewers.end(), [&](const TierViewer& v) { return v.codec == c; }))
      classes.push_back(c);
  const std::size_t n = std::min<std::size_t>(std::max<std::uint32_t>(budget, 1), classes.size());
  for (std::size_t i = classes.size() - n; i < classes.size(); ++i) p.tiers.push_back(Tier{{}, classes[i]});
  std::vector<const TierViewer*> order;
  for (const auto& v : viewers) order.push_back(&v);
  std::stable_sort(order.begin(), order.end(), [](const TierViewer* a, const TierViewer* b) {
    int ba = band(a->bitrate), bb = band(b->bitrate);
    if (ba != bb) return ba > bb;
    return a->id < b->id;
  });
  for (const TierViewer* v : order) {
    auto it = std::find_if(p.tiers.begin(), p.tiers.end(), [&](const Tier& t) { return t.codec == v->codec; });
    if (it == p.tiers.end()) it = std::prev(p.tiers.end());
    it->viewers.push_back(v->id);
  }
  p.tiers.erase(std::remove_if(p.tiers.begin(), p.tiers.end(), [](const Tier& t) { return t.viewers.empty(); }),
                p.tiers.end());
  return p;
}

IdrPolicy& TierKeyframes::of(encode::Codec codec) {
  for (auto& [c, policy] : policies_)
    if (c == codec) return policy;
  policies_.emplace_back(codec, IdrPolicy{});
  return policies_.back().second;
}

bool TierKeyframes::request(encode::Codec codec, common::clock::Instant now) { return of(codec).request(now); }

void TierKeyframes::delivered(encode::Codec codec, common::clock::Duration airtime) {
  IdrPolicy& p = of(codec);
  p.pending = false;
  p.airtime = airtime;
}

void TierKeyframes::retain(const TierPlan& plan) {
  std::erase_if(policies_, [&](const auto& p) { return plan.tier_for(p.first) == nullptr; });
}

std::uint64_t TierKeyframes::count() const {
  std::uint64_t n = 0;
  for (const auto& p : policies_) n += p.second.count;
  return n;
}

}  // namespace session::tiers
