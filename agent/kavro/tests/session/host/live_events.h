// Reading a streamer's or a viewer's JSON lines as they come, for the whole-session tests and
// benchmarks (no test framework here).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "transport/rtc/peer_harness.h"

namespace live_session {

using common::json::Value;

// The fixture signer's seed (32 bytes of 7) in hex, for the viewer's own tokens.
inline std::string seed_hex() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "07";
  return s;
}

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The streamer's event lines, read as they come.
struct Events {
  rtc_interop::Child& child;
  std::vector<Value> lines;
  // Waits for an event of that type (the n-th, counting from 1); nullptr on time-out.
  const Value* wait(std::string_view type, std::chrono::milliseconds limit, std::size_t n = 1) {
    return wait_for([&](const Value& v) { return v.get("type") && v.get("type")->as_string() == type; }, limit, n);
  }
  // Waits for the n-th event that `match` accepts; nullptr on time-out.
  const Value* wait_for(const std::function<bool(const Value&)>& match, std::chrono::milliseconds limit,
                        std::size_t n = 1) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t seen = 0;
      for (const auto& v : lines)
        if (match(v) && ++seen == n) return &v;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child.eof()) return nullptr;
      pollfd p{child.out_fd(), POLLIN, 0};
      if (::poll(&p, 1, int(std::min<long>(left.count(), 100))) <= 0) continue;
      for (auto& l : child.read_lines())
        if (auto v = common::json::parse(l)) lines.push_back(std::move(*v));
    }
  }
  std::string transcript() const {
    std::string out;
    for (const auto& v : lines) out += common::json::write(v) + "\n";
    return out;
  }
};

// A viewer's hold counts so far: pictures decoded and frame meta records received.
struct Hold {
  std::uint64_t frames = 0, meta = 0;
  std::string last;  // the viewer's latest other line: its report, once it ended
};

// Reads what the viewer printed since the last call, keeping the latest hold counts.
inline void drain(rtc_interop::Child& v, Hold& hold) {
  for (pollfd p{v.out_fd(), POLLIN, 0}; ::poll(&p, 1, 0) > 0 && !v.eof(); p.revents = 0)
    for (const auto& line : v.read_lines()) {
      auto r = common::json::parse(line);
      if (!r || !r->get("progress") || r->get("progress")->as_string() != "hold") {
        hold.last = line;
        continue;
      }
      hold.frames = *r->get("frames")->as_u64();
      hold.meta = *r->get("meta")->as_u64();
    }
}

}  // namespace live_session
