#include "main/reports.h"

#include <cstring>

#include "clipboard/pasteboard_thread.h"
#include "probe/report.h"
#include "platform/selfcheck.h"

namespace reports {

common::Result<Probe, std::string> probe() {
  auto report = ::probe::report();
  return Probe{::probe::write(report), !report.codecs.empty()};
}

SelfcheckMode selfcheck_mode(const char* arg) {
  if (!arg) return SelfcheckMode::Plain;
  if (std::strcmp(arg, "--grants") == 0) return SelfcheckMode::Grants;
  if (std::strcmp(arg, "--paste-once") == 0) return SelfcheckMode::PasteOnce;
  if (std::strcmp(arg, "--force") == 0) return SelfcheckMode::Force;
  return SelfcheckMode::Plain;
}

common::Result<std::string, std::string> selfcheck(SelfcheckMode mode) {
  switch (mode) {
    case SelfcheckMode::Grants: return platform::macos::grants().to_json();
    case SelfcheckMode::PasteOnce: return platform::macos::PasteOnce{clipboard::mac::read_once()}.to_json();
    case SelfcheckMode::Force: return platform::macos::selfcheck(true).to_json();
    case SelfcheckMode::Plain: break;
  }
  return platform::macos::selfcheck(false).to_json();
}

}  // namespace reports
