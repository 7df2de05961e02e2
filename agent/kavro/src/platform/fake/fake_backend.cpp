#include "platform/fake/fake_backend.h"

#include <cmath>

namespace platform::fake {

bool FakeClock::wait(std::unique_lock<std::mutex>&, std::condition_variable&, common::clock::Duration timeout,
                     const std::function<bool()>& ready) {
  // Fake answers come synchronously or never: nothing can arrive during the wait.
  if (ready()) return true;
  advance(timeout);
  return ready();
}

FakeDisplay display(uint32_t id, double x, double y, double w, double h, double scale, double hz) {
  FakeDisplay d;
  d.id = id;
  d.bounds = {x, y, w, h};
  d.mode = DisplayMode{w, h, w * scale, h * scale, hz};
  return d;
}

FakeBackend::~FakeBackend() = default;

bool FakeBackend::listed(const FakeDisplay& d) const {
  if (!d.asleep) return true;
  return d.awake_at && fake_clock.now().ns >= *d.awake_at;
}

const FakeDisplay* FakeBackend::find(uint32_t id) const {
  for (const auto& d : displays_)
    if (d.id == id && listed(d)) return &d;
  return nullptr;
}

std::set<uint32_t> FakeBackend::held_assertions() const {
  std::lock_guard l(m_);
  return held_;
}
int FakeBackend::activity_declared() const {
  std::lock_guard l(m_);
  return activity_;
}
int FakeBackend::content_requests() const {
  std::lock_guard l(m_);
  return content_requests_;
}
int FakeBackend::streams_created() const {
  std::lock_guard l(m_);
  return streams_created_;
}
StreamSettings FakeBackend::last_settings() const {
  std::lock_guard l(m_);
  return last_settings_;
}
FakeStream* FakeBackend::stream() {
  std::lock_guard l(m_);
  return stream_;
}

std::optional<std::vector<uint32_t>> FakeBackend::active_ids() {
  std::lock_guard l(m_);
  if (list_refused) return std::nullopt;
  std::vector<uint32_t> ids;
  for (const auto& d : displays_)
    if (listed(d)) ids.push_back(d.id);
  return ids;
}

std::optional<PointBounds> FakeBackend::bounds(uint32_t id) {
  std::lock_guard l(m_);
  const FakeDisplay* d = find(id);
  if (!d) return std::nullopt;
  return d->bounds;
}

std::optional<DisplayMode> FakeBackend::mode(uint32_t id) {
  std::lock_guard l(m_);
  const FakeDisplay* d = find(id);
  if (!d) return std::nullopt;
  return d->mode;
}

bool FakeBackend::is_builtin(uint32_t id) {
  std::lock_guard l(m_);
  const FakeDisplay* d = find(id);
  return d && d->builtin;
}

bool FakeBackend::is_main(uint32_t id) {
  std::lock_guard l(m_);
  const FakeDisplay* d = find(id);
  return d && d->main;
}

common::Result<uint32_t, uint32_t> FakeBackend::declare_user_activity(const std::string&) {
  std::lock_guard l(m_);
  ++activity_;
  if (activity_fails) return common::err(*activity_fails);
  for (auto& d : displays_) {
    if (d.asleep && d.wakes_after && !d.awake_at) d.awake_at = fake_clock.now().ns + *d.wakes_after;
  }
  uint32_t id = next_assertion_++;
  held_.insert(id);
  return id;
}

common::Result<uint32_t, uint32_t> FakeBackend::hold_display_awake(const std::string&) {
  std::lock_guard l(m_);
  if (hold_fails) return common::err(*hold_fails);
  uint32_t id = next_assertion_++;
  held_.insert(id);
  return id;
}

void FakeBackend::release(uint32_t assertion) {
  std::lock_guard l(m_);
  held_.erase(assertion);
}

std::optional<PointerLocation> FakeBackend::location() {
  std::lock_guard l(m_);
  return pointer_at;
}

std::optional<SystemCursor> FakeBackend::current_cursor() {
  std::lock_guard l(m_);
  return cursor;
}

bool FakeBackend::preflight() {
  std::lock_guard l(m_);
  return capture_granted;
}

void FakeBackend::shareable_content(std::function<void(ContentAnswer)> done) {
  std::unique_lock l(m_);
  ++content_requests_;
  if (content_reply == Reply::Never) {
    unanswered_content_.push_back(std::move(done));
    return;
  }
  ContentAnswer answer;
  if (content_error) {
    answer = *content_error;
  } else {
    ShareableContent content;
    for (const auto& d : displays_)
      if (listed(d)) content.display_ids.push_back(d.id);
    answer = std::move(content);
  }
  l.unlock();
  done(std::move(answer));
}

common::Result<std::unique_ptr<CaptureStream>, int64_t> FakeBackend::create_stream(
    uint32_t display_id, const StreamSettings& settings, std::shared_ptr<StreamDelegate> delegate) {
  {
    std::lock_guard l(m_);
    if (add_output_error) return common::err(*add_output_error);
    ++streams_created_;
    last_settings_ = settings;
  }
  return std::unique_ptr<CaptureStream>(std::make_unique<FakeStream>(*this, display_id, std::move(delegate)));
}

bool FakeBackend::post_event_preflight() { return post_event; }
bool FakeBackend::accessibility_trusted() { return ax_trusted; }
std::optional<std::string> FakeBackend::pasteboard_access() { return pasteboard; }
uint32_t FakeBackend::local_network_address() { return net_address; }
uint16_t FakeBackend::local_network_port() { return net_port; }

FakeStream::FakeStream(FakeBackend& owner, uint32_t display, std::shared_ptr<StreamDelegate> delegate)
    : owner_(owner), display_(display), delegate_(std::move(delegate)) {
  std::lock_guard l(owner_.m_);
  owner_.stream_ = this;
}

FakeStream::~FakeStream() {
  std::lock_guard l(owner_.m_);
  if (owner_.stream_ == this) owner_.stream_ = nullptr;
}

void FakeStream::start(Completion done) {
  std::unique_lock l(owner_.m_);
  if (owner_.start_reply == Reply::Never) {
    owner_.unanswered_.push_back(std::move(done));
    return;
  }
  auto error = owner_.start_error;
  if (!owner_.start_errors.empty()) {
    error = owner_.start_errors.front();
    owner_.start_errors.pop_front();
  }
  running_ = !error;
  l.unlock();
  done(error);
}

void FakeStream::stop(Completion done) {
  std::unique_lock l(owner_.m_);
  running_ = false;
  if (owner_.stop_reply == Reply::Never) {
    owner_.unanswered_.push_back(std::move(done));
    return;
  }
  auto error = owner_.stop_error;
  l.unlock();
  done(error);
}

void FakeStream::emit_frame(uint32_t w, uint32_t h, std::optional<int64_t> pts_ns) {
  CaptureSample s;
  s.status = static_cast<int64_t>(FrameStatus::Complete);
  s.image = PixelBuffer::allocate(PixelFormat::NV12, w, h);
  if (pts_ns) {
    s.pts_valid = true;
    s.pts_value = *pts_ns;
    s.pts_timescale = 1'000'000'000;
  }
  emit(s);
}

void FakeStream::emit(const CaptureSample& sample) { delegate_->on_sample(sample); }
void FakeStream::end(int64_t code) {
  running_ = false;
  delegate_->on_stop(code);
}

ScopedFake::ScopedFake() : fake_(std::make_shared<FakeBackend>()), previous_(install(fake_)) {}
ScopedFake::~ScopedFake() { install(previous_); }

namespace {

class FakePoster final : public EventPoster {
 public:
  explicit FakePoster(FakeBackend& owner) : owner_(owner) {}
  bool post_mouse(const MouseEvent& e) override { return owner_.record_post(e); }
  bool post_scroll(const ScrollEvent& e) override { return owner_.record_post(e); }
  bool post_key(const KeyEvent& e) override { return owner_.record_post(e); }

 private:
  FakeBackend& owner_;
};

}  // namespace

std::unique_ptr<EventPoster> FakeBackend::event_poster() { return std::make_unique<FakePoster>(*this); }

bool FakeBackend::record_post(const PostedEvent& e) {
  std::lock_guard l(m_);
  if (posts_fail) return false;
  posted_.push_back(e);
  return true;
}

std::vector<PostedEvent> FakeBackend::posted() const {
  std::lock_guard l(m_);
  return posted_;
}

void FakeBackend::clear_posted() {
  std::lock_guard l(m_);
  posted_.clear();
}

void FakePasteboardState::copy(std::map<std::string, std::vector<uint8_t>> content) {
  std::lock_guard l(m);
  ++count;
  types.clear();
  for (const auto& [t, _] : content) types.push_back(t);
  data = std::move(content);
}

namespace {

class FakePasteboard final : public Pasteboard {
 public:
  explicit FakePasteboard(FakePasteboardState& s) : s_(s) {}
  std::optional<int64_t> access_behavior() override {
    std::lock_guard l(s_.m);
    return s_.access;
  }
  int64_t change_count() override {
    std::lock_guard l(s_.m);
    ++s_.counts_asked;
    return s_.count;
  }
  std::vector<std::string> types() override {
    std::lock_guard l(s_.m);
    return s_.types;
  }
  std::optional<std::vector<uint8_t>> data_for_type(const std::string& type) override {
    std::lock_guard l(s_.m);
    ++s_.reads;
    auto it = s_.data.find(type);
    if (it == s_.data.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> string_for_type(const std::string& type) override {
    auto d = data_for_type(type);
    if (!d) return std::nullopt;
    return std::string(d->begin(), d->end());
  }
  int64_t clear_contents() override {
    std::unique_lock l(s_.m);
    if (s_.hold_writes) {
      ++s_.writes_waiting;
      s_.released.notify_all();
      s_.released.wait(l, [&] { return !s_.hold_writes; });
      --s_.writes_waiting;
    }
    s_.types.clear();
    s_.data.clear();
    return ++s_.count;
  }
  bool set_string(const std::string& text, const std::string& type) override {
    return set_data(std::vector<uint8_t>(text.begin(), text.end()), type);
  }
  bool set_data(const std::vector<uint8_t>& data, const std::string& type) override {
    std::lock_guard l(s_.m);
    if (s_.writes_fail) return false;
    s_.types.push_back(type);
    s_.data[type] = data;
    return true;
  }
  std::optional<std::vector<uint8_t>> image_as_png(const std::vector<uint8_t>& image, uint64_t) override {
    std::lock_guard l(s_.m);
    if (!s_.converts) return std::nullopt;
    return image;
  }
  std::optional<std::vector<uint8_t>> image_as_tiff(const std::vector<uint8_t>& image, uint64_t max) override {
    return image_as_png(image, max);
  }

 private:
  FakePasteboardState& s_;
};

}  // namespace

std::unique_ptr<Pasteboard> FakeBackend::general_pasteboard() { return std::make_unique<FakePasteboard>(fake_pasteboard); }

}  // namespace platform::fake
