// What the icon's "restart service" tells the person of what became of it, in the words the
// window uses for the same outcome: a restart under way is under way (not a failure), and a
// restart that could not be asked says, beside its cause, that nothing was asked of the service.
#pragma once

#include <string>

#include "common/result.h"
#include "service_ctl/service_ctl.h"

namespace tray {

struct RestartNotice {
  std::string title;
  std::string body;
  // A failure: shown by the window where no notification can be.
  bool failure = false;
};

RestartNotice restart_notice(
    const common::Result<service_ctl::ServiceCommandOutcome, service_ctl::RestartFailure>& restart);

}  // namespace tray
