// One pass of the session loop over 8 idle peers (each polled with an eighth of 2 ms as
// its read wait) must stay within 2.5 ms. Baseline in the same run: the same eight waits
// on bare UDP sockets, which is the floor any pass is built on.
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sdp_offers.h"
#include "transport/rtc/peer.h"

namespace rtc = transport::rtc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPeers = 8;
constexpr int kPasses = 1000;
constexpr auto kShare = std::chrono::nanoseconds(2'000'000 / kPeers);

// The viewer's offer without its candidates: idle peers send nothing anywhere.
std::string offer_without_candidates() {
  std::string in = kChromiumOffer, out;
  std::size_t at = 0;
  while (at < in.size()) {
    auto nl = in.find('\n', at);
    std::string line = in.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    if (line.rfind("a=candidate:", 0) != 0) out += line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

struct Figures {
  double median_us, p99_us, max_us;
};

Figures summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

}  // namespace

int main() {
  // The default 50 us timer slack would stretch each of the eight short waits.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  auto local = *transport::Addr::parse_ip("127.0.0.1", 0);
  std::vector<std::unique_ptr<rtc::RtcPeer>> peers;
  const std::string offer = offer_without_candidates();
  for (int i = 0; i < kPeers; ++i) {
    auto p = rtc::RtcPeer::bind({.local = local, .bitrate = 20'000'000});
    if (!p.ok()) {
      std::fprintf(stderr, "bind: %s\n", p.error().message.c_str());
      return 1;
    }
    if (auto a = p.value()->accept_offer(offer); !a.ok()) {
      std::fprintf(stderr, "offer: %s\n", a.error().message.c_str());
      return 1;
    }
    peers.push_back(std::move(p.value()));
  }
  std::vector<rtc::PeerEvent> events;
  std::vector<double> pass_us;
  for (int n = 0; n < kPasses; ++n) {
    auto t0 = Clock::now();
    auto now = common::clock::monotonic_now();
    for (auto& p : peers) {
      events.clear();
      (void)p->poll(now, kShare, events);
    }
    pass_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = local.to_sockaddr(ss);
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    fds.push_back(fd);
  }
  std::vector<double> base_us;
  const timespec wait{0, static_cast<long>(kShare.count())};
  for (int n = 0; n < kPasses; ++n) {
    auto t0 = Clock::now();
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      ::ppoll(&p, 1, &wait, nullptr);
    }
    base_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  for (int fd : fds) ::close(fd);

  Figures pass = summarise(pass_us), base = summarise(base_us);
  std::printf("idle pass over %d peers, %d passes, read wait %lld ns each\n", kPeers, kPasses,
              static_cast<long long>(kShare.count()));
  std::printf("  peers:        median %.0f us  p99 %.0f us  max %.0f us\n", pass.median_us, pass.p99_us, pass.max_us);
  std::printf("  bare sockets: median %.0f us  p99 %.0f us  max %.0f us\n", base.median_us, base.p99_us, base.max_us);
  std::printf("  ratio peers/bare (median): %.3f; the peers' own work: %.0f us a pass\n",
              pass.median_us / base.median_us, pass.median_us - base.median_us);
  std::printf("  target: median pass <= 2500 us: %s\n", pass.median_us <= 2500 ? "met" : "NOT met");
  return 0;
}
