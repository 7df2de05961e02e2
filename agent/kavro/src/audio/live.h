// The audio feature: the thread "kavro-audio" drains the system-audio loopback every
// 10 ms, cuts and encodes 10 ms Opus frames once, and offers each packet to every
// subscribed viewer's queue of 50 without waiting. It also follows whether the machine
// has an output device, for the session's status, and lets viewers mute the audio.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "audio/opus.h"
#include "common/queue.h"
#include "model/feature.h"

namespace audio::live {

inline constexpr size_t kTrackCapacity = 50;

// One viewer's receiving end of its packet queue.
using AudioTrack = common::queue::Receiver<opus::Packet>;

struct Shared {
  std::atomic<uint8_t> endpoint{0};  // 0 not checked yet, 1 a default output device, 2 none
  std::atomic<bool> muted{false};
};

// A new viewer queue; dropping the track unsubscribes it (at the next packet).
AudioTrack subscribe();

// Offers a copy of `packet` to every subscribed queue without waiting; closed queues go.
void fan_out(const opus::Packet& packet);

// How often the capture thread does its steps; tests shorten the waits.
struct Timing {
  int64_t pass_ns = 10'000'000;
  int64_t retry_ns = 2'000'000'000;
  int64_t device_check_ns = 2'000'000'000;
};

// The body of "kavro-audio": runs until the stop queue yields or closes.
void capture(std::shared_ptr<Shared> shared, common::queue::Receiver<bool> stop, Timing timing);

class Audio final : public session::Feature {
 public:
  explicit Audio(Timing timing = {}) : timing_(timing) {}
  ~Audio() override;

  std::string name() const override { return "audio"; }
  common::Status<std::string> start(session::SessionHandle& handle) override;
  void stop() override;
  common::Status<std::string> on_message(session::Channel channel, bool has_control,
                                         std::span<const uint8_t> bytes) override;
  void poll(common::clock::Instant, session::Outbox&) override {}
  void on_sas_result(bool) override {}
  void status(session::FeatureStatus& status) override;
  std::vector<session::DisplayInfo> hello_displays() override { return {}; }

  const Shared& shared() const { return *shared_; }

 private:
  Timing timing_;
  std::optional<common::queue::Sender<bool>> stop_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<std::thread> thread_;
};

std::unique_ptr<session::Feature> feature();

}  // namespace audio::live
