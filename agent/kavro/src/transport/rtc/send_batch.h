// Datagrams of one socket sent together: a frame's packets leave in a few sendmmsg calls
// rather than one sendto each (with four viewers the per-call cost was most of the session
// loop's sending). Order is kept; a datagram the system refuses is reported and the rest
// still go.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/addr.h"

namespace transport::rtc {

class SendBatch {
 public:
  // The system call, replaceable so that tests can make it take part of a batch or fail.
  using SendMany = int (*)(int fd, mmsghdr* messages, unsigned int count, int flags);
  // Datagrams handed to one call at most (the kernel takes up to UIO_MAXIOV).
  static constexpr std::size_t kPerCall = 256;

  explicit SendBatch(SendMany send_many = &::sendmmsg) : send_many_(send_many) {}

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void add(const Addr& to, std::vector<std::uint8_t> bytes);

  // Sends every datagram added, in the order added, and empties the batch. `done(i, error)`
  // is called once for each, in order: error 0 when the system took datagram i, else the
  // errno that refused it. A call that takes only part of the batch goes on from the first
  // datagram it did not take. Returns the number of system calls made.
  template <class Done>
  std::size_t flush(int fd, Done&& done) {
    prepare();
    std::size_t calls = 0, i = 0;
    while (i < bytes_.size()) {
      int error = 0;
      const std::size_t taken = send_from(fd, i, error);
      ++calls;
      for (std::size_t k = 0; k < taken; ++k) done(i + k, 0);
      i += taken;
      if (error != 0) done(i++, error);
    }
    bytes_.clear();
    to_.clear();
    return calls;
  }

 private:
  void prepare();
  // One call from datagram `first`: how many were taken; `error` set when the next was refused.
  std::size_t send_from(int fd, std::size_t first, int& error);

  SendMany send_many_;
  std::vector<Addr> to_;
  std::vector<std::vector<std::uint8_t>> bytes_;
  // Kept between frames so that a batch allocates nothing once warmed up.
  std::vector<sockaddr_storage> names_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> messages_;
};

}  // namespace transport::rtc
