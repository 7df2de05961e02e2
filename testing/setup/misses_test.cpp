// A test that misses what scripts/setup provides fails, naming it and the set-up step, rather
// than skipping: each program or package is hidden from a real test binary in a mount
// namespace of the child's own (an empty file bound over the program, an empty folder over the
// package), and that binary, run on the test that needs it, must fail with those words.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "testing/child/child.h"
#include "testing/setup/setup.h"

namespace {

namespace setup = vellmar::testing::setup;
namespace fs = std::filesystem;

constexpr int kNoMountNamespace = 77;

// The paths a program is found at: itself, or each place on PATH that holds its name.
std::vector<std::string> places(const setup::Program& p) {
  const std::string name(p.name);
  if (name.find('/') != std::string::npos) return {name};
  std::vector<std::string> out;
  std::stringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), F_OK) == 0) out.push_back(dir + "/" + name);
  return out;
}

struct Ran {
  int status = 0;
  std::string output;
};

// Runs `argv` with `hidden` covered (files by an empty file, folders by an empty folder), in a
// mount namespace of the child's own: the machine's own mounts never change.
Ran run_hidden(const std::vector<std::string>& argv, const std::vector<std::string>& hidden, const fs::path& scratch) {
  const std::string empty_file = scratch / "empty", empty_dir = scratch / "empty.d", log = scratch / "output";
  std::ofstream(empty_file).close();
  fs::create_directories(empty_dir);
  std::vector<std::pair<std::string, bool>> covers;  // path, is a folder
  for (const auto& h : hidden) covers.emplace_back(h, fs::is_directory(h));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot write " + log);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    vellmar::testing::child::end_with_parent(parent);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(kNoMountNamespace);
    for (const auto& [path, folder] : covers)
      if (::mount(folder ? empty_dir.c_str() : empty_file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
    if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  Ran r;
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(log);
  r.output.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

struct Miss {
  const char* what;
  std::variant<setup::Program, setup::NodePackage> hidden;
  const char* binary;  // under VELLMAR_TESTS_DIR
  const char* test;    // the test of it that needs what is hidden
};

TEST(SetupMisses, EachTestThatMissesWhatSetupProvidesFailsNamingIt) {
  const char* tests = std::getenv("VELLMAR_TESTS_DIR");
  ASSERT_NE(tests, nullptr);
  const std::vector<Miss> misses = {
      {"xclip", setup::kXclip, "main_selfcheck_x11_test", "SelfcheckX11.PasteOnceReadsTheClipboardOnce"},
      {"ffmpeg", setup::kFfmpeg, "rtc_rtp_gstreamer_interop_test", "RtpGstreamerInterop.H264FramesDecode"},
      {"gst-launch-1.0", setup::kGstLaunch, "rtc_rtp_gstreamer_interop_test", "RtpGstreamerInterop.H265FramesDecode"},
      {"playwright-core", setup::kBrowserDriver, "rtc_peer_chromium_interop_test",
       "ChromiumViewer.DecodesH264KeepsChannelsAndRestartsIceWithoutANewHandshake"},
      {"playwright-core", setup::kBrowserDriver, "session_host_media_interop_test", "MediaSession.TheViewerPageClicksTypesHearsAndShares"},
      {"ip", setup::kIp, "testing_netns_test", "LabTest.HostLinkAndSpawnedProcessStops"},
      {"nft", setup::kNft, "testing_netns_test", "LabTest.HostLinkAndSpawnedProcessStops"},
  };
  const fs::path scratch = fs::temp_directory_path() / ("vellmar-setup-misses-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  for (const auto& m : misses) {
    SCOPED_TRACE(m.what);
    std::vector<std::string> hidden;
    std::string words;
    if (const auto* p = std::get_if<setup::Program>(&m.hidden)) {
      hidden = places(*p);
      words = setup::said(*p);
    } else {
      const auto& n = std::get<setup::NodePackage>(m.hidden);
      if (fs::exists(setup::folder_of(n))) hidden = {setup::folder_of(n)};
      words = setup::said(n);
    }
    const Ran r = run_hidden({std::string(tests) + "/" + m.binary, std::string("--gtest_filter=") + m.test}, hidden, scratch);
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == kNoMountNamespace && r.output.empty()) {
      fs::remove_all(scratch);
      GTEST_SKIP() << "no mount namespace of this test's own (needs the superuser)";
    }
    // Failed, by its own verdict: neither passed, skipped, nor ended by a signal.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
    EXPECT_NE(r.output.find(words), std::string::npos) << "wanted: " << words << "\n" << r.output;
    EXPECT_NE(r.output.find("[  FAILED  ] " + std::string(m.test)), std::string::npos) << r.output;
  }
  fs::remove_all(scratch);
}

}  // namespace
