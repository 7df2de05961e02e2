#include "tray/restart.h"

namespace tray {

RestartNotice restart_notice(
    const common::Result<service_ctl::ServiceCommandOutcome, service_ctl::RestartFailure>& restart) {
  if (restart) return {"vellmar — restarting", "restarting service — will return momentarily", false};
  const service_ctl::RestartFailure& f = restart.error();
  if (f.under_way) return {"vellmar — restarting", f.text + " — nothing more was asked of it", false};
  if (!f.asked) return {"the service restart could not be asked — nothing was asked of the vellmar service", f.text, true};
  return {"restart failed", f.text, true};
}

}  // namespace tray
