#include "awake/awake.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "applog/applog.h"
#include "common/text.h"
#include "paths/paths.h"
#include "service_ctl/service_ctl.h"
#include "sys/fs.h"

namespace awake {

using namespace std::chrono_literals;
using common::format;
namespace json = common::json;

namespace {
constexpr const char* kHolder = "iopm_assertion";

std::string hex(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", code);
  return buf;
}
}  // namespace

Wish read_wish(const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
  using Kind = service_ctl::StatusDocument::Kind;
  auto doc = service_ctl::read_status_document(root, now);
  if (doc.kind == Kind::Torn) return Wish::Undecided;
  if (doc.kind != Kind::Value) return Wish::No;
  const json::Value* section = doc.value.get("keep_awake");
  const json::Value* wanted = section ? section->get("wanted") : nullptr;
  return wanted && wanted->is_bool() && wanted->as_bool() ? Wish::Yes : Wish::No;
}

void Holder::declare(Instant now) {
  if (std::uint32_t code = power_.declare(); code != 0)
    applog::warn(format("keep screens awake: could not declare the user active (iokit {})", hex(code)));
  last_declared_ = now;
}

void Holder::pass(Instant now, std::chrono::system_clock::time_point wall) {
  Wish wish = read_wish(root_, wall);
  bool changed = false;
  if (wish != Wish::Undecided) {
    bool was_held = held();
    std::optional<std::string> before = reason_;
    if (wish == Wish::No) {
      if (held()) {
        power_.release(display_);
        display_ = 0;
        last_declared_.reset();
      }
      reason_ = "not_wanted";
    } else if (held()) {
      if (!last_declared_ || now - *last_declared_ >= 30s) declare(now);
    } else if (auto id = power_.create()) {
      display_ = *id;
      declare(now);
      reason_.reset();
    } else {
      reason_ = format("iokit refused the assertion ({})", hex(id.error()));
    }
    changed = was_held != held() || before != reason_;
    if (changed) {
      if (held()) applog::info(format("keep screens awake: held by {}", kHolder));
      else applog::info(format("keep screens awake: not held ({})", *reason_));
    }
  }
  if (changed || !last_report_ || now - *last_report_ >= 60s) {
    // A report not written stays due: the next pass tries again, whatever its age.
    if (write_report(wall)) last_report_ = now;
    else last_report_.reset();
  }
}

bool Holder::write_report(std::chrono::system_clock::time_point wall) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  auto fail = [this](const std::string& why) {
    if (!write_failed_) applog::warn(format("could not write the keep-awake report: {}", why));
    write_failed_ = true;
    return false;
  };
  if (secs < 0) return fail("the clock is before 1970");
  json::Value report = json::Value::object()
                           .set("held", held())
                           .set("how", held() ? json::Value(kHolder) : json::Value())
                           .set("reason", reason_ ? json::Value(*reason_) : json::Value())
                           .set("at", static_cast<std::uint64_t>(secs));
  auto target = root_ / "ipc" / "keep_awake.json";
  // Reached from the root with no link on the way: a folder swapped for a link is refused.
  auto at = sys::place_under(root_, target, 0777);
  if (!at) return fail(format("{}: {}", target.string(), paths::write_error(root_, at.error())));
  // A temporary file left by an earlier run under our pid is passed over, not a blocker.
  auto r = sys::replace_file(*at, format("keep_awake.json.{}", ::getpid()), json::write(report), 0644, false);
  if (!r) return fail(format("{}: {}", r.error().path.string(), sys::error_text(r.error().err)));
  write_failed_ = false;
  return true;
}

void spawn(const std::filesystem::path& root, std::shared_ptr<Power> power, std::shared_ptr<std::atomic<bool>> due) {
  try {
    std::thread([root, power, due] {
      pthread_setname_np(pthread_self(), "vellmar-awake");
      Holder h(root, *power);
      for (;;) {
        if (due && due->exchange(false)) h.report_due();
        try {
          h.pass(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
        } catch (const std::exception& e) {
          applog::error(format("keep screens awake: {}", e.what()));
        }
        std::this_thread::sleep_for(5s);
      }
    }).detach();
  } catch (const std::system_error& e) {
    applog::error(format("could not start the keep-awake holder: {}", e.what()));
  }
}

}  // namespace awake
