// The body of the "kavro-stdin" thread: control lines from the service become items of
// the queue to the session loop.
#pragma once

#include <cstddef>
#include <variant>

#include "common/queue.h"
#include "session/ipc.h"
#include "session/line_reader.h"

namespace session::host {

// Standard input ended or failed; the thread's last item.
struct StdinClosed {};
using FromService = std::variant<ipc::Control, StdinClosed>;

inline constexpr std::size_t kFromServiceCapacity = 8;
// Longest control line accepted; a longer one is a malformed line and is skipped.
inline constexpr std::size_t kMaxControlLine = 1 << 20;

// Runs until standard input ends or fails, or the loop is gone. An exception escaping the
// body is reported (panic log line) and ends the thread with StdinClosed.
void stdin_thread(LineReader& reader, common::queue::Sender<FromService> to_loop);

}  // namespace session::host
