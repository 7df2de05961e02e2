#include "transport/rtc/send_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace transport::rtc {

void SendBatch::add(const Addr& to, std::vector<std::uint8_t> bytes) {
  to_.push_back(to);
  bytes_.push_back(std::move(bytes));
}

void SendBatch::prepare() {
  const std::size_t n = bytes_.size();
  names_.resize(n);
  iov_.resize(n);
  messages_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const socklen_t len = to_[i].to_sockaddr(names_[i]);
    iov_[i] = {bytes_[i].data(), bytes_[i].size()};
    std::memset(&messages_[i], 0, sizeof messages_[i]);
    messages_[i].msg_hdr.msg_name = &names_[i];
    messages_[i].msg_hdr.msg_namelen = len;
    messages_[i].msg_hdr.msg_iov = &iov_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
}

std::size_t SendBatch::send_from(int fd, std::size_t first, int& error) {
  const std::size_t count = std::min(kPerCall, bytes_.size() - first);
  for (;;) {
    const int r = send_many_(fd, &messages_[first], static_cast<unsigned int>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) return std::min(std::size_t(r), count);
    if (r < 0 && errno == EINTR) continue;
    // sendmmsg reports the first datagram's failure only when it sent none.
    error = r < 0 ? errno : EAGAIN;
    return 0;
  }
}

}  // namespace transport::rtc
