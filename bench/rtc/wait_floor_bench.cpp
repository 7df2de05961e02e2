// What one 2 ms read wait of the session loop costs in CPU on this machine, with nothing to
// read: the floor every pass of a still session stands on. Shapes, run in turn (interleaved,
// several rounds, medians printed):
//   bare ppoll      one UDP socket, as a pass read its single peer at first
//   ppoll + waker   the socket and an eventfd, registered anew for each wait
//   epoll set       the socket and a nested epoll set (waker, room socket), made once,
//                   waited on with epoll_pwait2, as the peer's read wait is now
//   idle peer       RtcPeer::poll with a 2 ms share and that wake set, nothing connected
// Figures: microseconds of this thread's CPU a wait, and the share of a core at 500 waits a
// second. The ratio column is each shape against bare ppoll.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "transport/rtc/peer.h"

namespace rtc = transport::rtc;

namespace {

constexpr long kWaitNs = 2'000'000;
constexpr int kWaits = 1500;  // 3 s a shape and round

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

int udp_socket(const transport::Addr& local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = local.to_sockaddr(ss);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) std::abort();
  return fd;
}

void watch(int set, int fd) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &e) != 0) std::abort();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int rounds = std::max(1, std::atoi(std::getenv("VELLMAR_BENCH_ROUNDS") ? std::getenv("VELLMAR_BENCH_ROUNDS") : "3"));
  const auto local = *transport::Addr::parse_ip("127.0.0.1", 0);
  const timespec wait{0, kWaitNs};

  const int sock = udp_socket(local);
  const int waker = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int room = udp_socket(local);  // stands in for the room's socket: never readable
  const int wakes = ::epoll_create1(EPOLL_CLOEXEC);
  watch(wakes, waker);
  watch(wakes, room);
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  watch(set, sock);
  watch(set, wakes);

  auto peer = rtc::RtcPeer::bind({.local = local, .bitrate = 8'000'000, .wake_fd = wakes});
  if (!peer.ok()) {
    std::fprintf(stderr, "bind: %s\n", peer.error().message.c_str());
    return 1;
  }
  std::vector<rtc::PeerEvent> events;

  struct Shape {
    const char* name;
    std::function<void()> wait_once;
    std::vector<double> us;
  } shapes[] = {
      {"bare ppoll",
       [&] {
         pollfd p{sock, POLLIN, 0};
         ::ppoll(&p, 1, &wait, nullptr);
       },
       {}},
      {"ppoll + waker",
       [&] {
         pollfd p[2] = {{sock, POLLIN, 0}, {waker, POLLIN, 0}};
         ::ppoll(p, 2, &wait, nullptr);
       },
       {}},
      {"epoll set",
       [&] {
         epoll_event ready[2];
         ::epoll_pwait2(set, ready, 2, &wait, nullptr);
       },
       {}},
      {"idle peer",
       [&] {
         events.clear();
         (void)peer.value()->poll(common::clock::monotonic_now(), std::chrono::nanoseconds(kWaitNs), events);
       },
       {}},
  };
  for (int r = 0; r < rounds; ++r)
    for (auto& s : shapes) {
      const double c0 = thread_cpu_us();
      for (int i = 0; i < kWaits; ++i) s.wait_once();
      s.us.push_back((thread_cpu_us() - c0) / kWaits);
    }

  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("one 2 ms read wait with nothing to read, %d rounds of %d waits a shape (load %.1f)\n", rounds, kWaits,
              load);
  const double floor = median(shapes[0].us);
  for (auto& s : shapes) {
    const double m = median(s.us);
    std::printf("  %-14s %6.1f us CPU a wait (min %5.1f)  %5.2f %% of a core at 500/s  ratio %.2f\n", s.name, m,
                *std::min_element(s.us.begin(), s.us.end()), m * 500 / 1e4, m / floor);
  }
  for (int fd : {sock, waker, room, wakes, set}) ::close(fd);
  return 0;
}
