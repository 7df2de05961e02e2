#include "audio/live.h"

#include <pthread.h>

#include <array>
#include <mutex>
#include <vector>

#include "audio/loopback.h"
#include "platform/media_clock.h"
#include "common/log.h"
#include "platform/roles.h"
#include "signal/messages/control.h"

namespace audio::live {

constexpr std::string_view kLog = "vellmar_kavro::media";
namespace ch = kavro::signal::messages::channel;

namespace {

std::mutex g_viewers_mutex;
std::vector<common::queue::Sender<opus::Packet>>& viewers() {
  static auto* v = new std::vector<common::queue::Sender<opus::Packet>>();
  return *v;
}

struct Stream {
  std::unique_ptr<sck::Loopback> loopback;
  std::unique_ptr<opus::Encoder> encoder;
  std::vector<int16_t> scratch;
  std::array<int16_t, opus::kFrameSamples> frame{};
  std::vector<uint8_t> out;
  opus::Timeline timeline;
};

// True when the stop queue yields a message or is closed within `ns`.
bool stopped_within(common::queue::Receiver<bool>& stop, int64_t ns) {
  auto r = stop.recv(std::chrono::nanoseconds(ns));
  return r.ok() || r.error() == common::queue::RecvError::Disconnected;
}

int64_t now_ns() { return common::clock::monotonic_now().ns; }

}  // namespace

AudioTrack subscribe() {
  auto [tx, rx] = common::queue::bounded<opus::Packet>(kTrackCapacity);
  std::lock_guard l(g_viewers_mutex);
  viewers().push_back(std::move(tx));
  return std::move(rx);
}

void fan_out(const opus::Packet& packet) {
  std::lock_guard l(g_viewers_mutex);
  auto& v = viewers();
  for (auto it = v.begin(); it != v.end();) {
    auto r = it->try_send(packet);
    if (!r && r.error() == common::queue::SendError::Disconnected) {
      it = v.erase(it);
    } else {
      ++it;
    }
  }
}

void capture(std::shared_ptr<Shared> shared, common::queue::Receiver<bool> stop, Timing timing) {
  std::optional<Stream> stream;
  std::optional<int64_t> epoch;
  bool failure_logged = false;
  std::optional<int64_t> last_check;
  for (;;) {
    const int64_t now = now_ns();
    if (!last_check || now - *last_check >= timing.device_check_ns) {
      last_check = now;
      auto device = platform::backend().audio().default_output_device();
      if (!device || *device == 0) {
        shared->endpoint.store(2);
        stream.reset();
        failure_logged = false;
      } else {
        shared->endpoint.store(1);
      }
    }
    if (!stream && shared->endpoint.load() == 1) {
      if (!epoch) epoch = now_ns();
      auto loopback = sck::Loopback::open();
      std::string failure;
      if (loopback) {
        auto enc = opus::encoder();
        if (enc) {
          stream.emplace();
          stream->loopback = std::move(*loopback);
          stream->encoder = std::move(*enc);
          const int64_t opened = now_ns();
          stream->timeline.base = static_cast<uint64_t>((opened - *epoch) / 1'000'000 / 10) * opus::kFrameTicks;
          stream->timeline.started_ns = opened;
          common::log::info(kLog, "kavro: host audio capture is running");
          failure_logged = false;
        } else {
          failure = enc.error().text();
        }
      } else {
        failure = loopback.error();
      }
      if (!stream && !failure_logged) {
        common::log::error(kLog, "kavro: host audio is not capturing: {}", failure);
        failure_logged = true;
      }
    }
    if (!stream) {
      if (stopped_within(stop, timing.retry_ns)) return;
      continue;
    }
    Stream& s = *stream;
    s.scratch.clear();
    auto drained = s.loopback->drain(s.scratch);
    std::optional<std::string> lost;
    if (!drained) {
      lost = drained.error();
    } else {
      auto& t = s.timeline;
      t.pending.insert(t.pending.end(), s.scratch.begin(), s.scratch.end());
      t.keep_pace(now_ns());
      uint64_t ts = 0;
      while (t.cut(s.frame.data(), ts)) {
        if (shared->muted.load()) continue;
        auto encoded = s.encoder->encode(s.frame.data(), s.frame.size(), s.out);
        if (!encoded) {
          lost = encoded.error().text();
          break;
        }
        fan_out(opus::Packet{s.out, ts});
      }
    }
    if (lost) {
      common::log::warn(kLog, "kavro: host audio capture stopped: {}", *lost);
      stream.reset();
      if (stopped_within(stop, timing.retry_ns)) return;
      continue;
    }
    if (stopped_within(stop, timing.pass_ns)) return;
  }
}

Audio::~Audio() { stop(); }

common::Status<std::string> Audio::start(session::SessionHandle&) {
  auto [tx, rx] = common::queue::bounded<bool>(1);
  stop_ = std::move(tx);
  // A thread of an earlier start that was never stopped is let go without waiting; a
  // joinable thread must not be destroyed.
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_.reset();
  try {
    thread_.emplace([shared = shared_, rx = std::move(rx), timing = timing_]() mutable {
      pthread_setname_np(pthread_self(), "kavro-audio");
      try {
        capture(std::move(shared), std::move(rx), timing);
      } catch (const std::exception& e) {
        common::log::error(kLog, "kavro: host audio thread ended: {}", e.what());
      } catch (...) {
        common::log::error(kLog, "kavro: host audio thread ended");
      }
    });
  } catch (const std::system_error& e) {
    stop_.reset();
    return common::err(std::string("could not start the audio thread: ") + e.what());
  }
  return common::ok;
}

void Audio::stop() {
  stop_.reset();
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  std::lock_guard l(g_viewers_mutex);
  viewers().clear();
}

common::Status<std::string> Audio::on_message(session::Channel channel, bool, std::span<const uint8_t> bytes) {
  if (channel != session::Channel::KavroControl) return common::ok;
  auto record = ch::Control::deserialize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return common::ok;
  const auto* mute = std::get_if<ch::Mute>(&record->body);
  if (!mute) return common::ok;
  shared_->muted.store(mute->on);
  common::log::info(kLog, "kavro: host audio {}", (mute->on ? "muted" : "unmuted"));
  return common::ok;
}

void Audio::status(session::FeatureStatus& status) {
  switch (shared_->endpoint.load()) {
    case 1: status.audio = ipc::AudioState::Ok; break;
    case 2: status.audio = ipc::AudioState::NoEndpoint; break;
    default: break;
  }
}

std::unique_ptr<session::Feature> feature() { return std::make_unique<Audio>(); }

}  // namespace audio::live
