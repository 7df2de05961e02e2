// How a viewer id shows outside the session. Ids come from the room: any bytes, any length.
// What is shown of one must never read as another viewer's id, so a shortened or cleaned id
// says that it is one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace session::host {

// The longest id shown whole.
inline constexpr std::size_t kShownIdBytes = 64;

// For a log line: the id itself when it is visible ASCII of at most kShownIdBytes bytes;
// otherwise its first visible characters, "…" and its length ("u12xxxx…(30003 bytes)").
// An id shown whole is visible ASCII only and a marked one is not, so they never meet.
std::string log_id(std::string_view id);

// For the "viewer" member of an event about an id that never joined: the id whole when it
// has at most kShownIdBytes bytes, else nothing (the event leaves the member out; its log
// line has the marked form). An id in an event is always the whole id.
std::optional<std::string> event_id(std::string_view id);

}  // namespace session::host
