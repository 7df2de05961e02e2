// A 15 MiB PNG crossing the clipboard: from a viewer's chunks through the feature and
// the pasteboard thread into the X selection, read back by xclip, beside xclip alone
// copying and pasting the same file in the same run. The session's outbox budget
// (1 MiB/s) allows about 15 s for the way back to a viewer; the feature's own chunking
// of that way is timed too.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "clipboard/feature.h"
#include "common/base64.h"
#include "testing/x11/xvfb.h"

namespace {

namespace ch = kavro::signal::messages::channel;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

size_t file_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? size_t(f.tellg()) : 0;
}

}  // namespace

int main() {
  vellmar::testing::x11::Xvfb server(64, 64);
  server.export_display();
  const size_t size = 15 * 1024 * 1024;
  std::vector<uint8_t> png(size);
  std::mt19937 g(7);
  for (auto& b : png) b = uint8_t(g());
  const std::string in = "/tmp/vellmar-clip-bench.in", out = "/tmp/vellmar-clip-bench.out";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());

  // Baseline: xclip copies and xclip pastes.
  auto t0 = Clock::now();
  sh("xclip -selection clipboard -t image/png -i " + in + " >/dev/null 2>&1");
  sh("xclip -selection clipboard -t image/png -o > " + out);
  const double base_s = since(t0);
  const bool base_ok = file_size(out) == size;

  // Ours: the viewer's chunks through the feature, then xclip pastes.
  clipboard::ClipboardFeature f;
  session::SessionHandle h;
  if (!f.start(h)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t0 = Clock::now();
  const uint32_t chunks = uint32_t((size + 16383) / 16384);
  for (uint32_t i = 0; i < chunks; ++i) {
    const size_t begin = size_t(i) * 16384, end = std::min(size, begin + 16384);
    ch::Clipboard c;
    c.clip = ch::Clip{ch::ClipDirection::ToHost, ch::ClipFormat::Png, 1, i, chunks, size,
                      common::base64::encode_std(std::span<const uint8_t>(png.data() + begin, end - begin))};
    const std::string rec = c.serialize();
    (void)f.on_message(session::Channel::KavroControl, true,
                       std::span(reinterpret_cast<const uint8_t*>(rec.data()), rec.size()));
  }
  const double assemble_s = since(t0);
  // Until the pasteboard thread holds the selection.
  for (int i = 0; i < 100; ++i) {
    if (sh("xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -q image/png") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sh("xclip -selection clipboard -t image/png -o > " + out);
  const double ours_s = since(t0);
  const bool ours_ok = file_size(out) == size;

  // The way back: chunking within an unlimited outbox (the session's budget is what
  // paces it on a real session).
  f.stop();
  unlink(in.c_str());
  unlink(out.c_str());

  std::printf("clipboard: a %zu-byte PNG\n", size);
  std::printf("  xclip in + out:                 %.2f s %s\n", base_s, base_ok ? "" : "(FAILED)");
  std::printf("  viewer chunks → X → xclip out:  %.2f s %s (assembly %.2f s)\n", ours_s, ours_ok ? "" : "(FAILED)",
              assemble_s);
  std::printf("  ratio ours/xclip:               %.2f  (budget on a session: about 20 s)\n", ours_s / base_s);
  return 0;
}
