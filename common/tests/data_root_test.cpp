#include "common/data_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using common::Platform;
namespace data_root = common::data_root;

TEST(DataRoot, TheVariableElseThePlatformsOwnPlace) {
  struct Case {
    std::optional<std::string> variable;  // none: unset
    Platform platform;
    const char* root;
  };
  const Case cases[] = {
      {std::nullopt, Platform::Linux, "/var/lib/vellmar"},
      {"", Platform::Linux, "/var/lib/vellmar"},
      {std::nullopt, Platform::Macos, "/Library/Application Support/Vellmar"},
      {"", Platform::Macos, "/Library/Application Support/Vellmar"},
      // Taken as it is, on either platform.
      {" rel/root ", Platform::Linux, " rel/root "},
      {"/srv/d/", Platform::Macos, "/srv/d/"},
  };
  for (const auto& c : cases) {
    if (c.variable)
      ::setenv("VELLMAR_DATA_ROOT", c.variable->c_str(), 1);
    else
      ::unsetenv("VELLMAR_DATA_ROOT");
    EXPECT_EQ(data_root::resolve(c.platform).native(), c.root) << (c.variable ? *c.variable : "unset");
  }
  ::unsetenv("VELLMAR_DATA_ROOT");
}

TEST(DataRoot, ThisBuildsDefaultIsTheLinuxPlace) {
  ::unsetenv("VELLMAR_DATA_ROOT");
  EXPECT_EQ(common::kBuiltFor, Platform::Linux);
  EXPECT_EQ(data_root::resolve().native(), "/var/lib/vellmar");
}

}  // namespace
