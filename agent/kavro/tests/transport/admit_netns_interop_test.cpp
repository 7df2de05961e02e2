// Candidate admission with the system resolver, in a network namespace of the test's own.
#include <gtest/gtest.h>

#include "testing/netns/netns.h"
#include "transport/admit.h"

namespace transport::ice_policy {
namespace {

std::string describe(const Admission& a) {
  if (std::holds_alternative<Unchanged>(a)) return "unchanged";
  if (const auto* r = std::get_if<Rewritten>(&a)) return "rewritten:" + r->line;
  return "drop:" + std::string(to_string(std::get<DropReason>(a)));
}

// The system resolver inside a namespace whose hosts file names the viewer's ".local" host.
TEST(CandidateAdmission, SystemResolverReadsTheNamespaceHostsFile) {
  namespace netns = vellmar::testing::netns;
  std::string why;
  if (!netns::Lab::available(&why)) GTEST_SKIP() << why;
  netns::Lab lab;
  netns::Namespace& ns = lab.add("mdns");
  ns.set_hosts("127.0.0.1 localhost\n198.51.100.23 viewer-4f1c.local\n");
  const std::string out = ns.call([] {
    SystemResolver resolver;
    const auto known = admit_remote("candidate:1 1 udp 2122260223 viewer-4f1c.local 54321 typ host", resolver);
    const auto unknown = admit_remote("candidate:1 1 udp 2122260223 nobody-here.local 54321 typ host", resolver);
    return describe(known) + "|" + describe(unknown);
  });
  EXPECT_EQ(out, "rewritten:candidate:1 1 udp 2122260223 198.51.100.23 54321 typ host|drop:UnresolvedMdns");
}

}  // namespace
}  // namespace transport::ice_policy
