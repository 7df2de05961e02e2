#include "transport/rtc/dtls.h"

namespace transport::rtc::dtls {

struct Certificate::Impl {};

struct Endpoint::Impl {
  Config config;
  std::optional<std::string> remote;
  std::optional<SrtpKeying> keying;
};

KeyLengths key_lengths(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::Aes128CmSha1_80:
    case SrtpProfile::Aes128CmSha1_32: return {16, 14};
    case SrtpProfile::AeadAes128Gcm: return {16, 12};
    case SrtpProfile::AeadAes256Gcm: return {32, 12};
  }
  return {16, 14};
}

std::optional<std::string> canonical_fingerprint(std::string_view) { return std::nullopt; }
common::Result<Certificate, std::string> Certificate::generate() { return common::err(std::string("not built yet")); }

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;
common::Result<Endpoint, std::string> Endpoint::create(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  return Endpoint(std::move(impl));
}
void Endpoint::start(Instant) {}
void Endpoint::handle_datagram(Instant, std::span<const std::uint8_t>) {}
void Endpoint::handle_timeout(Instant) {}
common::Status<std::string> Endpoint::send(std::span<const std::uint8_t>) { return common::err(std::string("not built yet")); }
void Endpoint::close() {}
std::optional<Bytes> Endpoint::poll_datagram() { return std::nullopt; }
std::optional<Event> Endpoint::poll_event() { return std::nullopt; }
std::optional<Instant> Endpoint::next_timeout() const { return std::nullopt; }
State Endpoint::state() const { return State::New; }
const std::string& Endpoint::local_fingerprint() const { return impl_->config.certificate.fingerprint(); }
const std::optional<std::string>& Endpoint::remote_fingerprint() const { return impl_->remote; }
const std::optional<SrtpKeying>& Endpoint::srtp_keying() const { return impl_->keying; }

}  // namespace transport::rtc::dtls
