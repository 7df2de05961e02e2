// One session, from an accepted bundle to the "exiting" event: start-up, the worker threads,
// the room dial, the session loop and the shut-down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bundle/bundle.h"
#include "common/queue.h"
#include "session/host/input_route.h"
#include "session/host/queues.h"
#include "session/line_reader.h"
#include "session/model/outcome.h"
#include "transport/addr.h"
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

// A STUN or relay server's first IPv4 address; kind "stun" or "turn", what
// "server-reflexive" or "relay" (for the log lines only).
std::optional<transport::Addr> resolve_server(std::string_view kind, const std::string& host, std::uint16_t port,
                                              std::string_view what);

}  // namespace session::host
