// One session, from an accepted bundle to the "exiting" event.
#pragma once

#include "bundle/bundle.h"
#include "session/line_reader.h"
#include "session/model/outcome.h"

namespace session::host {

// Carries the session and returns how it ended; "exiting" is its last event. Until capture,
// signalling and the session loop are wired in, the session serves the service channel
// alone: it ends on a "kill" for it or when standard input closes.
Outcome run(bundle::Bundle bundle, LineReader& reader);

}  // namespace session::host
