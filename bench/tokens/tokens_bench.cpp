// Token verification and bundle parsing, against raw Ed25519 verification of the same
// signed bytes measured in the same run. Prints per-operation times and the ratios.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/fixture.h"
#include "bundle/token.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double ns_per_op(int iterations, F&& op) {
  for (int i = 0; i < iterations / 10; ++i) op(i);  // warm-up
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) op(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

std::atomic<int> g_sink{0};

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  fixture::Signer signer(7);
  const std::int64_t now = 1700000000;

  // Distinct token ids, so every verification runs to the end.
  std::vector<std::string> tokens;
  tokens.reserve(iterations);
  for (int i = 0; i < iterations; ++i) {
    std::string claims = R"({"iss":"vellmar-api","aud":"kavro-host","role":"viewer","site":"site_a","machine":"mac-01",)"
                         R"("sid":"sess-1","viewer":"v-1","ctl":true,"fp":"sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:)"
                         R"(AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89","iat":1699999990,"exp":1700000030,"jti":"j)" +
                         std::to_string(i) + "\"}";
    tokens.push_back(signer.token(R"({"alg":"EdDSA","kid":"k1"})", claims));
  }
  auto keyset = bundle::Keyset::from_keys({{"k1", "EdDSA", signer.public_b64()}});
  if (!keyset) return 1;
  const std::string fp = "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  bundle::Expected expected{"kavro-host", "site_a", "mac-01", "sess-1", fp};
  bundle::TokenClock clock(now);

  // Baseline: libsodium's verification of the very bytes each token signs.
  std::vector<std::pair<std::string, std::string>> raw;  // signed part, signature
  raw.reserve(tokens.size());
  for (const auto& t : tokens) {
    auto d2 = t.rfind('.');
    auto sig = common::base64::decode_url(std::string_view(t).substr(d2 + 1));
    raw.emplace_back(t.substr(0, d2), std::string(sig->begin(), sig->end()));
  }
  double raw_ns = ns_per_op(iterations, [&](int i) {
    const auto& [msg, sig] = raw[i];
    g_sink += crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), signer.pk);
  });

  bundle::JtiSet seen;
  int failures = 0;
  double verify_ns = ns_per_op(iterations, [&](int i) {
    if (i == 0) seen = bundle::JtiSet();  // the warm-up spent the first ids
    if (!keyset->verify(tokens[i], expected, clock, seen)) ++failures;
  });

  const std::string bundle_text = fixture::bundle_text(signer);
  double parse_ns = ns_per_op(iterations, [&](int) {
    auto b = bundle::Bundle::parse(bundle_text, bundle::kAgentVersion, bundle::kProtocolVersion);
    g_sink += b.ok();
  });

  std::printf("iterations                 %d\n", iterations);
  std::printf("raw ed25519 verify         %9.0f ns/op\n", raw_ns);
  std::printf("token verify (full)        %9.0f ns/op  ratio to raw verify %.2f\n", verify_ns, verify_ns / raw_ns);
  std::printf("bundle parse (1 key)       %9.0f ns/op  ratio to raw verify %.2f\n", parse_ns, parse_ns / raw_ns);
  std::printf("token verifications refused %d (expected 0)\n", failures);
  return failures == 0 ? 0 : 1;
}
