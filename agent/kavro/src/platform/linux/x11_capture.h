// Capture streams on X11: a thread per stream that wakes up to `max_fps` times a
// second, and grabs the display's area with XShmGetImage (XGetImage without MIT-SHM)
// only when XDamage reported a change since the last grab; otherwise it reports an
// idle frame. The grab is converted to NV12 (BT.709 video range) before delivery.
// A lost server or a display that changes place or size ends the stream with
// kCaptureDisplayLost.
#pragma once

#include <memory>

#include "platform/capture_role.h"

namespace platform::x11 {

common::Result<std::unique_ptr<CaptureStream>, int64_t> make_stream(
    uint32_t display_id, const StreamSettings& settings, std::shared_ptr<StreamDelegate> delegate);

}  // namespace platform::x11
