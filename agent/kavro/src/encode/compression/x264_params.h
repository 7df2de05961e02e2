#pragma once
// The x264 parameters of an H.264 session, from the session's tuning and its frame size.

#include <stdint.h>

#include <x264.h>

#include "encode/compression/tuning.h"

namespace encode::compression {

// Slice threads of every session. x264's rate control depends on how many slices share a
// frame, so the number is fixed rather than taken from the machine, and the sent rate is
// the same everywhere. Fewer threads cost less CPU per frame only on a busy machine (their
// hand-offs and wake-ups); on an idle one a single thread saves about a tenth of the CPU
// of four and takes twice as long over a 720p frame (bench_encode).
inline constexpr int kX264Threads = 4;

// The whole parameter set; false when x264 refuses the preset or the profile.
bool x264_params(x264_param_t& p, const Tuning& t, uint32_t width, uint32_t height);

// The rate part alone, for a running encoder (x264_encoder_reconfig).
void x264_rate(x264_param_t& p, const Tuning& t);

}  // namespace encode::compression
