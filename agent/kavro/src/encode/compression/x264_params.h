#pragma once
// The x264 parameters of an H.264 session, from the session's tuning and its frame size.

#include <stdint.h>

#include <x264.h>

#include "encode/compression/tuning.h"

namespace encode::compression {

// Slice threads for a frame size: one per 3600 macroblocks (a 1280x720 frame's worth), at
// most four. One thread alone costs a third less CPU per frame than sliced threads here
// (their hand-offs and wake-ups), and encodes a 720p frame in about 3 ms; a larger frame
// is cut so that each slice stays about that size, which keeps its encode time there too.
// The count depends on the size only, never on the machine: x264's rate control depends
// on how many slices share a frame, and the sent rate must not.
int x264_threads(uint32_t width, uint32_t height);

// The whole parameter set; false when x264 refuses the preset or the profile.
bool x264_params(x264_param_t& p, const Tuning& t, uint32_t width, uint32_t height);

// The rate part alone, for a running encoder (x264_encoder_reconfig).
void x264_rate(x264_param_t& p, const Tuning& t);

}  // namespace encode::compression
