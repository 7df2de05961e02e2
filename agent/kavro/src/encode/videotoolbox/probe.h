#pragma once
// The capability record of the system encoder, found by opening test sessions.

#include "encode/caps.h"
#include "encode/videotoolbox/vt_encoder.h"

namespace encode::videotoolbox {

inline constexpr const char* kBackendName = "videotoolbox";

// Probes `system` with its encoder list: opens up to eight sessions, one at a time, each
// dropped before its warm-up frame.
BackendCaps probe_uncached(cmp::System& system, const std::vector<Listed>& list);
// The process's record, probed once on first use.
const BackendCaps& probe();

}  // namespace encode::videotoolbox
