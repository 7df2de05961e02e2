// Prints the cost of one governor pass over 64 viewers (each viewer's report, the uplink
// split, the shares handed back) and of one pacer decision, each as nanoseconds per call and
// as a ratio against an empty loop measured in the same run.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "transport/governor.h"
#include "transport/pacer.h"
#include "transport/uplink.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::clock::Instant;

template <class T>
void keep(T&& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

template <class F>
double ns_per_call(long iterations, F&& body) {
  const auto start = Clock::now();
  for (long i = 0; i < iterations; ++i) body(i);
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / double(iterations);
}

}  // namespace

int main() {
  using namespace transport;
  constexpr int kViewers = 64;
  constexpr long kPasses = 20'000;
  constexpr long kDecisions = 20'000'000;

  std::vector<governor::Governor> govs;
  std::vector<std::string> ids;
  for (int v = 0; v < kViewers; ++v) {
    govs.emplace_back(governor::GovernorConfig{50ms, 30s, 2s, {20'000'000, 60, session::quality::ResolutionClass::Native}, 2'500'000});
    govs.back().set_path_profile(governor::PathProfile::Direct);
    ids.push_back("viewer-" + std::to_string(v));
  }
  const governor::UplinkBudget budget(100'000'000, 500'000);
  std::vector<governor::UplinkClaim> claims(kViewers);
  pacer::Counters counters;
  Instant now{1'000'000'000};

  const double empty = ns_per_call(kDecisions, [&](long i) { keep(i); });

  const double pass = ns_per_call(kPasses, [&](long i) {
    now += 500ms;
    counters.frames_refused = std::uint64_t(i % 7 == 0);
    for (int v = 0; v < kViewers; ++v) {
      keep(govs[std::size_t(v)].on_report(now, counters));
      claims[std::size_t(v)] = {ids[std::size_t(v)], govs[std::size_t(v)].path_cap(), v == 0};
    }
    const auto shares = budget.allocate(claims);
    for (int v = 0; v < kViewers; ++v) govs[std::size_t(v)].set_uplink_share(shares[std::size_t(v)].share);
    keep(shares);
  });

  pacer::SendPacer pacer(20'000'000, 60, now);
  const double decision = ns_per_call(kDecisions, [&](long i) {
    now += 1ms;
    keep(pacer.admit(now, 40'000 + std::uint64_t(i & 1023), (i & 255) == 0));
  });

  std::printf("empty loop:                      %8.2f ns/iteration\n", empty);
  std::printf("governor pass over %d viewers:   %8.1f ns/pass  (%.0f x empty loop)\n", kViewers, pass, pass / empty);
  std::printf("pacer decision:                  %8.2f ns/call  (%.1f x empty loop)\n", decision, decision / empty);
  return 0;
}
