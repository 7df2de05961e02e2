#include "tray/monitor.h"

#include <pthread.h>

#include <thread>

#include "applog/applog.h"
#include "common/text.h"
#include "tray/hostname.h"

namespace tray {

using namespace std::chrono_literals;
using common::format;

std::string tooltip(const std::filesystem::path& runtime_dir, const TrayView& view) {
  // The machine's name is asked afresh: it may have been renamed since the last tooltip.
  std::string t = format("vellmar v{}\nhostname: {}\n{}\n{}", agent_version(runtime_dir), hostname(),
                         view.status.service, view.status.status);
  if (view.viewing) t += "\n" + view.viewing->line;
  return t;
}

void Monitor::pass(Instant now, bool refresh) {
  if (now - last_forced_ > 59s) {
    last_forced_ = now;
    painted_icon_.reset();
    painted_tooltip_.reset();
  }
  if (refresh) {
    painted_icon_.reset();
    painted_tooltip_.reset();
    // Held over until a pass that reads: the caller has just changed the login item.
    login_refresh_ = true;
  }
  if (!(last_read_ && now - *last_read_ < 1s)) {
    last_read_ = now;
    if (!login_read_ || now - *login_read_ >= 30s || login_refresh_) {
      login_ = io_.start_on_login();
      login_read_ = now;
      login_refresh_ = false;
    }
    Service service = io_.service();
    bool running = service == Service::Running;
    StatusDoc doc = io_.read_doc();
    Status status = determine_status(doc, service);
    std::optional<Viewing> viewing;
    switch (doc.kind) {
      case StatusDoc::Kind::Value:
        cache_ = doc.value;
        cache_at_ = now;
        if (running) viewing = viewing_line(doc.value);
        break;
      case StatusDoc::Kind::Stale:
      case StatusDoc::Kind::Missing: cache_.reset(); break;
      case StatusDoc::Kind::Torn:
        // A document caught while the service rewrites it: the last whole read stands a while.
        if (cache_ && now - cache_at_ < 60s) status = determine_status({StatusDoc::Kind::Value, *cache_}, service);
        else cache_.reset();
        break;
    }
    TrayView next{status, viewing, login_};
    if (!view_ || !(*view_ == next)) {
      io_.show_view(next);
      waiting_tooltip_ = io_.tooltip(next);
      if (!view_ || view_->status.tone != next.status.tone) {
        blink_ = false;
        blink_at_ = now;
      }
      view_ = next;
    }
    notify(now, next);
  }
  paint(now);
}

void Monitor::notify(Instant now, const TrayView& view) {
  bool settled = now - started_ > 10s;
  switch (view.status.tone) {
    case Tone::Ok:
      if (notified_ && settled) io_.notify("vellmar — back online", "service running normally.");
      notified_ = false;
      problem_since_.reset();
      break;
    case Tone::Pending: problem_since_.reset(); break;
    case Tone::Alert: {
      auto age = io_.update_marker_age();
      if (age && *age < 900s) {
        problem_since_.reset();
        break;
      }
      if (!problem_since_) problem_since_ = now;
      if (!notified_ && now - *problem_since_ >= 5s && settled) {
        Notice n = problem_notice(view.status);
        io_.notify(n.title, n.body);
        notified_ = true;
      }
      break;
    }
  }
  if (view.viewing && !(viewing_seen_ && view.viewing->since == viewing_stamp_)) {
    if (view.viewing->on_tray && settled) io_.notify("vellmar — kavro session started", "someone is viewing this screen.");
    viewing_seen_ = true;
    viewing_stamp_ = view.viewing->since;
  }
}

void Monitor::paint(Instant now) {
  if (!view_) return;
  Tone tone = view_->status.tone;
  if (tone == Tone::Alert) {
    if (now - blink_at_ >= 800ms) {
      blink_ = !blink_;
      blink_at_ = now;
    }
  } else {
    blink_ = false;
  }
  int icon = blink_ && tone == Tone::Alert ? 0 : static_cast<int>(tone);
  if (refused_ >= 10 && now - last_write_pass_ < 1s) return;
  bool wrote = false;
  std::optional<std::string> refusal;
  if (painted_icon_ != icon) {
    auto r = io_.write_icon(icon);
    if (r) painted_icon_ = icon, wrote = true;
    else refusal = r.error();
  }
  if (waiting_tooltip_ && painted_tooltip_ != waiting_tooltip_) {
    auto r = io_.write_tooltip(*waiting_tooltip_);
    if (r) painted_tooltip_ = waiting_tooltip_, wrote = true;
    else if (!refusal) refusal = r.error();
  }
  if (refusal) {
    if (refused_ == 0) applog::warn(format("the notification area refused a tray update: {}", *refusal));
    if (refused_ < ~0u) ++refused_;
  } else if (wrote) {
    if (refused_ > 0) applog::info("the notification area is taking tray updates again");
    refused_ = 0;
  }
  last_write_pass_ = now;
}

void run_monitor(MonitorIo io, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> refresh) {
  std::thread([io = std::move(io), stop, refresh]() mutable {
    pthread_setname_np(pthread_self(), "vellmar-tray");
    try {
      Monitor m(std::move(io), std::chrono::steady_clock::now());
      while (!stop->load()) {
        m.pass(std::chrono::steady_clock::now(), refresh->exchange(false));
        std::this_thread::sleep_for(200ms);
      }
      applog::debug("tray monitor stopped");
    } catch (const std::exception& e) {
      applog::error(format("the tray monitor failed: {}", e.what()));
    }
  }).detach();
}

}  // namespace tray
