// 200 viewer join/leave cycles through the session loop with real peers (UDP socket, DTLS
// certificate and context, SCTP association, answer with its MAC, tier re-plans): resident
// memory, open descriptors and threads must stay flat. Baseline in the same run: the same
// figures after a warm-up of 10 cycles, so what one-time set-up costs is not counted.
//
// The loop runs in process on a stepped clock: the room client lets at most 10 viewers join
// in 5 minutes, two seconds apart, so a real streamer could only do a few cycles an hour.
// GCC 12 at -O2 reports the strings inside a moved room message as maybe uninitialized when
// the variant holds another alternative (a false positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "harness.h"
#include "main/allocator.h"
#include "sdp_offers.h"
#include "session/host/real.h"

using namespace session::host;
using namespace session::host::testing;

namespace {

struct Figures {
  long rss_kib = 0;
  long fds = 0;
  long threads = 0;
};

Figures measure() {
  Figures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++f.fds;
    ::closedir(d);
    f.fds -= 3;  // ".", ".." and the listing's own descriptor
  }
  return f;
}

// The viewer's offer without its candidates: the peers reach for nobody.
std::string offer_without_candidates() {
  return std::regex_replace(std::string(kChromiumOffer), std::regex("a=candidate:[^\n]*\n"), "");
}

}  // namespace

int main(int argc, char** argv) {
  allocator::settle();  // as the program does
  const int kCycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  fixture::Value b = fixture::bundle_value(fixture::Signer());
  fixture::put(b, "iceServers", fixture::Value::array());
  for (auto& m : b.as_object())
    if (m.first == "enablement") fixture::put(m.second, "sessionCapSeconds", fixture::Value(86400 * 7));
  SystemBinder binder;
  Session s(4, b, &binder);
  const std::string offer = offer_without_candidates();
  int answered = 0, left = 0, n = 0;
  auto cycles = [&](int count) {
    for (int i = 0; i < count; ++i, ++n) {
      const std::string id = "c" + std::to_string(n);
      s.join(id);
      s.run();
      s.offer(id, offer);
      s.run();
      s.bye(id);
      s.run(3);
      answered += int(s.room->sent_of("answer").size());
      left += int(s.service.of("viewer_left").size());
      // What the scripted sides record would grow with the cycles; the session must not.
      s.room->sent.clear();
      s.service.lines.clear();
      (void)s.capture_commands();
      // Past the room client's join spacing and rate window.
      s.clock.clock.advance(std::chrono::seconds(31));
      if (s.ended) return;
    }
  };
  cycles(10);
  const Figures before = measure();
  cycles(kCycles);
  const Figures after = measure();
  if (s.ended || answered != 10 + kCycles || left != 10 + kCycles) {
    std::fprintf(stderr, "the cycles did not go through: %d answers, %d left, ended %d\n", answered, left,
                 int(s.ended.has_value()));
    return 1;
  }
  std::printf("join/leave cycles with real peers: 10 warm-up, then %d\n", kCycles);
  std::printf("%-22s %12s %12s %10s\n", "", "after 10", ("after " + std::to_string(10 + kCycles)).c_str(), "ratio");
  auto row = [](const char* what, long a, long b) {
    std::printf("%-22s %12ld %12ld %10.3f\n", what, a, b, a ? double(b) / double(a) : 0.0);
  };
  row("resident memory (KiB)", before.rss_kib, after.rss_kib);
  row("open descriptors", before.fds, after.fds);
  row("threads", before.threads, after.threads);
  std::printf("growth per cycle: %.1f KiB, %.3f descriptors, %.3f threads\n",
              double(after.rss_kib - before.rss_kib) / kCycles, double(after.fds - before.fds) / kCycles,
              double(after.threads - before.threads) / kCycles);
  return 0;
}
