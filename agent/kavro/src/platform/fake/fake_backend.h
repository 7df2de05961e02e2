// A scriptable backend for tests: displays that sleep or sit at Retina scales, power
// assertions that fail, handlers that never answer, streams whose frames and stops
// the test delivers itself, and a clock that moves only when waited on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/event_post.h"
#include "platform/fake/fake_audio.h"
#include "platform/pasteboard.h"
#include "platform/roles.h"
#include "platform/capture_role.h"

namespace platform::fake {

// Time moves only through sleeps, waits that time out, and `advance`.
class FakeClock final : public Clock {
 public:
  common::clock::Instant now() const override { return common::clock::Instant{now_.load()}; }
  void sleep(common::clock::Duration d) override { advance(d); }
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, common::clock::Duration timeout,
            const std::function<bool()>& ready) override;
  void advance(common::clock::Duration d) { now_.fetch_add(d.count() > 0 ? d.count() : 0); }
  void set(common::clock::Instant t) { now_.store(t.ns); }

 private:
  std::atomic<int64_t> now_{1'000'000'000};
};

struct FakeDisplay {
  uint32_t id = 1;
  PointBounds bounds;                  // points
  std::optional<DisplayMode> mode;     // nothing: the mode cannot be read
  bool builtin = false;
  bool main = false;
  bool asleep = false;                 // not listed while asleep
  std::optional<int64_t> wakes_after;  // an asleep display wakes this long after user activity
  std::optional<int64_t> awake_at;
};

// A display of w x h points shown at `scale` pixels per point.
FakeDisplay display(uint32_t id, double x, double y, double w, double h, double scale = 1, double hz = 60);

enum class Reply { Answer, Never };

using PostedEvent = std::variant<MouseEvent, ScrollEvent, KeyEvent>;

// The general pasteboard's content, shared by every pasteboard the fake hands out.
struct FakePasteboardState {
  std::mutex m;
  std::optional<int64_t> access;
  int64_t count = 0;
  std::vector<std::string> types;
  std::map<std::string, std::vector<uint8_t>> data;  // by type; strings as their bytes
  bool writes_fail = false;
  bool converts = false;  // image_as_png / image_as_tiff answer (with the bytes as they are)
  int reads = 0;          // content reads (data or string)
  int counts_asked = 0;   // change count reads: the first is where a reader starts from
  // While set, a write waits in clear_contents (a pasteboard slow to take it), counted in
  // writes_waiting; clearing it and notifying `released` lets the writes go on.
  bool hold_writes = false;
  int writes_waiting = 0;
  std::condition_variable released;
  // Another application copies: new count, these types and data.
  void copy(std::map<std::string, std::vector<uint8_t>> content);
};

class FakeStream;

class FakeBackend final : public Backend,
                          public DisplayServer,
                          public Power,
                          public PointerServer,
                          public CaptureServer,
                          public Permissions {
 public:
  FakeBackend() = default;
  ~FakeBackend() override;

  // Script (set before use, or under lock() while threads run).
  std::mutex& lock() { return m_; }
  std::vector<FakeDisplay> displays_;
  bool list_refused = false;
  std::optional<uint32_t> activity_fails;  // status of a failing declare_user_activity
  std::optional<uint32_t> hold_fails;      // status of a failing hold_display_awake
  std::optional<PointerLocation> pointer_at;
  std::optional<SystemCursor> cursor;
  bool capture_granted = true;
  Reply content_reply = Reply::Answer;
  std::optional<int64_t> content_error;  // answer the content request with this code
  std::optional<int64_t> add_output_error;
  Reply start_reply = Reply::Answer;
  std::optional<int64_t> start_error;
  std::deque<int64_t> start_errors;  // the next starts fail with these, one each, before start_error
  Reply stop_reply = Reply::Answer;
  std::optional<int64_t> stop_error;
  bool post_event = true;
  bool ax_trusted = false;
  std::optional<std::string> pasteboard;
  uint32_t net_address = 0x7f000001;
  uint16_t net_port = 9;
  bool posts_fail = false;  // every post makes no event

  FakeClock fake_clock;
  FakeAudio fake_audio;
  FakePasteboardState fake_pasteboard;

  // Observations.
  std::set<uint32_t> held_assertions() const;
  int activity_declared() const;
  int content_requests() const;
  int streams_created() const;
  StreamSettings last_settings() const;
  // Every event posted through any poster, in order.
  std::vector<PostedEvent> posted() const;
  void clear_posted();
  bool record_post(const PostedEvent& e);
  // The stream made last, while it exists.
  FakeStream* stream();

  // Backend
  Clock& clock() override { return fake_clock; }
  DisplayServer& displays() override { return *this; }
  Power& power() override { return *this; }
  PointerServer& pointer() override { return *this; }
  CaptureServer& capture() override { return *this; }
  Permissions& permissions() override { return *this; }
  std::unique_ptr<EventPoster> event_poster() override;
  AudioServer& audio() override { return fake_audio; }
  std::unique_ptr<Pasteboard> general_pasteboard() override;

  // DisplayServer
  std::optional<std::vector<uint32_t>> active_ids() override;
  std::optional<PointBounds> bounds(uint32_t id) override;
  std::optional<DisplayMode> mode(uint32_t id) override;
  bool is_builtin(uint32_t id) override;
  bool is_main(uint32_t id) override;

  // Power
  common::Result<uint32_t, uint32_t> declare_user_activity(const std::string& name) override;
  common::Result<uint32_t, uint32_t> hold_display_awake(const std::string& name) override;
  void release(uint32_t assertion) override;

  // PointerServer
  std::optional<PointerLocation> location() override;
  std::optional<SystemCursor> current_cursor() override;

  // CaptureServer
  bool preflight() override;
  void shareable_content(std::function<void(ContentAnswer)> done) override;
  common::Result<std::unique_ptr<CaptureStream>, int64_t> create_stream(
      uint32_t display_id, const StreamSettings& settings, std::shared_ptr<StreamDelegate> delegate) override;

  // Permissions
  bool post_event_preflight() override;
  bool accessibility_trusted() override;
  std::optional<std::string> pasteboard_access() override;
  uint32_t local_network_address() override;
  uint16_t local_network_port() override;

 private:
  friend class FakeStream;
  bool listed(const FakeDisplay& d) const;
  const FakeDisplay* find(uint32_t id) const;

  mutable std::mutex m_;
  std::set<uint32_t> held_;
  uint32_t next_assertion_ = 1;
  int activity_ = 0;
  int content_requests_ = 0;
  int streams_created_ = 0;
  StreamSettings last_settings_;
  FakeStream* stream_ = nullptr;
  std::vector<PostedEvent> posted_;
  // Handlers that were never answered are kept so that they are not answered late.
  std::vector<std::function<void(ContentAnswer)>> unanswered_content_;
  std::vector<Completion> unanswered_;
};

// A stream whose samples and stops the test delivers, standing in for the backend's
// serial thread.
class FakeStream final : public CaptureStream {
 public:
  FakeStream(FakeBackend& owner, uint32_t display, std::shared_ptr<StreamDelegate> delegate);
  ~FakeStream() override;
  void start(Completion done) override;
  void stop(Completion done) override;

  uint32_t display() const { return display_; }
  bool running() const { return running_; }
  // Delivers a complete NV12 frame of w x h (presentation time = `pts_ns`, or none).
  void emit_frame(uint32_t w, uint32_t h, std::optional<int64_t> pts_ns = std::nullopt);
  void emit(const CaptureSample& sample);
  void end(int64_t code);

 private:
  FakeBackend& owner_;
  uint32_t display_;
  std::shared_ptr<StreamDelegate> delegate_;
  bool running_ = false;
};

// Installs a fresh fake backend for the life of the guard.
class ScopedFake {
 public:
  ScopedFake();
  ~ScopedFake();
  ScopedFake(const ScopedFake&) = delete;
  ScopedFake& operator=(const ScopedFake&) = delete;
  FakeBackend& operator*() { return *fake_; }
  FakeBackend* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeBackend> fake_;
  std::shared_ptr<Backend> previous_;
};

}  // namespace platform::fake
