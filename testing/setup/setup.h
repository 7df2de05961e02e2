// What scripts/setup provides that tests run: programs from scripts/packages.txt and the node
// packages of npm ci. A test that misses one FAILS, naming it and the set-up step: a machine
// whose set-up half failed must not pass with those tests gone. Only what the machine itself
// withholds (the superuser, namespaces of a process's own) is a skip.
//
//   if (auto missing = vellmar::testing::setup::missing(vellmar::testing::setup::kXclip); !missing.empty())
//     GTEST_FAIL() << missing;
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vellmar::testing::setup {

// A program scripts/setup installs: its absolute path (or a bare name, looked up on PATH as the
// harness that runs it does) and the package of scripts/packages.txt that holds it.
struct Program {
  std::string_view name;
  std::string_view package;
};

inline constexpr Program kXclip{"/usr/bin/xclip", "xclip"};
inline constexpr Program kFfmpeg{"/usr/bin/ffmpeg", "ffmpeg"};
inline constexpr Program kGstLaunch{"/usr/bin/gst-launch-1.0", "gstreamer1.0-tools"};
inline constexpr Program kIp{"ip", "iproute2"};
inline constexpr Program kNft{"nft", "nftables"};

// A node package that scripts/setup installs with npm ci in `folder` (under the source tree).
struct NodePackage {
  std::string_view folder;
  std::string_view name;
};

inline constexpr NodePackage kBrowserDriver{"testing/browser", "playwright-core"};

inline bool runnable(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return ::access(std::string(name).c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && ::access((std::string(dir) + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// The words a test fails with when it misses `p`.
inline std::string said(const Program& p) {
  return std::string(p.name) + " missing: scripts/setup installs it (package " + std::string(p.package) +
         " in scripts/packages.txt)";
}
inline std::string said(const NodePackage& p) {
  return std::string(p.name) + " missing: scripts/setup installs it (npm ci in " + std::string(p.folder) + ")";
}

// Where the package lies: under VELLMAR_SOURCE_DIR, as the test environment gives it.
inline std::string folder_of(const NodePackage& p) {
  const char* top = std::getenv("VELLMAR_SOURCE_DIR");
  return std::string(top != nullptr ? top : ".") + "/" + std::string(p.folder) + "/node_modules/" + std::string(p.name);
}

// Empty when it is there; otherwise the words a test fails with.
inline std::string missing(const Program& p) { return runnable(p.name) ? std::string() : said(p); }
inline std::string missing(const NodePackage& p) {
  return ::access((folder_of(p) + "/package.json").c_str(), R_OK) == 0 ? std::string() : said(p);
}

}  // namespace vellmar::testing::setup
