// One session, from an accepted bundle to the "exiting" event: start-up, the worker threads,
// the room dial, the session loop and the shut-down.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "bundle/bundle.h"
#include "model/display_geometry.h"
#include "common/queue.h"
#include "session/host/input_route.h"
#include "session/host/queues.h"
#include "session/line_reader.h"
#include "model/feature.h"
#include "model/outcome.h"
#include "session/host/ports.h"
#include "transport/addr.h"
#include "transport/stun/binding.h"
#include "transport/turn/server.h"

namespace session::host {

// Carries the session; "exiting" is its last event.
Outcome run(bundle::Bundle bundle, LineReader& reader);

// The relay the bundle names: the first "turn:" URL of the first server with both a user
// name and a credential.
struct RelayEntry {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  bundle::Secret credential;
};
std::optional<RelayEntry> turn_server_in(const bundle::Bundle& b);

// The STUN server the bundle names: the first URL, server by server, that reads as one.
std::optional<transport::stun::HostPort> stun_server_in(const bundle::Bundle& b);

// A STUN or relay server's first IPv4 address; kind "stun" or "turn", what
// "server-reflexive" or "relay" (for the log lines only).
std::optional<transport::Addr> resolve_server(std::string_view kind, const std::string& host, std::uint16_t port,
                                              std::string_view what);

// The body of "kavro-input": posts the viewers' input on the display it is told, and
// watches the parent process.
void input_thread(capture::OutputInfo display, common::queue::Sender<FromWorker> to_loop,
                  InputFeed from_loop, std::shared_ptr<std::atomic<bool>> stop);

// The display start-up captures: the main one, else the one at the desktop's origin, else
// the first. `outputs` is not empty.
capture::OutputInfo main_output(const std::vector<capture::OutputInfo>& outputs);

// What every feature is started with: the session id, the captured source's size and the
// bundle's "ctl" and "indicator".
SessionHandle session_handle(const bundle::Bundle& b, std::uint32_t width, std::uint32_t height);

// Where a viewer's peer binds when none of its offered addresses gives a route: this
// machine's address toward the default route; without one, its first own non-loopback
// IPv4 address; loopback only when it has none.
transport::Addr default_bind_address();

// How long start-up waits for the capture thread to open its display.
inline constexpr Duration kCaptureOpenWait = std::chrono::seconds(15);

// What start-up hears from the capture thread first: the captured size, or how the run ends:
// the capture's own failure, or anything else within `limit` (logged). A silent thread may
// be stuck, so it is not waited for.
struct CaptureOpened {
  std::uint32_t width = 0, height = 0;
};
struct CaptureFailed {
  Outcome outcome;
  bool silent = false;
};
std::variant<CaptureOpened, CaptureFailed> await_capture(common::queue::Receiver<FromWorker>& from_worker, Duration limit);

// The input thread's watch on the process that started the streamer: checked once a whole
// second has passed since the last check (the first a second after the thread began), and
// done for good once it has seen a change.
class ParentWatch {
 public:
  ParentWatch(std::optional<pid_t> parent, Instant began) : parent_(parent), checked_(began) {}
  // True exactly once: at the first check that finds the parent changed.
  bool gone(Instant now, pid_t current);

 private:
  std::optional<pid_t> parent_;
  Instant checked_;
  bool watching_ = true;
};

}  // namespace session::host
