// The real sides of the session loop's ports: the room socket, WebRTC peers on their own
// UDP sockets, standard output, the monotonic clock, the re-dial thread and the audio
// fan-out.
#pragma once

#include <memory>
#include <optional>

#include "session/host/ports.h"
#include "signal/socket.h"

namespace session::host {

class RoomSocketLink final : public RoomLink {
 public:
  explicit RoomSocketLink(kavro::signal::socket::RoomSocket socket) : socket_(std::move(socket)) {}
  std::optional<kavro::signal::client::Incoming> poll() override { return socket_.poll(); }
  common::Status<std::string> send_text(std::string_view text) override { return socket_.send_text(text); }
  void close(std::uint16_t code, std::string_view reason) override { socket_.close(code, reason); }
  bool ended() const override { return socket_.ended(); }
  int fd() const override { return socket_.fd(); }
  bool drained() const override { return socket_.drained(); }

 private:
  kavro::signal::socket::RoomSocket socket_;
};

class SystemBinder final : public PeerBinder {
 public:
  common::Result<std::unique_ptr<Peer>, transport::rtc::Error> bind(PeerConfig config) override;
  std::optional<transport::Addr> local_toward(const transport::Addr& remote) override;
};

class StdoutService final : public ServiceOut {
 public:
  common::Status<std::string> emit(const ipc::Event& event) override;
};

class SystemClock final : public LoopClock {
 public:
  Instant now() const override { return common::clock::monotonic_now(); }
  void sleep(Duration d) override;
  bool sleep_until_woken(Duration d, int wake_fd) override;
};

class ThreadRedialer final : public Redialer {
 public:
  common::Status<std::string> start(std::string url, std::string site, std::string machine, bundle::Secret token,
                                    common::queue::Sender<RedialResult> result) override;
};

// A new subscription to the audio fan-out, as a peer reads it.
std::unique_ptr<transport::rtc::AudioFeed> audio_feed();

// The local IPv4 address this machine would use toward `remote` (nothing is sent): none for
// IPv6, a failure or an unspecified answer.
std::optional<transport::Addr> bind_addr_toward(const transport::Addr& remote);

}  // namespace session::host
