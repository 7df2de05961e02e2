#include "capture/screen_capture.h"

#include <algorithm>
#include <limits>

#include "platform/display_outputs.h"
#include "platform/answer.h"
#include "common/log.h"
#include "platform/roles.h"

namespace capture::sck {
namespace {

constexpr std::string_view kLog = "vellmar_kavro::media";

constexpr common::clock::Duration kContentWait = std::chrono::seconds(20);
constexpr common::clock::Duration kStartStopWait = std::chrono::seconds(5);
constexpr common::clock::Duration kRebuild = std::chrono::seconds(10);
constexpr common::clock::Duration kRebuildPause = std::chrono::milliseconds(50);
constexpr size_t kUnknown = kStatusCount - 1;

platform::Clock& clock() { return platform::backend().clock(); }

// Waits for a start or stop answer; the error text, or nothing on success.
std::optional<std::string> await_completion(const std::function<void(platform::Completion)>& call,
                                            const std::string& step) {
  platform::Answer<std::optional<int64_t>> answer;
  call(answer.sender());
  auto got = answer.wait(clock(), kStartStopWait);
  if (!got) return "screencapturekit did not " + step + " within 5 s";
  if (*got) return sck_error(**got, step);
  return std::nullopt;
}

}  // namespace

const std::array<const char*, kStatusCount> kStatusNames = {"complete", "idle",    "blank",  "suspended",
                                                           "started",  "stopped", "unknown"};

std::string sck_error(int64_t code, const std::string& step) {
  if (code == platform::kCaptureDeclined) {
    return "screen recording is not granted: screencapturekit refused to " + step + " (" + std::to_string(code) + ")";
  }
  return "screencapturekit could not " + step + " (" + std::to_string(code) + ")";
}

void Sink::on_sample(const platform::CaptureSample& sample) {
  size_t status = kUnknown;
  if (sample.status && *sample.status >= 0 && *sample.status < static_cast<int64_t>(kUnknown)) {
    status = static_cast<size_t>(*sample.status);
  }
  if (shared_->statuses[status].fetch_add(1) == 0) {
    common::log::debug(kLog, "kavro: first {} frame on this stream", kStatusNames[status]);
  }
  if (status != 0 || !sample.image) return;

  int64_t ts = clock().now().ns;
  if (sample.pts_valid && sample.pts_timescale >= 1) {
    const __int128 ns = static_cast<__int128>(sample.pts_value) * shared_->ticks_per_second / sample.pts_timescale;
    if (ns >= std::numeric_limits<int64_t>::min() && ns <= std::numeric_limits<int64_t>::max()) {
      ts = std::min(ts, static_cast<int64_t>(ns));
    }
  }
  Delivered evicted;
  {
    std::lock_guard lock(shared_->m);
    if (shared_->frames.size() >= shared_->capacity) {
      evicted = std::move(shared_->frames.front());
      shared_->frames.pop_front();
      ++shared_->evicted;
    }
    shared_->frames.push_back({sample.image, ts, sample.image.width(), sample.image.height()});
  }
  shared_->cv.notify_one();
  // `evicted` releases its buffer here, outside the lock.
}

void Sink::on_stop(int64_t code) {
  const bool by_person = code == platform::kCaptureUserStopped;
  if (by_person) {
    common::log::info(kLog, "kavro: the person at the mac stopped the capture from the menu bar, so the session ends");
  } else {
    common::log::warn(kLog, "kavro: the capture stream stopped (screencapturekit {})", std::to_string(code));
  }
  StreamEnd expected = StreamEnd::Running;
  shared_->ended.compare_exchange_strong(expected, by_person ? StreamEnd::EndedByPerson : StreamEnd::Ended);
}

ScreenCapture::ScreenCapture(const OutputInfo& output, Epoch epoch, std::unique_ptr<cursor::PointerSampler> sampler,
                             uint32_t display_id, bool shows_cursor)
    : output_(output), epoch_(std::move(epoch)), sampler_(std::move(sampler)), display_id_(display_id),
      shows_cursor_(shows_cursor) {}

ScreenCapture::~ScreenCapture() { stop(); }

common::Result<std::unique_ptr<ScreenCapture>, std::string> ScreenCapture::open_with(
    const OutputInfo& output, Epoch epoch, std::unique_ptr<cursor::PointerSampler> sampler, bool shows_cursor,
    Attempts attempts) {
  auto id = displays::mac::display_id(output);
  if (!id) return common::err(output.name + " is not a macos display");
  std::unique_ptr<ScreenCapture> c(new ScreenCapture(output, std::move(epoch), std::move(sampler), *id, shows_cursor));
  auto started = attempts == Attempts::Once ? c->start() : c->start_while_listed();
  if (!started) return common::err(std::move(started.error()));
  return c;
}

common::Status<std::string> ScreenCapture::start() {
  stop();
  auto& server = platform::backend().capture();
  if (!server.preflight()) return common::err(std::string("screen recording is not granted to this process"));

  OutputInfo now = displays::mac::output(display_id_);
  const int64_t w = std::max<int64_t>(now.rect.width(), 0), h = std::max<int64_t>(now.rect.height(), 0);
  if (w < 1 || h < 1) return common::err(now.name + " is not attached");

  const common::clock::Instant asked = clock().now();
  platform::Answer<platform::ContentAnswer> content;
  server.shareable_content(content.sender());
  auto got = content.wait(clock(), kContentWait);
  if (!got) return common::err(std::string("screencapturekit did not list the shareable displays within 20 s"));
  if (auto* code = std::get_if<int64_t>(&*got)) return common::err(sck_error(*code, "list the shareable displays"));
  common::log::info(kLog, "kavro: screencapturekit listed the shareable displays in {} ms",
                    std::to_string((clock().now() - asked) / std::chrono::milliseconds(1)));
  const auto& ids = std::get<platform::ShareableContent>(*got).display_ids;
  if (std::find(ids.begin(), ids.end(), display_id_) == ids.end()) {
    return common::err("display-" + std::to_string(display_id_) + " is not a shareable display");
  }

  Live live;
  live.shared = std::make_shared<Shared>();
  live.shared->ticks_per_second = ticks_per_second_;
  live.sink = std::make_shared<Sink>(live.shared);
  platform::StreamSettings settings;
  settings.width = static_cast<uint32_t>(std::min<int64_t>(w, UINT32_MAX));
  settings.height = static_cast<uint32_t>(std::min<int64_t>(h, UINT32_MAX));
  settings.shows_cursor = shows_cursor_;
  settings.max_fps = 60;
  settings.queue_depth = 4;
  auto stream = server.create_stream(display_id_, settings, live.sink);
  if (!stream) return common::err(sck_error(stream.error(), "add the stream output"));
  live.stream = std::move(*stream);
  if (auto failed = await_completion([&](platform::Completion done) { live.stream->start(std::move(done)); },
                                     "start the capture")) {
    return common::err(std::move(*failed));  // `live` and its stream are released here
  }

  common::log::info(kLog, "kavro: capturing {} at {}x{}", now.name, std::to_string(settings.width),
                    std::to_string(settings.height));
  output_ = std::move(now);
  width_ = settings.width;
  height_ = settings.height;
  live_ = std::move(live);
  epoch_seen_ = epoch_ ? epoch_->load() : 0;
  restarted_ = true;
  return common::ok;
}

void ScreenCapture::stop() {
  held_ = {};
  if (!live_) return;
  Live live = std::move(*live_);
  live_.reset();
  if (auto failed = await_completion([&](platform::Completion done) { live.stream->stop(std::move(done)); },
                                     "stop the capture")) {
    common::log::debug(kLog, "kavro: capture stop: {}", *failed);
  }
  std::string counts;
  for (size_t i = 0; i < kStatusCount; ++i) {
    if (i) counts += ", ";
    counts += std::string(kStatusNames[i]) + " " + std::to_string(live.shared->statuses[i].load());
  }
  common::log::debug(kLog, "kavro: {} stream ended, frame statuses: {}", output_.name, counts);
  uint64_t evicted = 0;
  {
    std::lock_guard lock(live.shared->m);
    evicted = live.shared->evicted;
  }
  common::log::debug(kLog, "kavro: {} complete frames gave way to newer ones before they were taken", evicted);
  live.stream.reset();  // no delegate call after this
}

std::array<uint64_t, kStatusCount> ScreenCapture::statuses() const {
  std::array<uint64_t, kStatusCount> out{};
  if (live_)
    for (size_t i = 0; i < kStatusCount; ++i) out[i] = live_->shared->statuses[i].load();
  return out;
}

common::Status<std::string> ScreenCapture::start_while_listed() {
  const common::clock::Instant deadline = clock().now() + kRebuild;
  for (;;) {
    auto started = start();
    if (started) return common::ok;
    // A display that left while others stay is not coming back: the caller moves on.
    if (platform::macos::display_gone(display_id_))
      return common::err("the capture of " + output_.name + " ended: the display is gone");
    if (clock().now() >= deadline)
      return common::err("the capture of " + output_.name + " did not come back: " + started.error());
    common::log::debug(kLog, "kavro: capture rebuild: {}", started.error());
    clock().sleep(kRebuildPause);
  }
}

common::Result<std::optional<Frame>, CaptureError> ScreenCapture::rebuild() {
  common::log::info(kLog, "kavro: rebuilding the capture of {}", output_.name);
  if (auto started = start_while_listed(); !started) return common::err(CaptureError{false, std::move(started.error())});
  return std::optional<Frame>{};
}

common::Result<std::optional<Frame>, CaptureError> ScreenCapture::next_frame_with(uint32_t wait_ms,
                                                                                  const Callback& with) {
  if (sampler_) {
    cursor::PointerSample s = sampler_->sample();
    if (with) with(s);
  }
  if (!live_) return rebuild();
  if (const StreamEnd ended = live_->shared->ended.load(); ended != StreamEnd::Running) {
    if (ended == StreamEnd::EndedByPerson) return common::err(CaptureError{true, "the person at the machine stopped the capture"});
    return rebuild();
  }
  if (epoch_ && epoch_->load() != epoch_seen_) return rebuild();

  Shared& shared = *live_->shared;
  Delivered frame;
  {
    std::unique_lock lock(shared.m);
    clock().wait(lock, shared.cv, std::chrono::milliseconds(wait_ms), [&] { return !shared.frames.empty(); });
    if (shared.frames.empty()) return std::optional<Frame>{};
    frame = std::move(shared.frames.front());
    shared.frames.pop_front();
  }
  if (frame.width != width_ || frame.height != height_) {
    width_ = frame.width;
    height_ = frame.height;
  }
  held_ = frame.buffer;
  return std::optional<Frame>{Frame{frame.buffer, frame.ts, frame.width, frame.height}};
}

}  // namespace capture::sck
