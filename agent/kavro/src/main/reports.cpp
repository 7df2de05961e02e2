#include "main/reports.h"


#include <cstring>

#include "bundle/bundle.h"
#include "common/json.h"
#include "platform/selfcheck.h"

namespace reports {

using common::json::Value;

common::Result<Probe, std::string> probe() {
  Value adapter = Value::object()
                      .set("description", "apple gpu")
                      .set("vendor", "apple")
                      .set("vendor_id", 4203u)
                      .set("outputs", 0u)
                      .set("software", false);
  Value report = Value::object()
                     .set("version", std::string(bundle::kAgentVersion))
                     .set("os_family", "macos")
                     .set("arch", "arm64")
                     .set("adapters", Value::array().push(std::move(adapter)))
                     .set("capture", false)
                     .set("sources", Value::array())
                     .set("encoders", Value::array())
                     .set("codecs", Value::array())
                     .set("fallback_chain", Value::array())
                     .set("encoder_budget", 0u);
  return Probe{common::json::write(report), false};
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
    case SelfcheckMode::PasteOnce: return platform::macos::PasteOnce{}.to_json();
    case SelfcheckMode::Force: return platform::macos::selfcheck(true).to_json();
    case SelfcheckMode::Plain: break;
  }
  return platform::macos::selfcheck(false).to_json();
}

}  // namespace reports
