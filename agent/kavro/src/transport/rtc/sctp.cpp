#include "transport/rtc/sctp.h"

namespace transport::rtc::sctp {

const char* to_string(SendResult r) {
  switch (r) {
    case SendResult::Sent: return "sent";
    case SendResult::WouldBlock: return "would_block";
    case SendResult::TooLarge: return "too_large";
    case SendResult::NotOpen: return "not_open";
    case SendResult::Failed: return "failed";
  }
  return "failed";
}

struct Association::Impl {
  Config config;
  std::map<std::uint16_t, ChannelInfo> channels;
};

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Association::Association(Association&&) noexcept = default;
Association& Association::operator=(Association&&) noexcept = default;
Association::~Association() = default;

common::Result<Association, std::string> Association::create(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  return Association(std::move(impl));
}
common::Status<std::string> Association::connect(Instant) { return common::err(std::string("not built yet")); }
void Association::handle_packet(Instant, std::span<const std::uint8_t>) {}
void Association::handle_timeout(Instant) {}
common::Result<std::uint16_t, std::string> Association::open_channel(const std::string&, const std::string&) {
  return common::err(std::string("not built yet"));
}
void Association::close_channel(std::uint16_t) {}
SendResult Association::send(std::uint16_t, bool, std::span<const std::uint8_t>) { return SendResult::Failed; }
std::optional<Bytes> Association::poll_packet() { return std::nullopt; }
std::optional<Event> Association::poll_event() { return std::nullopt; }
std::optional<Instant> Association::next_timeout() const { return std::nullopt; }
bool Association::connected() const { return false; }
std::size_t Association::buffered_amount() const { return 0; }
std::size_t Association::buffered_amount(std::uint16_t) const { return 0; }
const std::map<std::uint16_t, ChannelInfo>& Association::channels() const { return impl_->channels; }

}  // namespace transport::rtc::sctp
