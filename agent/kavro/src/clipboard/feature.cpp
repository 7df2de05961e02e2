#include "clipboard/feature.h"

#include <algorithm>

#include "common/base64.h"
#include "common/log.h"
#include "signal/messages/room.h"

namespace clipboard {

namespace ch = kavro::signal::messages::channel;
using kavro::signal::messages::Refusal;
constexpr std::string_view kLog = "vellmar_kavro::media";

common::Status<std::string> ClipboardFeature::start(session::SessionHandle&) {
  auto l = listener::start();
  if (!l) return common::err(l.error());
  listener_.emplace(std::move(*l));
  return common::ok;
}

void ClipboardFeature::stop() {
  if (listener_) listener_->stop();
  listener_.reset();
}

void ClipboardFeature::queue_event(ipc::HostEventKind kind, std::string reason) {
  if (events_.size() >= kMaxEvents) events_.pop_front();
  events_.emplace_back(kind, std::move(reason));
}

void ClipboardFeature::audit(std::string reason) { queue_event(ipc::HostEventKind::ClipboardAudit, std::move(reason)); }

common::Status<std::string> ClipboardFeature::refuse(Assembly& a, uint64_t seq, Refusal r) {
  a.transfer.reset();
  a.refused = seq;
  const std::string code(kavro::signal::messages::to_text(r));
  audit(code);
  return common::err(code);
}

const Assembly& ClipboardFeature::assembly(std::string_view viewer) const {
  static const Assembly kNone;
  auto it = assemblies_.find(viewer);
  return it == assemblies_.end() ? kNone : it->second;
}

void ClipboardFeature::viewer_gone(std::string_view viewer) {
  if (auto it = assemblies_.find(viewer); it != assemblies_.end()) assemblies_.erase(it);
}

common::Status<std::string> ClipboardFeature::on_message(session::Channel channel, bool has_control,
                                                         std::span<const uint8_t> bytes) {
  return on_viewer_message({}, channel, has_control, bytes);
}

common::Status<std::string> ClipboardFeature::on_viewer_message(std::string_view viewer, session::Channel channel,
                                                                bool has_control, std::span<const uint8_t> bytes) {
  if (channel != session::Channel::KavroControl) return common::ok;
  auto record = ch::Clipboard::deserialize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return common::ok;
  const ch::Clip& c = record->clip;
  if (c.dir == ch::ClipDirection::ToViewer) return common::ok;
  if (!has_control) {
    if (!warned_) {
      warned_ = true;
      common::log::warn(kLog, "kavro: a viewer without ctl pushed a clipboard, dropped");
      queue_event(ipc::HostEventKind::InputNotPermitted, "not_permitted");
    }
    return common::ok;
  }
  auto it = assemblies_.find(viewer);
  if (it == assemblies_.end()) it = assemblies_.emplace(std::string(viewer), Assembly{}).first;
  auto taken = take_chunk(it->second, c);
  // Nothing kept: the entry goes, so viewers that pushed once hold no memory here.
  if (!it->second.refused && !it->second.transfer) assemblies_.erase(it);
  return taken;
}

common::Status<std::string> ClipboardFeature::take_chunk(Assembly& a, const ch::Clip& c) {
  if (a.refused == c.seq) return common::ok;
  if (c.chunk == 0) {
    // In 64 bits: chunks × 16,384 does not fit 32.
    const uint64_t room = uint64_t{c.chunks} * formats::kChunkBytes;
    if (c.total_bytes > formats::limit(c.fmt) || c.chunks == 0 || c.total_bytes > room)
      return refuse(a, c.seq, Refusal::ClipboardTooLarge);
    Transfer t;
    t.seq = c.seq;
    t.total = c.total_bytes;
    t.chunks = c.chunks;
    t.fmt = c.fmt;
    t.bytes.reserve(std::min<uint64_t>(c.total_bytes, formats::kChunkBytes));
    a.transfer = std::move(t);
  } else if (!a.transfer || a.transfer->seq != c.seq || a.transfer->fmt != c.fmt) {
    return refuse(a, c.seq, Refusal::MalformedMessage);
  }
  Transfer& t = *a.transfer;
  if (t.chunks != c.chunks || t.total != c.total_bytes || c.chunk != t.received)
    return refuse(a, c.seq, Refusal::MalformedMessage);
  auto data = formats::decode_chunk(c.data);
  if (!data) return refuse(a, c.seq, Refusal::MalformedMessage);
  if (t.bytes.size() + data->size() > t.total) return refuse(a, c.seq, Refusal::ClipboardTooLarge);
  t.bytes.insert(t.bytes.end(), data->begin(), data->end());
  ++t.received;
  std::optional<formats::Payload> finished;
  if (t.received == t.chunks) {
    if (t.bytes.size() != t.total) return refuse(a, c.seq, Refusal::MalformedMessage);
    finished = formats::Payload{std::move(t.bytes), t.fmt};
    // A finished transfer leaves nothing behind.
    a.transfer.reset();
  }
  if (c.chunk == 0 && c.total_bytes > kLargeTransfer) audit("clipboard_to_host");
  if (finished && listener_) listener_->write(std::move(*finished));
  return common::ok;
}

void ClipboardFeature::poll(common::clock::Instant, session::Outbox& outbox) {
  if (listener_) {
    if (auto update = listener_->take_update()) {
      if (update->bytes.size() > kLargeTransfer) audit("clipboard_to_viewer");
      outgoing_.queue.clear();
      outgoing_.queue.push_back(std::move(*update));
    }
  }
  while (!events_.empty()) {
    auto& [kind, reason] = events_.front();
    if (!outbox.request(session::FeatureRequest{session::FeatureRequest::HostEvent{kind, reason}})) break;
    events_.pop_front();
  }
  for (;;) {
    if (!outgoing_.sending) {
      if (outgoing_.queue.empty()) return;
      outgoing_.sending = Sending{std::move(outgoing_.queue.front()), 0, ++outgoing_.last_seq};
      outgoing_.queue.pop_front();
    }
    Sending& s = *outgoing_.sending;
    const uint32_t chunks = ch::Clipboard::chunk_count(s.payload.bytes.size());
    const auto rec = ch::Clipboard::chunk(ch::ClipDirection::ToViewer, s.payload.fmt, s.seq, s.payload.bytes, s.chunk);
    if (!outbox.send(session::Channel::KavroControl, rec.serialize())) return;
    if (++s.chunk >= chunks) outgoing_.sending.reset();
  }
}

void ClipboardFeature::status(session::FeatureStatus& status) {
  // Absent without a listener; else whether the pasteboard is read.
  if (listener_) status.clipboard_reads = listener_->reads();
}

std::unique_ptr<session::Feature> feature() { return std::make_unique<ClipboardFeature>(); }

}  // namespace clipboard
