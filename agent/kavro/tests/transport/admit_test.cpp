#include "transport/admit.h"

#include <gtest/gtest.h>

#include <map>

namespace transport::ice_policy {
namespace {

class TableResolver final : public MdnsResolver {
 public:
  std::map<std::string, Addr, std::less<>> names;
  std::vector<std::string> asked;
  std::optional<Addr> resolve(std::string_view name) override {
    asked.emplace_back(name);
    const auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
};

Addr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Addr{false, {a, b, c, d}}; }

std::string describe(const Admission& a) {
  if (std::holds_alternative<Unchanged>(a)) return "unchanged";
  if (const auto* r = std::get_if<Rewritten>(&a)) return "rewritten:" + r->line;
  return "drop:" + std::string(to_string(std::get<DropReason>(a)));
}

TEST(CandidateAdmission, Table) {
  TableResolver resolver;
  resolver.names["4f1c.local"] = v4(192, 168, 1, 7);
  resolver.names["Cam.LOCAL."] = v4(192, 168, 1, 8);
  struct Case {
    std::string_view line;
    std::string want;
  };
  const std::vector<Case> cases{
      {"candidate:1 1 UDP 100 192.168.1.5 999 typ host generation 0 ufrag x", "unchanged"},
      {"1 1 udp 100 192.168.1.5 999 typ host", "unchanged"},
      {"candidate:1 1 TCP 100 192.168.1.5 999 typ host tcptype active", "drop:Tcp"},
      {"candidate:1 1 udpx 100 192.168.1.5 999 typ host", "drop:Tcp"},
      {"candidate:1 1 UDP 100 192.168.1.5 999 typ lan", "drop:Malformed"},
      {"candidate:1 1 UDP 100 192.168.1.5 65536 typ host", "drop:Malformed"},
      {"candidate:1 1 UDP 100 192.168.1.5 -1 typ host", "drop:Malformed"},
      {"candidate:1 1 UDP 100 192.168.1.5 +999 typ srflx raddr 0.0.0.0 rport 0", "unchanged"},
      {"candidate:1 1 UDP 100 192.168.1.5 999 type host", "drop:Malformed"},
      {"candidate:1 1 UDP 100 192.168.1.5 999 typ", "drop:Malformed"},
      // The prefix is case-sensitive; another spelling is just part of the foundation.
      {"Candidate:1 1 UDP 100 192.168.1.5 999 typ host", "unchanged"},
      {"  candidate:1  1\tudp 100  4f1c.local 5000 typ host  generation 0 ",
       "rewritten:candidate:1 1 udp 100 192.168.1.7 5000 typ host generation 0"},
      {"candidate:2 1 udp 100 Cam.LOCAL. 5000 typ host", "rewritten:candidate:2 1 udp 100 192.168.1.8 5000 typ host"},
      {"candidate:3 1 udp 100 .local 5000 typ host", "unchanged"},
      {"candidate:4 1 udp 100 gone.local 5000 typ host", "drop:UnresolvedMdns"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(admit_remote(c.line, resolver)), c.want) << c.line;
  // Names are resolved as written, trailing dot included.
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{"4f1c.local", "Cam.LOCAL.", "gone.local"}));
}

TEST(CandidateAdmission, RewriteReplacesOnlyTheAddressField) {
  Addr v6{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(rewrite_address("candidate:a.local 1 udp 1 a.local 9 typ host raddr a.local", "a.local", v6),
            "candidate:a.local 1 udp 1 2001:db8::1 9 typ host raddr a.local");
}

}  // namespace
}  // namespace transport::ice_policy
