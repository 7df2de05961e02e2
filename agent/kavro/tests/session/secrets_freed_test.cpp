// The secrets of the bundle line and of "token" lines leave no copies in released heap
// memory: every block freed while the line reader, the JSON reader and the bundle and
// control readers work is searched for the secrets' texts before it goes back.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "bundle/bundle.h"
#include "bundle/fixture.h"
#include "common/secret.h"
#include "common/text.h"
#include "session/stdin_thread.h"
#include "testing/freescan/freescan.h"

namespace {

// Four secrets: long ones live in heap buffers, a short one inside the string object.
const std::array<std::string, 4> kSecrets = {
    "host-secret-7Qx9Lm2Vz8Rt4Wk1Jp6Yn3Bc",                                      // "hostToken"
    fixture::b64(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
                             "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20")),  // "sessionKey"
    "fresh-token-Hq3Zp8Wd5Kx2Nv7Rb4Lm9Ty",                                       // a "token" line
    "fresh-FT-9k2Lq",                                                            // a short one
};
std::atomic<bool> g_armed{false};
std::array<std::atomic<int>, kSecrets.size()> g_found{};

void on_free(const void* block, size_t size) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  for (std::size_t i = 0; i < kSecrets.size(); ++i)
    if (memmem(block, size, kSecrets[i].data(), kSecrets[i].size())) g_found[i].fetch_add(1);
}

struct Armed {
  Armed() {
    for (auto& f : g_found) f = 0;
    g_armed = true;
  }
  ~Armed() { g_armed = false; }
};

// Built in one buffer that never grows: a released copy made here could be handed out again
// and show up as a find in a block that the code under test frees.
std::string input_text() {
  fixture::Value b = fixture::bundle_value();
  fixture::put(b, "hostToken", kSecrets[0]);
  fixture::put(b, "sessionKey", kSecrets[1]);
  std::string text;
  text.reserve(8192);
  common::json::write_to(text, b);
  common::json::wipe_strings(b);
  for (const std::string* token : {&kSecrets[2], &kSecrets[3]})
    text.append("\n{\"type\":\"token\",\"host_token\":\"").append(*token).append("\"}");
  text.append("\r\n{\"type\":\"kill\"}\n");
  return text;
}

}  // namespace

TEST(SecretsInFreedMemory, BundleAndTokenLinesLeaveNoCopies) {
  const char* why = "";
  if (!vellmar::testing::freescan::install(&on_free, &why)) FAIL() << why;
  // 7 bytes: the line grows in many steps; 8192: the streamer's own buffer.
  for (std::size_t buffer : {std::size_t{7}, std::size_t{8192}}) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
      std::string text = input_text();
      ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      common::wipe(text);
    }
    close(p[1]);
    bool bundle_ok = false;
    std::array<bool, 2> tokens_ok{};
    {
      Armed armed;
      session::LineReader reader(p[0], buffer);
      std::string line;
      if (reader.read_line(line).status == session::LineReader::Status::Line) {
        auto parsed = bundle::Bundle::parse(common::trim_end(line), bundle::kAgentVersion, bundle::kProtocolVersion);
        bundle_ok = parsed.ok() && parsed->host_token.view() == kSecrets[0] && parsed->session_key_text.view() == kSecrets[1];
      }
      common::wipe(line);
      auto [tx, rx] = common::queue::bounded<session::host::FromService>(8);
      session::host::stdin_thread(reader, std::move(tx));
      for (std::size_t i = 0; i < tokens_ok.size(); ++i) {
        auto item = rx.recv();
        const auto* control = item ? std::get_if<ipc::Control>(&*item) : nullptr;
        const auto* token = control ? std::get_if<ipc::Token>(control) : nullptr;
        tokens_ok[i] = token && token->host_token.view() == kSecrets[2 + i];
      }
    }
    close(p[0]);
    EXPECT_TRUE(bundle_ok) << buffer;
    EXPECT_TRUE(tokens_ok[0] && tokens_ok[1]) << buffer;
    for (std::size_t i = 0; i < kSecrets.size(); ++i)
      EXPECT_EQ(g_found[i].load(), 0) << "secret " << i << " found in " << g_found[i].load()
                                      << " freed blocks (reader buffer " << buffer << ")";
  }
}
