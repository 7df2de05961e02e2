#include "clipboard/listener.h"

#include "common/log.h"

namespace clipboard::listener {

constexpr std::string_view kLog = "vellmar_kavro::media";

Listener::~Listener() { stop(); }

std::optional<formats::Payload> Listener::take_update() {
  if (!latest_) return std::nullopt;
  std::lock_guard l(latest_->m);
  auto p = std::move(latest_->payload);
  latest_->payload.reset();
  return p;
}

void Listener::write(formats::Payload payload) {
  bool queued = false;
  if (inbox_) {
    std::lock_guard l(inbox_->m);
    if (!inbox_->stop && inbox_->writes.size() < mac::Inbox::kCapacity) {
      inbox_->writes.push_back(std::move(payload));
      queued = true;
    }
  }
  if (!queued) {
    common::log::debug(kLog, "kavro: a clipboard write was dropped, the queue is full");
    return;
  }
  inbox_->cv.notify_all();
}

void Listener::stop() {
  if (thread_) thread_->stop();
  thread_.reset();
  if (inbox_) {
    std::lock_guard l(inbox_->m);
    inbox_->closed = true;
    inbox_->writes.clear();
  }
}

common::Result<Listener, std::string> start() {
  auto latest = std::make_shared<mac::Latest>();
  auto inbox = std::make_shared<mac::Inbox>();
  auto thread = mac::Thread::spawn(latest, inbox);
  if (!thread) return common::err(thread.error());
  return Listener(std::move(latest), std::move(inbox), std::move(*thread), mac::reads_general_pasteboard());
}

}  // namespace clipboard::listener
