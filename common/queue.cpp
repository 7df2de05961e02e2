#include "common/queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace common::queue {

std::shared_ptr<Waker> Waker::create() {
  std::shared_ptr<Waker> w(new Waker());
#if defined(__linux__)
  w->read_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!w->read_) return nullptr;
#else
  int p[2];
  if (::pipe(p) != 0) return nullptr;
  w->read_.reset(p[0]);
  w->write_.reset(p[1]);
  for (int fd : p) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
#endif
  return w;
}

void Waker::wake() const {
  const int fd = write_ ? write_.get() : read_.get();
  if (fd < 0) return;
#if defined(__linux__)
  const std::uint64_t one = 1;
#else
  const unsigned char one = 1;
#endif
  // A full counter or pipe already wakes the poll; nothing is lost by dropping this one.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // After the write: a clear that sees the flag finds the descriptor readable. One that runs
  // between the two leaves it readable a turn longer, and the next clear empties it.
  armed_.store(true);
}

bool Waker::clear() const {
  if (!armed_.exchange(false)) return false;
  unsigned char buf[64];
  while (::read(read_.get(), buf, sizeof buf) > 0 || errno == EINTR) {
#if defined(__linux__)
    break;  // one read empties the counter
#endif
  }
  return true;
}

}  // namespace common::queue
