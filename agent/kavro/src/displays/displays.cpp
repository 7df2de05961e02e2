#include "displays/displays.h"

#include <pthread.h>

#include "common/log.h"
#include "signal/messages/control.h"

namespace displays {
namespace {

constexpr std::string_view kLog = "vellmar_kavro::media";
namespace ch = kavro::signal::messages::channel;

constexpr uint32_t kAxisCap = 4096;

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> fit_4096(uint32_t width, uint32_t height) {
  // A side of 0 has no aspect to keep (and must not be divided by).
  if (width == 0 || height == 0) return std::nullopt;
  uint64_t w = std::min<uint64_t>(width, kAxisCap);
  uint64_t h = w * height / width;
  if (h > kAxisCap) {
    h = kAxisCap;
    w = uint64_t{width} * kAxisCap / height;
  }
  w &= ~uint64_t{1};
  h &= ~uint64_t{1};
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

void rescan_loop(common::queue::Sender<EntryList> lists, common::queue::Receiver<int> stop,
                 std::chrono::nanoseconds interval) {
  for (;;) {
    auto got = stop.recv(interval);
    if (got || got.error() != common::queue::RecvError::Timeout) return;
    EntryList list = mac::entries();
    (void)lists.try_send(std::move(list));  // full or closed: this list is dropped
  }
}

common::Status<std::string> Displays::start(session::SessionHandle&) {
  adopt(mac::entries());
  auto [stop_tx, stop_rx] = common::queue::bounded<int>(0);
  auto [list_tx, list_rx] = common::queue::bounded<EntryList>(2);
  try {
    std::thread t([list_tx = std::move(list_tx), stop_rx = std::move(stop_rx), interval = interval_]() mutable {
      pthread_setname_np(pthread_self(), "kavro-displays");
      try {
        rescan_loop(std::move(list_tx), std::move(stop_rx), interval);
      } catch (const std::exception& e) {
        common::log::error(kLog, "kavro: the display rescan failed: {}", e.what());
      } catch (...) {
        common::log::error(kLog, "kavro: the display rescan failed");
      }
    });
    rescan_.emplace();
    rescan_->stop.emplace(std::move(stop_tx));
    rescan_->lists.emplace(std::move(list_rx));
    rescan_->thread = std::move(t);
  } catch (const std::system_error& e) {
    common::log::error(kLog, "kavro: could not start the display rescan: {}", e.what());
  }
  return common::ok;
}

void Displays::stop() {
  if (!rescan_) return;
  rescan_->stop.reset();
  rescan_->lists.reset();
  if (rescan_->thread.joinable()) rescan_->thread.join();
  rescan_.reset();
}

void Displays::take_newest() {
  if (!rescan_ || !rescan_->lists) return;
  std::optional<EntryList> newest;
  while (auto got = rescan_->lists->try_recv()) newest = std::move(*got);
  if (newest) adopt(std::move(*newest));
}

void Displays::adopt(EntryList list) {
  const bool changed = state_ == ListState::NotYetListed || list.empty() != (state_ == ListState::Headless) ||
                       list != entries_;
  state_ = list.empty() ? ListState::Headless : ListState::Present;
  entries_ = std::move(list);
  if (!changed) return;
  if (entries_.empty()) {
    common::log::warn(kLog, "kavro: no attached output — this machine is headless");
    return;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    const auto listed = session::DisplayInfo::from_rect(static_cast<uint32_t>(i), e.output.rect, e.output.rotation, e.primary);
    const uint32_t w = listed.width, h = listed.height;
    common::log::info(kLog, "kavro: display {} \"{}\" {} texture {}x{} at ({},{}) {} {} dpi {} hz{}", std::to_string(i),
                      e.label, e.id, std::to_string(w), std::to_string(h), std::to_string(e.output.rect.left),
                      std::to_string(e.output.rect.top), capture::debug_name(e.output.rotation), std::to_string(e.dpi),
                      std::to_string(e.refresh_hz), (e.primary ? " primary" : ""));
    auto fit = fit_4096(w, h);
    if (!fit || fit->first != w || fit->second != h) {
      common::log::warn(kLog, "kavro: display {} is {}x{}, over h.264's 4096 axis cap — it will be downscaled",
                        std::to_string(i), std::to_string(w), std::to_string(h));
    }
  }
  if (auto c = policy::virtual_canvas(entries_)) {
    common::log::info(kLog, "kavro: virtual desktop ({},{})-({},{}), {}x{}", std::to_string(c->left),
                      std::to_string(c->top), std::to_string(c->right), std::to_string(c->bottom),
                      std::to_string(std::max<int64_t>(c->width(), 0)),
                      std::to_string(std::max<int64_t>(c->height(), 0)));
  }
}

common::Status<std::string> Displays::on_message(session::Channel channel, bool has_control,
                                                 std::span<const uint8_t> bytes) {
  if (channel != session::Channel::KavroControl) return common::ok;
  auto record = ch::Control::deserialize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return common::ok;
  if (const auto* d = std::get_if<ch::Display>(&record->body); d && has_control) pending_ = d->index;
  return common::ok;
}

void Displays::poll(common::clock::Instant, session::Outbox& outbox) {
  take_newest();
  std::pair<uint32_t, capture::OutputInfo> candidate;
  const bool chosen = pending_.has_value();
  if (chosen) {
    if (*pending_ >= entries_.size()) {
      common::log::warn(kLog, "kavro: display {} is not one of the {} attached", std::to_string(*pending_),
                        std::to_string(entries_.size()));
      pending_.reset();
      return;
    }
    candidate = {*pending_, entries_[*pending_].output};
  } else {
    if (!current_ || entries_.empty()) return;
    std::optional<uint32_t> at;
    for (size_t i = 0; i < entries_.size() && !at; ++i)
      if (entries_[i].id == *current_) at = static_cast<uint32_t>(i);
    if (!at) return;
    if (last_request_ && last_request_->first == *at && last_request_->second == entries_[*at].output) return;
    candidate = {*at, entries_[*at].output};
  }
  if (!outbox.request({session::FeatureRequest::SelectDisplay{candidate.first, candidate.second}})) return;
  if (chosen) {
    current_ = entries_[candidate.first].id;
    pending_.reset();
    common::log::info(kLog, "kavro: capturing display {} ({})", std::to_string(candidate.first), candidate.second.name);
  } else {
    common::log::info(kLog, "kavro: display {} moved; re-selecting it", std::to_string(candidate.first));
  }
  last_request_ = std::move(candidate);
}

void Displays::status(session::FeatureStatus& status) {
  take_newest();
  if (state_ == ListState::Present) status.displays = ipc::DisplayState::Ok;
  if (state_ == ListState::Headless) status.displays = ipc::DisplayState::Headless;
}

std::vector<session::DisplayInfo> Displays::hello_displays() {
  std::vector<session::DisplayInfo> out;
  for (size_t i = 0; i < entries_.size(); ++i)
    out.push_back(session::DisplayInfo::from_rect(static_cast<uint32_t>(i), entries_[i].output.rect,
                                                  entries_[i].output.rotation, entries_[i].primary));
  return out;
}

}  // namespace displays
