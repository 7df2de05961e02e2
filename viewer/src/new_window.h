// A page's request for a new window: a session page of an accepted origin opens in its
// session window (on a worker); any other http or https link goes to the default browser
// through "open"; anything else is refused. The page never gets a window of its own.
#pragma once

#include <memory>

#include "common/url.h"
#include "host.h"

namespace windows {

void new_window_requested(const std::shared_ptr<viewer::Host>& app, common::url::Url url);

}  // namespace windows
