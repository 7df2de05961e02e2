#include "audio/opus.h"

#include <opus/opus.h>

#include <algorithm>

namespace audio::opus {

std::string Error::text() const { return std::string("opus error ") + std::to_string(code) + " (" + opus_strerror(code) + ")"; }

Opus::~Opus() { opus_encoder_destroy(state_); }

common::Status<Error> Opus::encode(const int16_t* samples, size_t count, std::vector<uint8_t>& out) {
  const int n = opus_encode(state_, samples, static_cast<int>(count / kChannels), scratch_, sizeof scratch_);
  if (n < 0) return common::err(Error{n});
  out.assign(scratch_, scratch_ + n);
  return common::ok;
}

common::Result<std::unique_ptr<Encoder>, Error> encoder() {
  int error = OPUS_OK;
  OpusEncoder* st = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  if (!st || error != OPUS_OK) {
    if (st) opus_encoder_destroy(st);
    return common::err(Error{error != OPUS_OK ? error : OPUS_ALLOC_FAIL});
  }
  const int settings[] = {
      opus_encoder_ctl(st, OPUS_SET_BITRATE(128000)),
      opus_encoder_ctl(st, OPUS_SET_INBAND_FEC(1)),
      opus_encoder_ctl(st, OPUS_SET_DTX(0)),
      opus_encoder_ctl(st, OPUS_SET_PACKET_LOSS_PERC(5)),
  };
  for (int r : settings) {
    if (r != OPUS_OK) {
      opus_encoder_destroy(st);
      return common::err(Error{r});
    }
  }
  return std::unique_ptr<Encoder>(std::make_unique<Opus>(st));
}

void Timeline::keep_pace(int64_t now_ns) {
  const int64_t elapsed_ms = now_ns > started_ns ? (now_ns - started_ns) / 1'000'000 : 0;
  const uint64_t ticks = static_cast<uint64_t>(elapsed_ms / 10);
  const uint64_t expected = packets + pending.size() / kFrameSamples;
  if (ticks <= expected) return;
  const uint64_t missing = ticks - expected;
  pending.insert(pending.end(), missing * kFrameSamples, int16_t{0});
  silence += missing;
}

bool Timeline::cut(int16_t* frame, uint64_t& ts) {
  if (pending.size() < kFrameSamples) return false;
  std::copy_n(pending.begin(), kFrameSamples, frame);
  pending.erase(pending.begin(), pending.begin() + kFrameSamples);
  ts = base + next;
  next += kFrameTicks;
  ++packets;
  return true;
}

}  // namespace audio::opus
