#include "session/host/capture_thread.h"

#include <algorithm>
#include <cmath>

#include "capture/capture_source.h"
#include "common/log.h"
#include "cursor/tracker.h"
#include "platform/media_clock.h"
#include "platform/display_outputs.h"
#include "platform/pixel_buffer.h"
#include "session/host/run.h"
#include "transport/rtc/sdp.h"

namespace session::host {
namespace {

constexpr std::string_view T = "vellmar_kavro::session::host::capture";
namespace ch = kavro::signal::messages::channel;
using namespace std::chrono_literals;

Instant mono_now() { return common::clock::monotonic_now(); }

std::uint32_t display_dpi(const capture::OutputInfo& output) {
  auto id = platform::macos::display_for_pixel_rect(output.rect);
  if (!id) return 96;
  auto mode = platform::macos::mode_sizes(*id);
  if (!mode || mode->width <= 0) return 96;
  return static_cast<std::uint32_t>(std::llround(96.0 * mode->pixel_width / mode->width));
}

ch::CursorShape full_shape(const cursor::CachedShape& s) {
  ch::CursorShape r;
  r.id = s.id;
  r.hot_x = static_cast<std::uint16_t>(s.image.hot_x);
  r.hot_y = static_cast<std::uint16_t>(s.image.hot_y);
  r.w = static_cast<std::uint16_t>(s.image.width);
  r.h = static_cast<std::uint16_t>(s.image.height);
  if (s.image.scale > 1) r.scale = static_cast<std::uint16_t>(s.image.scale);
  r.dpi = static_cast<std::uint16_t>(s.dpi);
  r.png = s.png;
  return r;
}

// The thread's state between turns.
class Capture {
 public:
  explicit Capture(CaptureCtx ctx) : ctx_(std::move(ctx)) {}
  void run();

 private:
  enum class Leave { Pause, Display, End };
  bool open();
  std::optional<Leave> commands();
  std::optional<Leave> turn();
  bool serve(TierPass& pass, const capture::Frame& frame, bool repeat, Instant now, bool& failed);
  void sample(const cursor::PointerSample& s, std::vector<ch::Cursor>& out);
  bool paused();
  void stopped(Outcome o) { (void)ctx_.to_loop.try_send(FromWorker{from_worker::Stopped{o}}); }
  bool stopping() const { return ctx_.stop->load(); }

  CaptureCtx ctx_;
  std::vector<TierEncode> tiers_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> announced_;
  std::optional<capture::Rect> placed_;  // where the announced source lies on the desktop
  std::optional<std::string> last_backend_;
  std::unique_ptr<platform::macos::CaptureSource> source_;
  std::optional<cursor::CursorTracker> tracker_;
  struct LastPointer {
    std::int64_t x = 0, y = 0;
    std::optional<bool> visible;
  } pointer_;
  std::uint32_t dpi_ = 96;
  std::vector<TierPass> passes_;
  std::optional<capture::Frame> previous_;
  bool clean_ = false;
  bool ended_ = false;
  std::uint64_t frames_ = 0, paced_out_ = 0;  // new frames taken, and tier passes the pace skipped
};

void Capture::run() {
  if (stopping()) return;
  for (;;) {
    if (!open()) return;
    std::optional<Leave> leave;
    while (!leave) {
      leave = turn();
      if (!leave && stopping()) leave = Leave::End;
    }
    common::log::debug(T, "kavro: {} new frames captured, {} tier passes left out by the pace", frames_, paced_out_);
    frames_ = paced_out_ = 0;
    passes_.clear();
    tracker_.reset();
    previous_.reset();
    source_.reset();
    if (*leave == Leave::End) return;
    if (*leave == Leave::Pause && !paused()) return;
    if (stopping()) return;
  }
}

bool Capture::open() {
  // Opened again (for a viewer after a pause, or on another display), the capture is retried
  // as a rebuild is while its display is listed: a viewer's arrival must not end a session
  // whose display is there over a start that fails for a while. At start-up a display that
  // cannot be captured ends it at once.
  const auto attempts = announced_ ? capture::sck::Attempts::WhileListed : capture::sck::Attempts::Once;
  for (;;) {
    // A display that went (while paused, or under the running capture) is gone, not asleep,
    // when others are listed: the capture goes on with the main display, as at start-up.
    if (auto id = displays::mac::display_id(ctx_.display); id && platform::macos::display_gone(*id)) {
      const capture::OutputInfo main = main_output(platform::macos::enumerate_outputs());
      common::log::warn(T, "kavro: {} is gone; capturing the main display {} instead", ctx_.display.name, main.name);
      ctx_.display = main;
    }
    auto src = platform::macos::CaptureSource::open(ctx_.display, std::make_shared<std::atomic<std::uint64_t>>(0),
                                                    attempts);
    if (src) {
      source_ = std::move(*src);
      break;
    }
    const auto id = displays::mac::display_id(ctx_.display);
    if (attempts == capture::sck::Attempts::Once || !id || !platform::macos::display_gone(*id) || stopping()) {
      common::log::error(T, "kavro: could not duplicate {}: {}", ctx_.display.name, src.error());
      stopped(Outcome::CaptureUnavailable);
      return false;
    }
  }
  const std::pair<std::uint32_t, std::uint32_t> size{source_->capture().width(), source_->capture().height()};
  const capture::Rect rect = source_->capture().output().rect;
  if (!announced_ || *announced_ != size || placed_ != rect) {
    FromWorker item = announced_ ? FromWorker{from_worker::SourceResized{size.first, size.second, rect}}
                                 : FromWorker{from_worker::Opened{size.first, size.second}};
    if (!ctx_.to_loop.try_send(std::move(item))) return false;
  }
  announced_ = size;
  placed_ = rect;
  tracker_.emplace();
  pointer_ = {};
  dpi_ = display_dpi(ctx_.display);
  passes_.clear();
  apply_tiers(passes_, tiers_, mono_now());
  if (stopping()) return false;
  clean_ = false;
  return true;
}

std::optional<Capture::Leave> Capture::commands() {
  for (;;) {
    auto item = ctx_.commands.try_recv();
    if (!item) {
      if (item.error() == common::queue::RecvError::Empty) return std::nullopt;
      return Leave::End;
    }
    if (auto* s = std::get_if<to_capture::SetTiers>(&*item)) {
      tiers_ = std::move(s->tiers);
      apply_tiers(passes_, tiers_, mono_now());
    } else if (auto* k = std::get_if<to_capture::Keyframe>(&*item)) {
      auto p = std::find_if(passes_.begin(), passes_.end(), [&](const TierPass& x) { return x.settings.codec == k->codec; });
      if (p != passes_.end()) p->force_key = true;
    } else if (std::holds_alternative<to_capture::ResendCursorShape>(*item)) {
      if (tracker_ && tracker_->current_shape())
        (void)ctx_.to_loop.try_send(FromWorker{from_worker::Cursor{ch::Cursor{full_shape(*tracker_->current_shape())}}});
    } else if (auto* d = std::get_if<to_capture::SelectDisplay>(&*item)) {
      ctx_.display = d->output;
      return Leave::Display;
    } else if (std::holds_alternative<to_capture::Pause>(*item)) {
      return Leave::Pause;
    } else if (std::holds_alternative<to_capture::Stop>(*item)) {
      return Leave::End;
    }
  }
}

void Capture::sample(const cursor::PointerSample& s, std::vector<ch::Cursor>& out) {
  auto& cap = source_->capture();
  if (s.visible) {
    const std::int64_t ticks = s.at == 0 ? platform::macos::clock::now_ticks() : s.at;
    if (pointer_.visible != s.visible || pointer_.x != s.x || pointer_.y != s.y) {
      pointer_ = {s.x, s.y, s.visible};
      ch::CursorPos pos;
      pos.x = ch::Cursor::axis_fraction(s.x, cap.width());
      pos.y = ch::Cursor::axis_fraction(s.y, cap.height());
      pos.visible = *s.visible;
      pos.ts_us = static_cast<std::int64_t>(std::min<std::uint64_t>(ctx_.clock.us(ticks), INT64_MAX));
      out.emplace_back().body = pos;
    }
  }
  if (s.shape && tracker_) {
    auto r = tracker_->on_shape(s.shape->shape, s.shape->bytes, dpi_);
    if (auto* rec = std::get_if<cursor::ShapeRecord>(&r)) out.emplace_back().body.emplace<ch::CursorShape>(std::move(*rec));
    if (auto* e = std::get_if<cursor::CursorError>(&r)) common::log::warn(T, "kavro: cursor shape: {}", e->text());
  }
}

std::optional<Capture::Leave> Capture::turn() {
  if (auto leave = commands()) return leave;
  std::vector<ch::Cursor> cursors;
  auto next = source_->capture().next_frame_with(8, [&](const cursor::PointerSample& s) { sample(s, cursors); });
  for (auto& c : cursors) (void)ctx_.to_loop.try_send(FromWorker{from_worker::Cursor{std::move(c)}});
  if (!next) {
    if (next.error().stopped_at_host) {
      (void)ctx_.to_loop.try_send(FromWorker{from_worker::StoppedAtHost{}});
    } else if (auto id = displays::mac::display_id(ctx_.display); id && platform::macos::display_gone(*id)) {
      return Leave::Display;  // the open gives way to the main display
    } else {
      common::log::error(T, "kavro: capture failed: {}", next.error().text);
      stopped(Outcome::CaptureUnavailable);
    }
    return Leave::End;
  }
  bool may_repeat = clean_;
  if (source_->capture().take_restarted()) {
    for (auto& p : passes_) p.drop_encoder();
    may_repeat = false;
  }
  // A source that reopened at another size or place is announced, so that the viewers' pointer
  // follows it; only a new size waits for tiers of its own.
  const std::pair<std::uint32_t, std::uint32_t> size{source_->capture().width(), source_->capture().height()};
  const capture::Rect rect = source_->capture().output().rect;
  if (announced_ && (*announced_ != size || placed_ != rect)) {
    const bool resized = *announced_ != size;
    announced_ = size;
    placed_ = rect;
    (void)ctx_.to_loop.try_send(FromWorker{from_worker::SourceResized{size.first, size.second, rect}});
    if (resized) {
      passes_.clear();
      tiers_.clear();
    }
    may_repeat = false;
  }
  const Instant now = mono_now();
  std::optional<capture::Frame> frame;
  bool repeat = false;
  if (*next) {
    frame = **next;
    previous_ = frame;
    ++frames_;
  } else if (may_repeat && previous_) {
    frame = *previous_;
    frame->ts = platform::macos::clock::now_ticks();
    repeat = true;
  } else {
    clean_ = false;
    return std::nullopt;
  }
  bool failed = false;
  for (auto& pass : passes_) {
    if (!serve(pass, *frame, repeat, now, failed)) {
      ended_ = true;
      return Leave::End;
    }
  }
  clean_ = !failed;
  return std::nullopt;
}

// False when the thread must end (reported already).
bool Capture::serve(TierPass& pass, const capture::Frame& frame, bool repeat, Instant now, bool& failed) {
  if (!repeat) {
    const Duration interval = std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(pass.settings.fps, 1));
    if (!pass.gate.admit(now, interval)) {
      ++paced_out_;
      return true;
    }
  } else if (now < pass.last_encode || now.since(pass.last_encode) < 500ms) {
    return true;
  }
  capture::Frame input = frame;
  if (!pass.scaler && (frame.width != pass.settings.width || frame.height != pass.settings.height)) {
    auto opened = gpu::vt_transfer::PixelTransfer::open(frame, pass.settings.width, pass.settings.height);
    if (!opened) {
      common::log::error(T, "kavro: could not open the downscaler: {}", opened.error().text());
      stopped(Outcome::NoEncoder);
      return false;
    }
    pass.scaler.emplace(std::move(*opened));
  }
  if (pass.scaler) {
    auto scaled = pass.scaler->scale(frame);
    if (!scaled) {
      common::log::warn(T, "kavro: downscale failed: {}", scaled.error().text());
      pass.drop_encoder();
      failed = true;
      return true;
    }
    input = *scaled;
  }
  if (!pass.encoder) {
    const std::size_t before = ctx_.backends.size();
    encode::EncoderParams params{pass.settings.width, pass.settings.height, pass.settings.fps, pass.settings.bitrate,
                                 pass.settings.codec};
    auto made = encode::select::create(ctx_.backends, params, ctx_.compiled);
    if (ctx_.backends.size() != before)
      (void)ctx_.to_loop.try_send(FromWorker{from_worker::Codecs{encode::select::codec_caps(ctx_.backends)}});
    if (!made) {
      common::log::error(T, "kavro: could not open the encoder: {}", made.error().message);
      stopped(Outcome::NoEncoder);
      return false;
    }
    auto& [name, encoder] = *made;
    encoder->set_sink([tx = ctx_.to_loop, drops = ctx_.frame_drops](encode::EncodedFrame f) mutable {
      return hand_over(tx, *drops, std::move(f));
    });
    pass.encoder = std::move(encoder);
    pass.pending_backend = name;
    if (last_backend_ != name) {
      common::log::info(T, "kavro: encoding on {}", name);
      (void)ctx_.to_loop.try_send(FromWorker{from_worker::Encoder{name}});
      last_backend_ = name;
    }
  }
  auto encoded = pass.encoder->encode(input, pass.force_key);
  if (!encoded) {
    common::log::warn(T, "kavro: encode failed: {}", encoded.error().message);
    if (pass.pending_backend) {
      common::log::warn(T, "kavro: {} is out for the rest of this session", *pass.pending_backend);
      ctx_.backends = encode::select::without(ctx_.backends, *pass.pending_backend);
      encode::select::probe_further(ctx_.backends, ctx_.compiled);
      (void)ctx_.to_loop.try_send(FromWorker{from_worker::Codecs{encode::select::codec_caps(ctx_.backends)}});
    }
    pass.drop_encoder();
    failed = true;
    return true;
  }
  pass.last_encode = now;
  pass.pending_backend.reset();
  pass.force_key = false;
  if (*encoded && !hand_over(ctx_.to_loop, *ctx_.frame_drops, std::move(**encoded))) pass.force_key = true;
  return true;
}

bool Capture::paused() {
  for (;;) {
    if (stopping()) return false;
    auto item = ctx_.commands.recv(100ms);
    if (!item) {
      if (item.error() == common::queue::RecvError::Timeout) continue;
      return false;
    }
    if (auto* s = std::get_if<to_capture::SetTiers>(&*item)) tiers_ = std::move(s->tiers);
    if (auto* d = std::get_if<to_capture::SelectDisplay>(&*item)) ctx_.display = d->output;
    if (std::holds_alternative<to_capture::Resume>(*item)) return !stopping();
    if (std::holds_alternative<to_capture::Stop>(*item)) return false;
  }
}

}  // namespace

void apply_tiers(std::vector<TierPass>& passes, const std::vector<TierEncode>& tiers, Instant now) {
  std::vector<TierPass> next;
  for (const auto& tier : tiers) {
    auto old = std::find_if(passes.begin(), passes.end(), [&](const TierPass& p) { return p.settings.codec == tier.codec; });
    if (old != passes.end()) {
      TierPass pass = std::move(*old);
      passes.erase(old);
      const auto& s = pass.settings;
      if (s.width != tier.width || s.height != tier.height || s.fps != tier.fps) {
        pass.drop_encoder();
      } else if (s.bitrate != tier.bitrate && pass.encoder) {
        if (auto moved = pass.encoder->set_bitrate(tier.bitrate); !moved)
          common::log::warn(T, "kavro: could not move the bitrate: {}", moved.error().message);
      }
      pass.settings = tier;
      next.push_back(std::move(pass));
    } else {
      TierPass pass;
      pass.last_encode = now;
      pass.settings = tier;
      pass.force_key = true;
      next.push_back(std::move(pass));
    }
  }
  passes = std::move(next);
}

bool hand_over(common::queue::Sender<FromWorker>& to_loop, std::atomic<std::uint64_t>& drops,
               encode::EncodedFrame frame) {
  auto item = FromWorker{from_worker::Frame{std::make_unique<encode::EncodedFrame>(std::move(frame))}};
  if (to_loop.try_send(std::move(item))) return true;
  drops.fetch_add(1);
  return false;
}

void capture_thread(CaptureCtx ctx) { Capture(std::move(ctx)).run(); }

std::string h264_profile_level_id(std::vector<encode::BackendCaps> backends, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t bitrate, const encode::select::Compiled& compiled) {
  for (const auto& c : encode::select::codec_caps(backends))
    if (c.codec == encode::Codec::H264 && width > 0 && height > 0) {
      // Fitted into the codec's limits as tier planning does, in even sizes.
      std::uint64_t w = std::min(c.max_width, width), h = std::uint64_t{height} * w / width;
      if (h > c.max_height) {
        h = c.max_height;
        w = std::uint64_t{width} * c.max_height / height;
      }
      width = static_cast<std::uint32_t>(w) & ~1u;
      height = static_cast<std::uint32_t>(h) & ~1u;
    }
  if (width < 2 || height < 2) return {};
  auto made = encode::select::create(backends, {width, height, 60, bitrate, encode::Codec::H264}, compiled);
  if (!made) return {};
  platform::PixelBuffer black = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, width, height);
  platform::fill_black(black);
  auto encoded = made->second->encode(capture::Frame{black, platform::macos::clock::now_ticks(), width, height}, true);
  if (!encoded || !*encoded) return {};
  const auto& au = (*encoded)->data;
  // Annex-B units: the SPS (type 7) follows a start code.
  for (std::size_t i = 0; i + 4 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 7) {
      auto id = transport::rtc::sdp::h264_profile_level_id(std::span(au).subspan(i + 3));
      return id ? *id : std::string();
    }
  return {};
}

}  // namespace session::host
