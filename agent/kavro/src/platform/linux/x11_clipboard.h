// The general pasteboard on X11: the CLIPBOARD selection. A layer thread of its own
// ("kavro-x11-clip", on its own connection) owns the selection while the content is
// ours, serves it (TARGETS, UTF8_STRING / STRING / TEXT / text/plain, image/png, INCR
// for large content) and counts owner changes through XFixes. Reads run on the
// calling thread, on a connection of the reader's own, with INCR and time-outs.
#pragma once

#include <memory>

#include "platform/pasteboard.h"

namespace platform::x11 {

class ClipboardServer;

// The process's selection server, started on first use.
std::shared_ptr<ClipboardServer> clipboard_server();

// A pasteboard for the calling thread; nothing when the display cannot be opened.
std::unique_ptr<Pasteboard> make_pasteboard();

}  // namespace platform::x11
