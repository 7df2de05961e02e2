#include "tcc/tcc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "applog/applog.h"
#include "common/text.h"
#include "paths/paths.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tools.h"

namespace tcc {

namespace json = common::json;
using common::format;

namespace {

// A self-check answer is one short JSON object.
constexpr std::size_t kMaxAnswerBytes = 65536;

std::string duration_text(common::clock::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return format("{}s", ms / 1000);
  return format("{}ms", ms);
}

}  // namespace

std::optional<std::filesystem::path> sidecar_path() {
  auto self = sys::self_exe();
  if (!self) {
    applog::warn(format("grants: this app's own path is unknown: {}", sys::error_text(self.error())));
    return std::nullopt;
  }
  return self->parent_path() / "vellmar-kavro";
}

common::Result<json::Value, std::string> ask_sidecar(const std::filesystem::path& sidecar,
                                                     common::clock::Duration deadline_after) {
  sys::proc::Command cmd;
  cmd.program = sidecar.native();
  cmd.args = {"selfcheck", "--grants"};
  cmd.out = sys::proc::Stdio::pipe();
  cmd.cwd = "/";
  // What the self-check starts (a wrapper's children) must not outlive it.
  cmd.own_group = true;
  auto child = sys::proc::spawn(cmd);
  if (!child) return common::err(format("could not start it: {}", sys::error_text(child.error())));
  // The answer is read while the self-check runs and once more when it has ended: a
  // process it left behind may hold the output open, so end of file is not waited for.
  ::fcntl(child->out.get(), F_SETFL, ::fcntl(child->out.get(), F_GETFL) | O_NONBLOCK);
  const auto& clock = common::clock::system();
  auto deadline = clock.now() + deadline_after;
  std::string text;
  int status = 0;
  for (;;) {
    bool ended = sys::proc::drain(child->out.get(), text, kMaxAnswerBytes);
    auto polled = sys::proc::has_ended(child->pid);
    if (!polled) {
      (void)sys::proc::end_group_and_reap(child->pid);
      return common::err(format("could not wait for it: {}", sys::error_text(polled.error())));
    }
    if (*polled) {
      // Whatever it left behind ends with it, before the last read.
      auto reaped = sys::proc::end_group_and_reap(child->pid);
      if (!reaped) return common::err(format("could not wait for it: {}", sys::error_text(reaped.error())));
      status = *reaped;
      sys::proc::drain(child->out.get(), text, kMaxAnswerBytes);
      break;
    }
    if (clock.now() >= deadline) {
      (void)sys::proc::end_group_and_reap(child->pid);
      return common::err(format("no answer within {}", duration_text(deadline_after)));
    }
    if (ended) {
      std::this_thread::sleep_for(20ms);
    } else {
      pollfd p{child->out.get(), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  if (!sys::proc::exited_zero(status)) return common::err(format("it exited with {}", sys::proc::status_text(status)));
  if (!common::is_utf8(text)) return common::err(std::string("could not read its answer: stream did not contain valid UTF-8"));
  auto parsed = json::parse(common::trim(text));
  if (!parsed) return common::err(format("its answer is not json: {}", parsed.error().message));
  return std::move(parsed).value();
}

common::Result<std::filesystem::path, int> write_report(const std::filesystem::path& root, bool screen_recording,
                                                        std::optional<bool> accessibility) {
  std::filesystem::path path = root / "ipc" / "tcc.json";
  auto at = sys::place_under(root, path, 0777);
  if (!at) return common::err(at.error());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return common::err(EINVAL);
  auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  json::Value report = json::Value::object()
                           .set("screen_recording", screen_recording)
                           .set("accessibility", accessibility ? json::Value(*accessibility) : json::Value())
                           .set("checked_at", secs);
  auto r = sys::replace_file(*at, format("tcc.json.{}", ::getpid()), json::write(report), 0644, false);
  if (!r) return common::err(r.error().err);
  return path;
}

SelfCheck::Answer SelfCheck::ask(const std::filesystem::path& sidecar, common::clock::Duration deadline) {
  {
    std::unique_lock lock(m_);
    for (;;) {
      if (last_ && last_->sidecar == sidecar && clock_->now().since(last_->at) < reuse_) return last_->answer;
      if (!running_) break;
      std::uint64_t seen = finished_;
      ++waiting_;
      done_.wait(lock, [&] { return finished_ != seen; });
      --waiting_;
      // The check waited for answers this caller too, however short the reuse.
      if (last_ && last_->sidecar == sidecar) return last_->answer;
    }
    running_ = true;
  }
  try {
    Answer answer = ask_sidecar(sidecar, deadline);
    finish(Last{sidecar, answer, {}});
    return answer;
  } catch (...) {
    finish(std::nullopt);  // those waiting run a check of their own
    throw;
  }
}

void SelfCheck::finish(std::optional<Last> last) {
  {
    std::lock_guard lock(m_);
    if (last) last->at = clock_->now();
    last_ = std::move(last);
    running_ = false;
    ++finished_;
  }
  done_.notify_all();
}

bool SelfCheck::news(std::string_view topic, std::optional<std::string_view> line) {
  std::lock_guard lock(m_);
  auto it = told_.find(topic);
  if (!line) {
    if (it != told_.end()) told_.erase(it);
    return false;
  }
  if (it == told_.end()) {
    told_.emplace(std::string(topic), std::string(*line));
    return true;
  }
  if (it->second == *line) return false;
  it->second = std::string(*line);
  return true;
}

int SelfCheck::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

void SelfCheck::reset(const common::clock::Clock& clock, common::clock::Duration reuse) {
  std::lock_guard lock(m_);
  clock_ = &clock;
  reuse_ = reuse;
  last_.reset();
  told_.clear();
}

SelfCheck& self_check() {
  // Never destroyed: the reporter thread may still ask while the process ends.
  static SelfCheck* const one = new SelfCheck();
  return *one;
}

namespace {

// A self-check that gives no answer is told once, until its answer changes: with a streamer
// that hangs, every focus of the window would add the same lines again.
void no_answer(std::string_view topic, const std::filesystem::path& sidecar, std::string_view why) {
  std::string line = format("{}: {} gave no answer: {}", topic, sidecar.native(), why);
  if (self_check().news(topic, line)) applog::warn(line);
}

void answered(std::string_view topic) { (void)self_check().news(topic, std::nullopt); }

}  // namespace

std::optional<bool> clipboard_sharing(common::clock::Duration deadline) {
  auto sidecar = sidecar_path();
  if (!sidecar) return std::nullopt;
  auto answer = self_check().ask(*sidecar, deadline);
  if (!answer) {
    no_answer("clipboard sharing", *sidecar, answer.error());
    return std::nullopt;
  }
  answered("clipboard sharing");
  const json::Value* access = answer->get("pasteboardAccess");
  if (!access) return std::nullopt;
  if (access->is_null()) return true;
  if (access->is_string()) return access->as_string() == "allow";
  return std::nullopt;
}

std::optional<std::string> x_display_unreadable(const std::optional<std::string>& display,
                                                common::clock::Duration deadline_after) {
  int screen_no = 0;
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c(
      xcb_connect(display ? display->c_str() : nullptr, &screen_no), xcb_disconnect);
  if (!c) return std::string("it cannot be opened");
  if (int e = xcb_connection_has_error(c.get())) return format("it cannot be opened (xcb error {})", e);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0 || !it.data) return format("it has no screen {}", screen_no);
  xcb_get_image_cookie_t asked =
      xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, 0, 0, 1, 1, ~std::uint32_t{0});
  if (xcb_flush(c.get()) <= 0) return std::string("the request could not be sent");
  // A server that stopped answering must not hold the reporter or a page call for good.
  const auto& clock = common::clock::system();
  auto deadline = clock.now() + deadline_after;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c.get(), asked.sequence, &reply, &error)) {
      std::unique_ptr<void, void (*)(void*)> r(reply, std::free);
      std::unique_ptr<xcb_generic_error_t, void (*)(void*)> e(error, std::free);
      if (e) return format("reading a pixel failed (x error {})", static_cast<int>(e->error_code));
      if (!r) return std::string("reading a pixel gave no image");
      return std::nullopt;
    }
    if (int e = xcb_connection_has_error(c.get())) return format("the connection broke (xcb error {})", e);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
    if (left <= 0) return format("no pixel within {}", duration_text(deadline_after));
    pollfd p{xcb_get_file_descriptor(c.get()), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

bool LinuxScreenAccess::preflight() {
  auto why = x_display_unreadable(display_, deadline_);
  if (!why) {
    if (failing_.exchange(false)) applog::info("screen recording: the x display can be read again");
    return true;
  }
  if (!failing_.exchange(true)) {
    const char* env = std::getenv("DISPLAY");
    std::string name = display_ ? *display_ : env && *env ? env : "(none: DISPLAY is not set)";
    applog::warn(format("screen recording: this app cannot read the x display {}: {}", common::escape_control(name), *why));
  }
  return false;
}

std::optional<bool> accessibility_granted(common::clock::Duration deadline) {
  auto sidecar = sidecar_path();
  if (!sidecar) return std::nullopt;
  auto answer = self_check().ask(*sidecar, deadline);
  std::string reason;
  if (!answer) {
    reason = answer.error();
  } else {
    const json::Value* v = answer->get("postEventPreflight");
    if (v && v->is_bool()) {
      answered("accessibility");
      return v->as_bool();
    }
    reason = "its answer carries no postEventPreflight";
  }
  no_answer("accessibility", *sidecar, reason);
  return std::nullopt;
}

common::Status<std::string> request_clipboard_sharing() {
  auto sidecar = sidecar_path();
  if (!sidecar) return common::err(std::string("this app's own path is unknown"));
  sys::proc::Command cmd;
  cmd.program = sidecar->native();
  cmd.args = {"selfcheck", "--paste-once"};
  cmd.cwd = "/";
  auto child = sys::proc::spawn(cmd);
  if (!child) return common::err(format("could not start {}: {}", sidecar->native(), sys::error_text(child.error())));
  pid_t pid = child->pid;
  try {
    std::thread([pid] {
      applog::guard([] { return std::string("waiting for the paste prompt failed"); }, [&] { (void)sys::proc::wait(pid); });
    }).detach();
  } catch (const std::system_error& ex) {
    applog::warn(format("the paste prompt's child {} is left unreaped: {}", pid, ex.code().message()));
  }
  return common::ok;
}

bool request_post_event_access(common::clock::Duration deadline) {
  return accessibility_granted(deadline).value_or(false);
}

void report_once(const std::filesystem::path& root, ScreenAccess& screen) {
  bool granted = screen.preflight();
  std::optional<bool> accessibility = accessibility_granted();
  auto r = write_report(root, granted, accessibility);
  // A link planted on the way stays until someone removes it: told once, not every minute.
  std::filesystem::path report = root / "ipc" / "tcc.json";
  // So does a root gone from under the running program: told in the page's words, once.
  if (r) {
    sys::place_reached(report);
    return;
  }
  auto problem = paths::root_problem(root);
  if ((problem || sys::refused(r.error())) && !sys::refusal_is_news(report)) return;
  applog::warn(format("could not write the screen recording report: {}", problem ? *problem : sys::error_text(r.error())));
}

Reporter::Reporter(const std::filesystem::path& root, std::shared_ptr<ScreenAccess> screen,
                   common::clock::Duration every) {
  thread_ = std::thread([this, root, screen, every] {
    sys::proc::name_thread("vellmar-tcc");
    auto label = [] { return std::string("the screen recording reporter failed"); };
    applog::guard(label, [&] {
      bool now = screen->request();
      applog::info(format("screen recording: asked once at launch, answer now {}", now));
    });
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      applog::guard(label, [&] { report_once(root, *screen); });
      lock.lock();
      wake_.wait_for(lock, every, [this] { return stop_; });
    }
  });
}

Reporter::~Reporter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::unique_ptr<Reporter> spawn(const std::filesystem::path& root, std::shared_ptr<ScreenAccess> screen,
                                common::clock::Duration every) {
  try {
    return std::make_unique<Reporter>(root, std::move(screen), every);
  } catch (const std::system_error& ex) {
    applog::error(format("could not start the screen recording reporter: {}", ex.code().message()));
    return nullptr;
  }
}

}  // namespace tcc
