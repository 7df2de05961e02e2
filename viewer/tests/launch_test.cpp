// Launch handling: accepted arguments, complaints, the remembered origin and the home page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/log.h"
#include "fake_ops.h"
#include "launch.h"

namespace {

namespace fs = std::filesystem;
const std::string P = "https://kavro.vellmar.app";
const std::string D = "https://kavro.dev.vellmar.app";

struct Lines : common::log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(const common::log::Record& r) override {
    std::lock_guard l(mu);
    lines.push_back(std::string(common::log::level_name(r.level)) + " " + std::string(r.message));
  }
};

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Launch : ::testing::Test {
  fs::path tmp, data, root;
  FakeOps ops;
  windows::Cascade cascade;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<common::log::Sink> previous;

  void SetUp() override {
    tmp = fs::temp_directory_path() / ("viewer-launch-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp);
    data = tmp / "data" / "app";
    root = tmp / "root";
    fs::create_directories(root);
    setenv("VELLMAR_DATA_ROOT", root.c_str(), 1);
    previous = common::log::replace(log);
    common::log::set_max_level(common::log::Level::Info);
  }
  void TearDown() override {
    common::log::replace(previous);
    fs::remove_all(tmp);
  }
  windows::Status run(std::vector<std::string> args) { return launch::handle(ops, cascade, data, args); }
  std::string built_main() { return ops.windows.count("main") ? ops.windows["main"].address.serialize() : "-"; }
  void config(const std::string& text) { put(root / "config" / "config.json", text); }
};

TEST_F(Launch, HomeOriginByPreference) {
  struct Case {
    const char* name;
    std::optional<std::string> remembered, config;
    std::string home;
  } cases[] = {
      {"nothing at all", std::nullopt, std::nullopt, P + "/kavro"},
      {"api_base wins over environment", std::nullopt,
       R"({"firebase":{"api_base":"https://kavro.vellmar.app/v1/x?y=1"},"environment":"development"})", P + "/kavro"},
      {"refused api_base, development", std::nullopt,
       R"({"firebase":{"api_base":"https://kavro.vellmar.app:8443/"},"environment":"development"})", D + "/kavro"},
      {"foreign api_base, development", std::nullopt,
       R"({"firebase":{"api_base":"https://example.com/"},"environment":"development"})", D + "/kavro"},
      {"environment in capitals", std::nullopt, R"({"environment":"Development"})", P + "/kavro"},
      {"environment with a space", std::nullopt, R"({"environment":"development "})", P + "/kavro"},
      {"firebase not an object", std::nullopt, R"({"firebase":"https://kavro.dev.vellmar.app/","environment":1})", P + "/kavro"},
      {"broken config", std::nullopt, "{", P + "/kavro"},
      {"remembered wins", R"({"origin":"https://kavro.dev.vellmar.app"})", R"({"environment":"production"})", D + "/kavro"},
      {"remembered with more members", R"( {"x":[1],"origin":"https://kavro.dev.vellmar.app"} )", std::nullopt, D + "/kavro"},
      {"remembered origin twice", R"({"origin":"https://kavro.dev.vellmar.app","origin":"https://kavro.dev.vellmar.app"})",
       std::nullopt, P + "/kavro"},
      {"remembered origin a number", R"({"origin":1})", R"({"environment":"development"})", D + "/kavro"},
      {"remembered without origin", R"({})", std::nullopt, P + "/kavro"},
      {"remembered foreign origin", R"({"origin":"https://example.com"})", std::nullopt, P + "/kavro"},
      {"remembered trailing text", R"({"origin":"https://kavro.dev.vellmar.app"}x)", std::nullopt, P + "/kavro"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    fs::remove_all(root / "config");
    if (c.remembered) put(data / "viewer.json", *c.remembered);
    if (c.config) config(*c.config);
    ops = FakeOps{};
    ASSERT_TRUE(run({})) << c.name;
    EXPECT_EQ(built_main(), c.home) << c.name;
  }
  EXPECT_TRUE(log->lines.size() >= 1);
  EXPECT_EQ(log->lines.back(), "INFO opening " + P + "/kavro (home)");
}

TEST_F(Launch, AcceptedLinkIsRememberedAndOpened) {
  put(data / "viewer.json", R"({"origin":"https://kavro.dev.vellmar.app"})");
  ASSERT_TRUE(run({"vellmar-kavro://kavro.vellmar.app/kavro/a/b?x=1#f"}));
  EXPECT_EQ(built_main(), P + "/kavro/a/b?x=1#f");
  EXPECT_EQ(slurp(data / "viewer.json"), R"({"origin":"https://kavro.vellmar.app"})");
  EXPECT_EQ(log->lines, std::vector<std::string>{"INFO opening " + P + "/kavro/a/b"});
}

TEST_F(Launch, RefusedArgumentsOpenThePickerAndLeaveTheFile) {
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"https://example.com/kavro/a/b"}, "WARN the launch argument is not an vellmar page; opening the picker"},
      {{""}, "WARN the launch argument is not an vellmar page; opening the picker"},
      {{P + "/kavro/a/b\n"}, "WARN the launch argument is not an vellmar page; opening the picker"},
      {{P + "/a", P + "/b"}, "WARN expected at most one launch argument, got 2; opening the picker"},
  };
  for (const auto& c : cases) {
    ops = FakeOps{};
    log->lines.clear();
    ASSERT_TRUE(run(c.args));
    EXPECT_EQ(built_main(), P + "/kavro");
    ASSERT_FALSE(log->lines.empty());
    EXPECT_EQ(log->lines.front(), c.warning);
    EXPECT_FALSE(fs::exists(data / "viewer.json"));
  }
}

TEST_F(Launch, UnwritableDataDirectoryStillOpensThePage) {
  put(data, "a file where the directory belongs");
  ASSERT_TRUE(run({P + "/kavro/a/b"}));
  EXPECT_EQ(built_main(), P + "/kavro/a/b");
  ASSERT_FALSE(log->lines.empty());
  EXPECT_EQ(log->lines.front().rfind("WARN could not remember https://kavro.vellmar.app: ", 0), 0u) << log->lines.front();
}

TEST_F(Launch, NoDataDirectoryOpensNothing) {
  auto r = launch::handle(ops, cascade, common::err(std::string("no home directory")), {P + "/kavro/a/b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no home directory");
  EXPECT_TRUE(ops.calls.empty());
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(Launch, EmptyDataRootMeansTheDefault) {
  setenv("VELLMAR_DATA_ROOT", "", 1);
  EXPECT_EQ(launch::data_root(), fs::path("/var/lib/vellmar"));
}

}  // namespace
