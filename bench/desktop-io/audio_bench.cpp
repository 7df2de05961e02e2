// The audio path's work per second of sound: the loopback's conversion of delivered
// planar float buffers, the timeline's cutting and the Opus encoding, as a share of one
// core, beside libopus alone encoding the same samples in the same run.
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/loopback.h"
#include "audio/opus.h"
#include "platform/fake/fake_backend.h"

namespace {

constexpr int kSeconds = 20;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main() {
  const size_t frames = 48000 * kSeconds;
  std::vector<float> left(frames), right(frames);
  std::vector<int16_t> interleaved(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = float(0.5 * std::sin(2 * M_PI * 440 * double(i) / 48000));
    right[i] = float(0.25 * std::sin(2 * M_PI * 1000 * double(i) / 48000));
    interleaved[2 * i] = audio::sck::to_i16(left[i]);
    interleaved[2 * i + 1] = audio::sck::to_i16(right[i]);
  }

  // Baseline: libopus alone, 10 ms frames.
  int err = 0;
  OpusEncoder* raw = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(raw, OPUS_SET_BITRATE(128000));
  opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(5));
  unsigned char packet[1275];
  double t0 = now_s();
  int bytes = 0;
  for (size_t f = 0; f + 480 <= frames; f += 480) bytes += opus_encode(raw, &interleaved[2 * f], 480, packet, sizeof packet);
  const double base_s = now_s() - t0;
  opus_encoder_destroy(raw);

  // Ours: conversion of 10 ms planar buffers as delivered, timeline, encoder.
  platform::fake::ScopedFake fake;
  auto lb = audio::sck::Loopback::open();
  auto enc = audio::opus::encoder();
  if (!lb || !enc) {
    std::printf("could not open the loopback or the encoder\n");
    return 1;
  }
  audio::opus::Timeline tl;
  std::vector<int16_t> scratch;
  std::vector<uint8_t> out;
  int16_t frame[audio::opus::kFrameSamples];
  uint64_t packets = 0;
  t0 = now_s();
  for (size_t f = 0; f + 480 <= frames; f += 480) {
    platform::AudioSample s;
    s.format = platform::AudioFormat{48000, platform::kAudioFormatLinearPcm, 0x21, 32, 2};
    s.planes = {platform::AudioPlane{reinterpret_cast<const uint8_t*>(&left[f]), 480 * 4, 1},
                platform::AudioPlane{reinterpret_cast<const uint8_t*>(&right[f]), 480 * 4, 1}};
    fake->fake_audio.emit(s);
    scratch.clear();
    (void)(*lb)->drain(scratch);
    tl.pending.insert(tl.pending.end(), scratch.begin(), scratch.end());
    uint64_t ts;
    while (tl.cut(frame, ts)) {
      (void)(*enc)->encode(frame, audio::opus::kFrameSamples, out);
      ++packets;
    }
  }
  const double ours_s = now_s() - t0;

  std::printf("audio: %d s of 48 kHz stereo, %llu packets\n", kSeconds, static_cast<unsigned long long>(packets));
  std::printf("  libopus alone:        %.3f s  (%.2f %% of one core, %d bytes)\n", base_s, 100 * base_s / kSeconds, bytes);
  std::printf("  convert+cut+encode:   %.3f s  (%.2f %% of one core)\n", ours_s, 100 * ours_s / kSeconds);
  std::printf("  ratio ours/libopus:   %.2f  (target: under 3 %% of one core)\n", ours_s / base_s);
  return 0;
}
