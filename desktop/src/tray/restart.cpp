#include "tray/restart.h"

namespace tray {

RestartNotice restart_notice(
    const common::Result<service_ctl::ServiceCommandOutcome, service_ctl::RestartFailure>& restart) {
  if (restart) return {"vellmar — restarting", "restarting service — will return momentarily", false};
  const service_ctl::RestartFailure& f = restart.error();
  if (f.under_way) return {"vellmar — restarting", f.text + " — nothing more was asked of it", false};
  // Every failure has the one title; one that never reached the service says so beside its cause.
  if (!f.asked) return {"restart failed", f.text + " — nothing was asked of the vellmar service", true};
  return {"restart failed", f.text, true};
}

}  // namespace tray
