#include "awake/awake.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support.h"

namespace {

using namespace std::chrono_literals;

struct FakePower : awake::Power {
  std::uint32_t refuse = 0;
  int creates = 0, declares = 0, releases = 0;
  common::Result<std::uint32_t, std::uint32_t> create() override {
    ++creates;
    if (refuse) return common::err(refuse);
    return std::uint32_t{7};
  }
  std::uint32_t declare() override { return ++declares, 0; }
  void release(std::uint32_t) override { ++releases; }
};

TEST(KeepAwake, HoldsWhileWantedDeclaresEvery30sAndReports) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  FakePower power;
  awake::Holder h(root.path(), power);
  auto t0 = std::chrono::steady_clock::time_point{};
  auto wall = std::chrono::system_clock::now();
  auto report = [&] { return testsupport::read_file(root / "ipc/keep_awake.json"); };
  // A leftover temporary file of this very process does not stop the report.
  std::filesystem::create_directories(root / "ipc");
  testsupport::write_file(root / ("ipc/keep_awake.json." + std::to_string(getpid()) + ".tmp"), "old");

  h.pass(t0, wall);  // nothing asked: the first pass reports anyway
  EXPECT_EQ(report(), R"({"held":false,"how":null,"reason":"not_wanted","at":)" +
                          std::to_string(std::chrono::system_clock::to_time_t(wall)) + "}");

  testsupport::write_file(root / "tmp/service_status.json", R"({"keep_awake":{"wanted":true}})");
  h.pass(t0 + 5s, wall);
  EXPECT_TRUE(h.held());
  EXPECT_EQ(power.declares, 1);
  EXPECT_NE(report().find(R"("held":true,"how":"iopm_assertion","reason":null)"), std::string::npos);
  for (auto t = 10s; t <= 35s; t += 5s) h.pass(t0 + t, wall);
  EXPECT_EQ(power.declares, 2);  // at 35 s, the first pass 30 s after the first declaration

  // Half-written: nothing changes.
  testsupport::write_file(root / "tmp/service_status.json", R"({"keep_awake":)");
  h.pass(t0 + 40s, wall);
  EXPECT_TRUE(h.held());
  // The string "true" is no wish.
  testsupport::write_file(root / "tmp/service_status.json", R"({"keep_awake":{"wanted":"true"}})");
  h.pass(t0 + 45s, wall);
  EXPECT_FALSE(h.held());
  EXPECT_EQ(power.releases, 1);
  EXPECT_NE(report().find(R"("held":false,"how":null,"reason":"not_wanted")"), std::string::npos);
}

TEST(KeepAwake, RefusedHoldIsReportedAndRetried) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  testsupport::write_file(root / "tmp/service_status.json", R"({"keep_awake":{"wanted":true}})");
  FakePower power;
  power.refuse = 0xe00002c2;
  awake::Holder h(root.path(), power);
  auto t0 = std::chrono::steady_clock::time_point{};
  h.pass(t0, std::chrono::system_clock::now());
  EXPECT_EQ(h.reason(), "iokit refused the assertion (0xe00002c2)");
  EXPECT_NE(testsupport::read_file(root / "ipc/keep_awake.json").find("iokit refused the assertion (0xe00002c2)"),
            std::string::npos);
  power.refuse = 0;
  h.pass(t0 + 5s, std::chrono::system_clock::now());
  EXPECT_TRUE(h.held());
  EXPECT_EQ(power.creates, 2);
}


// A report that could not be written stays due: the next pass writes it, however recent the
// last good one. One asked for out of turn is written at the next pass too.
TEST(KeepAwake, AReportNotWrittenIsWrittenAtTheNextPass) {
  testsupport::TempDir dir;
  const auto root = dir / "root";
  std::filesystem::create_directories(root / "tmp");
  FakePower power;
  awake::Holder h(root, power);
  auto t0 = std::chrono::steady_clock::time_point{};
  auto wall = std::chrono::system_clock::now();
  h.pass(t0, wall);
  ASSERT_TRUE(std::filesystem::exists(root / "ipc/keep_awake.json"));
  // A change while the report's folder cannot be reached: not written, and not forgotten.
  std::filesystem::remove_all(root / "ipc");
  testsupport::write_file(root / "ipc", "in the way");
  testsupport::write_file(root / "tmp/service_status.json", R"({"keep_awake":{"wanted":true}})");
  h.pass(t0 + 5s, wall);
  EXPECT_TRUE(h.held());
  std::filesystem::remove(root / "ipc");
  h.pass(t0 + 10s, wall);
  EXPECT_NE(testsupport::read_file(root / "ipc/keep_awake.json").find(R"("held":true)"), std::string::npos);
  // Asked for: written again at the next pass although nothing changed.
  std::filesystem::remove(root / "ipc/keep_awake.json");
  h.pass(t0 + 15s, wall);
  EXPECT_FALSE(std::filesystem::exists(root / "ipc/keep_awake.json"));
  h.report_due();
  h.pass(t0 + 20s, wall);
  EXPECT_TRUE(std::filesystem::exists(root / "ipc/keep_awake.json"));
}

}  // namespace
