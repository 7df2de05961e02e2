// Resend cost of hostile NACKs against one connected stack (in memory, injected clock),
// after a second of 30 fps video at 8 Mbit/s. Prints, each against a baseline from the
// same run:
// 1. the bytes one 1,092-byte NACK (270 entries, each naming the same 17 packets) makes the
//    stack resend, against an honest NACK naming those 17 packets once;
// 2. a flood of 100 such NACKs in one second, each naming every packet held, through the
//    viewer's pacer: the bytes that leave against the bytes asked for and the pacer's
//    resend share of the uplink.
#include <cstdio>

#include "stack_viewer.h"
#include "transport/pacer.h"

using namespace std::chrono_literals;
using stack_viewer::Bytes;

namespace {

struct Sent {
  std::uint64_t packets = 0, bytes = 0, paced = 0;
};

Sent answer(stack_viewer::Pair& pair, transport::pacer::SendPacer* pacer, const Bytes& nack) {
  Sent s;
  (void)pair.send_rtcp(nack);
  for (const auto& p : pair.exchange()) {
    ++s.packets;
    s.bytes += p.size();
    if (pacer && pacer->admit_resend(pair.now, p.size())) s.paced += p.size();
  }
  return s;
}

// A NACK of `entries` entries, entry i naming first + step * i and the 16 numbers after it.
Bytes nack_of(std::uint32_t ssrc, std::uint16_t first, int entries, int step) {
  Bytes fci;
  for (int i = 0; i < entries; ++i) {
    stack_viewer::put16(fci, std::uint16_t(first + step * i));
    stack_viewer::put16(fci, 0xFFFF);
  }
  return stack_viewer::feedback(1, 205, ssrc, fci);
}

std::uint16_t sequence_of(stack_viewer::Pair& pair, Bytes p) {
  const std::size_t n = p.size();
  p.resize(n + transport::rtc::srtp::kMaxTrailer);
  auto r = pair.viewer_srtp->unprotect_rtp(p, n);
  return r.ok() ? std::uint16_t(p[2] << 8 | p[3]) : 0;
}

}  // namespace

int main() {
  stack_viewer::Pair pair;
  if (auto why = pair.connect(); !why.empty()) {
    std::fprintf(stderr, "nack_bench: %s\n", why.c_str());
    return 1;
  }
  transport::pacer::SendPacer pacer(8'000'000, 30, pair.now);
  // One second of video: 30 frames of 33 kB (8 Mbit/s), ~28 packets each.
  Bytes au = {0, 0, 0, 1, 0x65};
  au.resize(33'000, 0x5a);
  std::uint16_t oldest = 0, first_seq = 0;
  std::uint64_t packet_size = 0, held = 0;
  for (int f = 0; f < 30; ++f) {
    pair.now += 33ms;
    (void)pair.stack->write_video(pair.now, au, std::uint32_t(f * 3000));
    auto sent = pair.exchange();
    held += sent.size();
    if (sent.empty()) continue;
    if (f == 0) oldest = sequence_of(pair, sent.front());
    if (f == 29) {
      first_seq = sequence_of(pair, sent.front());
      packet_size = sent.front().size();
    }
  }
  pair.now += 10ms;

  // 1. One hostile NACK against the honest one naming the same packets.
  const Bytes hostile = nack_of(pair.video_ssrc, first_seq, 270, 0);
  const Bytes honest = nack_of(pair.video_ssrc, first_seq, 1, 0);
  const Sent h = answer(pair, nullptr, hostile);
  pair.now += 200ms;  // past the round trip, within the history window
  const Sent b = answer(pair, nullptr, honest);
  std::printf("one hostile nack (%zu bytes, 270 entries x 17 packets): %llu packets, %llu bytes resent\n",
              hostile.size(), (unsigned long long)h.packets, (unsigned long long)h.bytes);
  std::printf("baseline, an honest nack (%zu bytes, the same 17 packets): %llu packets, %llu bytes resent\n",
              honest.size(), (unsigned long long)b.packets, (unsigned long long)b.bytes);
  std::printf("bytes asked for: %llu (17 packets of ~%llu bytes)\n", (unsigned long long)(17 * packet_size),
              (unsigned long long)packet_size);
  std::printf("ratio hostile / honest resent bytes: %.2f\n", b.bytes ? double(h.bytes) / double(b.bytes) : 0.0);

  // 2. A flood: every 10 ms for a second, a NACK naming every packet sent.
  const int entries = int((held + 16) / 17);
  Sent flood;
  std::uint64_t asked = 0;
  for (int i = 0; i < 100; ++i) {
    pair.now += 10ms;
    asked += held * packet_size;
    Sent s = answer(pair, &pacer, nack_of(pair.video_ssrc, oldest, entries, 17));
    flood.packets += s.packets;
    flood.bytes += s.bytes;
    flood.paced += s.paced;
  }
  std::printf("flood of 100 nacks in 1 s naming all %llu packets sent: %llu bytes asked for, %llu bytes out of the "
              "stack, %llu bytes past the pacer\n",
              (unsigned long long)held, (unsigned long long)asked, (unsigned long long)flood.bytes, (unsigned long long)flood.paced);
  std::printf("baseline, the pacer's resend share at 8 Mbit/s: %.0f bytes per second (+ %.0f burst)\n",
              8'000'000 / 8.0 * 0.25, pacer.resend_burst());
  std::printf("ratio bytes past the pacer / resend share: %.2f; / bytes asked for: %.4f\n",
              double(flood.paced) / (8'000'000 / 8.0 * 0.25), double(flood.paced) / double(asked));
  return 0;
}
