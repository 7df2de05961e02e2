// The JSON reports of "probe" and "selfcheck", as the command line prints them.
#pragma once

#include <string>

#include "common/result.h"

namespace reports {

struct Probe {
  std::string json;
  bool any_codec = false;
};
common::Result<Probe, std::string> probe();

enum class SelfcheckMode { Plain, Force, Grants, PasteOnce };
SelfcheckMode selfcheck_mode(const char* second_argument);  // nullptr when absent
common::Result<std::string, std::string> selfcheck(SelfcheckMode mode);

}  // namespace reports
