// What the kill and restart tests in the real window start from: a service manager that says
// the service is installed and runs (so that a restart is offered), and a folder for the
// kiosk's scripts.
#pragma once

#include <filesystem>

#include "support.h"
#include "sys/tools.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"

namespace testsupport {

// The kiosk's folder, made.
inline std::filesystem::path kiosk_with_service(const AppEnv& env) {
  write_script(env.dir() / "systemctl", "printf 'MainPID=7\\nLoadState=loaded\\nActiveState=active\\n'");
  sys::tools::override_for_tests(sys::tools::Tool::Systemctl, (env.dir() / "systemctl").native());
  const auto kiosk = env.dir() / "kiosk";
  std::filesystem::create_directories(kiosk);
  return kiosk;
}

}  // namespace testsupport
