// System audio through PulseAudio: the monitor source of the default sink, recorded
// as 48 kHz stereo float through the asynchronous API on a main-loop thread of the
// stream's own ("kavro-pulse"), and handed on as two planes of one channel each.
// There is no display to bind to here: the one shareable "display" is the default
// sink. Every wait on the server has a time-out.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio_capture.h"

namespace platform::pulse {

// Error codes of the audio role on PulseAudio (PulseAudio's own error numbers are
// positive and passed on as they are).
inline constexpr int64_t kNoServer = -1;        // no server answers
inline constexpr int64_t kNoDefaultSink = -2;   // the server has no default sink
inline constexpr int64_t kServerTimedOut = -3;  // the server did not answer in time

std::unique_ptr<AudioServer> make_audio_server();

}  // namespace platform::pulse
