// The batched send: datagrams leave in order and whole through a real loopback socket in
// fewer calls than datagrams, and a call that takes part of a batch, is interrupted or
// refuses one datagram loses nothing else and keeps the order.
#include "transport/rtc/send_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

namespace transport::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes datagram(std::size_t i) {
  Bytes b(100 + (i * 37) % 1100);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(i + k);
  return b;
}

struct Socket {
  int fd = -1;
  Addr addr{};
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
  }
  ~Socket() { ::close(fd); }
};

TEST(SendBatch, LoopbackKeepsOrderAndBytesInFewerCalls) {
  Socket tx, rx;
  SendBatch batch;
  constexpr std::size_t kCount = SendBatch::kPerCall + 44;  // more than one call's worth
  for (std::size_t i = 0; i < kCount; ++i) batch.add(rx.addr, datagram(i));
  std::vector<std::size_t> done;
  const std::size_t calls = batch.flush(tx.fd, [&](std::size_t i, int error) {
    EXPECT_EQ(error, 0) << i;
    done.push_back(i);
  });
  EXPECT_TRUE(batch.empty());
  EXPECT_GE(calls, 2u);
  EXPECT_LT(calls, 10u);
  ASSERT_EQ(done.size(), kCount);
  Bytes buf(2048);
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(done[i], i);
    const ssize_t n = ::recv(rx.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0) << "datagram " << i << " missing";
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), datagram(i)) << "datagram " << i;
  }
  EXPECT_LT(::recv(rx.fd, buf.data(), buf.size(), MSG_DONTWAIT), 0);
}

// What the scripted system call does on each call: take this many (capped by what it is
// given), or fail with this errno.
struct Step {
  int take;
  int error;
};
std::deque<Step> script;
std::vector<std::string> seen;  // the first byte of each datagram taken, in order

int scripted(int, mmsghdr* m, unsigned int count, int flags) {
  EXPECT_TRUE(flags & MSG_DONTWAIT);
  Step s = script.empty() ? Step{int(count), 0} : script.front();
  if (!script.empty()) script.pop_front();
  if (s.error != 0) {
    errno = s.error;
    return -1;
  }
  const unsigned int n = std::min<unsigned int>(count, unsigned(s.take));
  for (unsigned int i = 0; i < n; ++i)
    seen.push_back(std::to_string(static_cast<const std::uint8_t*>(m[i].msg_hdr.msg_iov->iov_base)[0]));
  return int(n);
}

TEST(SendBatch, PartialSendsResumeAndARefusalCostsOnlyItsDatagram) {
  struct Case {
    const char* what;
    std::deque<Step> script;
    std::vector<int> errors;  // per datagram, 0 sent
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"all at once", {}, {0, 0, 0, 0, 0}, {"0", "1", "2", "3", "4"}},
      {"partial, then the rest", {{2, 0}}, {0, 0, 0, 0, 0}, {"0", "1", "2", "3", "4"}},
      {"one at a time", {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, {0, 0, 0, 0, 0}, {"0", "1", "2", "3", "4"}},
      {"interrupted before any went", {{0, EINTR}, {3, 0}}, {0, 0, 0, 0, 0}, {"0", "1", "2", "3", "4"}},
      {"refused in the middle", {{3, 0}, {0, EAGAIN}}, {0, 0, 0, EAGAIN, 0}, {"0", "1", "2", "4"}},
      {"refused at the start, twice", {{0, ENOBUFS}, {0, EAGAIN}}, {ENOBUFS, EAGAIN, 0, 0, 0}, {"2", "3", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = c.script;
    seen.clear();
    SendBatch batch(&scripted);
    const Addr to = *Addr::parse_ip("127.0.0.1", 9);
    for (std::uint8_t i = 0; i < 5; ++i) batch.add(to, Bytes{i, 0xAA});
    std::vector<int> errors;
    batch.flush(-1, [&](std::size_t i, int error) {
      EXPECT_EQ(i, errors.size());
      errors.push_back(error);
    });
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(seen, c.taken);
    EXPECT_TRUE(batch.empty());
  }
}

}  // namespace
}  // namespace transport::rtc
