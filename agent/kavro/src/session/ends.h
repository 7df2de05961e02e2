// Ends that come from outside the service's control lines: a terminate or interrupt signal,
// and the app that started the streamer going away while it still waits for its bundle.
// Both are watched from the start of "run" on one thread of their own.
#pragma once

#include <sys/types.h>

#include <optional>

#include "common/queue.h"
#include "session/stdin_thread.h"

namespace session::ends {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread started after it,
// and starts the thread that takes them. Call it first in "run", before any other thread.
// Until the bundle is taken, a signal ends the process as it always would, and the parent
// `parent` going away ends it with the exit code of a missing bundle.
void watch(std::optional<pid_t> parent);

// The bundle was accepted: from here on the parent is the input thread's to watch, and a
// signal that comes before `attach` waits for it.
void bundle_taken();

// A signal ends the session as a "kill" line does: sent to `to_loop`. The first one only; a
// second signal ends the process at once, for a session that does not end.
void attach(common::queue::Sender<host::FromService> to_loop);

}  // namespace session::ends
