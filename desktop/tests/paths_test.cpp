#include <gtest/gtest.h>

#include <cstdlib>

#include "paths/paths.h"
#include "support.h"
#include "sys/tools.h"

namespace {

using namespace std::string_view_literals;

struct Case {
  const char* root;
  std::string_view input;
  const char* resolved;  // null: refused with `error`
  const char* error;
};

TEST(ResolveInRoot, AcceptsPathsInsideTheRootAndRefusesTheRest) {
  const Case cases[] = {
      {"/srv/data/", "config/config.json", "/srv/data/config/config.json", nullptr},
      {"/srv/data", "  config/config.json \t", "/srv/data/config/config.json", nullptr},
      {"/srv/data", "./tmp/./app_states.json", "/srv/data/tmp/app_states.json", nullptr},
      {"/srv/data", ".", "/srv/data", nullptr},
      {"/srv/data", "/srv/data/logs", "/srv/data/logs", nullptr},
      {"/srv/data", "tmp//x.json", "/srv/data/tmp/x.json", nullptr},
      {"/", "/etc/hosts", "/etc/hosts", nullptr},
      {"/srv/data", "", nullptr, "path is empty"},
      {"/srv/data", " \u3000\n", nullptr, "path is empty"},
      {"/srv/data", " logs/../config/config.json ", nullptr, "path must not contain '..': logs/../config/config.json"},
      {"/srv/data", "/etc/hosts", nullptr, "path escapes the vellmar data directory: /etc/hosts"},
      {"/srv/data", "/srv/database/x", nullptr, "path escapes the vellmar data directory: /srv/database/x"},
      {"/Library/Application Support/Vellmar", "/library/application support/vellmar/x", nullptr,
       "path escapes the vellmar data directory: /library/application support/vellmar/x"},
      // The system would stop reading at the NUL and open config.json instead.
      {"/srv/data", "config/config.json\0.bak"sv, nullptr, "path must not contain a NUL byte: \"config/config.json\\u0000.bak\""},
      {"/srv/data", "\0"sv, nullptr, "path must not contain a NUL byte: \"\\u0000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + std::string(c.input));
    auto r = paths::resolve_in_root(c.root, c.input);
    if (c.resolved) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->native(), c.resolved);
    } else {
      ASSERT_FALSE(r.ok()) << r->native();
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ResolveInRoot, ComparesRawBytesNotTheirTextRendering) {
  // Both invalid bytes read as U+FFFD in text; as bytes they are different folders.
  auto r = paths::resolve_in_root("/srv/\xff", "/srv/\xfe/secret");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "path escapes the vellmar data directory: /srv/\xEF\xBF\xBD/secret");
  EXPECT_TRUE(paths::resolve_in_root("/srv/\xff", "/srv/\xff/x").ok());
}

TEST(CompareKey, DropsEveryTrailingSlash) {
  EXPECT_EQ(paths::compare_key("/srv/data//"), "/srv/data");
  EXPECT_EQ(paths::compare_key("/"), "");
  EXPECT_EQ(paths::compare_key("rel/x"), "rel/x");
}

TEST(DataRoot, ComesFromTheEnvironmentUnlessEmpty) {
  sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
  ::setenv("VELLMAR_DATA_ROOT", " rel/root ", 1);
  EXPECT_EQ(paths::data_root().native(), " rel/root ");
  ::setenv("VELLMAR_DATA_ROOT", "", 1);
  EXPECT_EQ(paths::data_root().native(), "/var/lib/vellmar");
  ::unsetenv("VELLMAR_DATA_ROOT");
  EXPECT_EQ(paths::data_root().native(), "/var/lib/vellmar");
  // The other platform's place stays its own.
  sys::tools::override_platform_for_tests(sys::tools::Platform::Macos);
  EXPECT_EQ(paths::data_root().native(), "/Library/Application Support/Vellmar");
  sys::tools::override_platform_for_tests(sys::tools::Platform::Linux);
}

TEST(DataRoot, AProblemWithTheFolderIsSaidSoThatItCanBeFixed) {
  testsupport::TempDir dir;
  ::unsetenv("VELLMAR_DATA_ROOT");
  EXPECT_EQ(paths::root_problem(dir.path()), std::nullopt);
  EXPECT_EQ(paths::root_problem(dir / "none"),
            "vellmar's data folder " + (dir / "none").native() +
                " does not exist, so nothing here can be changed — install the vellmar service (it creates that "
                "folder), then reopen vellmar.");
  testsupport::write_file(dir / "file", "");
  EXPECT_EQ(paths::root_problem(dir / "file"),
            "vellmar's data folder " + (dir / "file").native() +
                " is not a folder — install the vellmar service (it creates that folder), then reopen vellmar.");
  // A root the person chose names the variable to change.
  ::setenv("VELLMAR_DATA_ROOT", (dir / "none").c_str(), 1);
  EXPECT_EQ(paths::root_problem(dir / "none"),
            "vellmar's data folder " + (dir / "none").native() +
                " does not exist, so nothing here can be changed — point VELLMAR_DATA_ROOT at the vellmar service's "
                "data folder, then reopen vellmar.");
  ::unsetenv("VELLMAR_DATA_ROOT");
  if (::geteuid() != 0) {  // the superuser reads every folder
    std::filesystem::create_directories(dir / "closed");
    std::filesystem::permissions(dir / "closed", std::filesystem::perms::none);
    EXPECT_EQ(paths::root_problem(dir / "closed"),
              "vellmar cannot read its data folder " + (dir / "closed").native() +
                  ": permission denied — give your user access to it (the vellmar service's installer sets this "
                  "up), then reopen vellmar.");
    std::filesystem::permissions(dir / "closed", std::filesystem::perms::owner_all);
  }
}

}  // namespace
