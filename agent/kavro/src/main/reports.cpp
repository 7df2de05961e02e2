#include "main/reports.h"

#include <unistd.h>

#include <cstring>

#include "bundle/bundle.h"
#include "common/json.h"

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
  Value v = Value::object();
  switch (mode) {
    case SelfcheckMode::Grants:
      v.set("screenCapturePreflight", false).set("postEventPreflight", false).set("axTrusted", false).set("pasteboardAccess", nullptr);
      break;
    case SelfcheckMode::PasteOnce:
      v.set("pasteboardAccess", nullptr);
      break;
    case SelfcheckMode::Plain:
    case SelfcheckMode::Force:
      // Nothing to list without a capture layer, so the content query reports as not run.
      v.set("screenCapturePreflight", false)
          .set("shareableContent", "skipped")
          .set("displays", 0u)
          .set("postEventPreflight", false)
          .set("axTrusted", false)
          .set("localNetworkSend", "error:0")
          .set("pid", static_cast<unsigned>(getpid()));
      break;
  }
  return common::json::write(v);
}

}  // namespace reports
