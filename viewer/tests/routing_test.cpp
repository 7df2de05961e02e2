// Window routing and the cascade against fake window operations.
#include <gtest/gtest.h>

#include "fake_ops.h"
#include "windows/routing.h"

namespace {

using common::url::Url;

const std::string P = "https://kavro.vellmar.app";

Url U(const std::string& s) { return *common::url::parse(s); }

struct Routing : ::testing::Test {
  FakeOps ops;
  windows::Cascade cascade;
  void main_shows(const std::string& address) { ops.windows["main"] = showing(U(address)); }
  std::vector<std::string> raise_of(const std::string& label) {
    return {"unminimize " + label, "show " + label, "focus " + label};
  }
};

TEST_F(Routing, OpenRoutesByTheTable) {
  struct Case {
    const char* name;
    std::optional<std::string> main;  // what "main" shows, when it exists
    bool session_window;              // a window for kavro-l/1 exists
    std::string url;
    std::vector<std::string> calls;
  };
  std::string L = P + "/kavro/l/1", M = P + "/kavro/m/1", H = P + "/kavro";
  std::vector<Case> cases = {
      {"nothing open, no session", std::nullopt, false, H, {"build main " + H}},
      {"main open, no session", M, false, H, {"address main", "navigate main " + H, "unminimize main", "show main", "focus main"}},
      {"session window exists", H, true, L + "?x", {"address main", "address kavro-l/1", "navigate kavro-l/1 " + L + "?x", "unminimize kavro-l/1", "show kavro-l/1", "focus kavro-l/1"}},
      {"nothing open, a session", std::nullopt, false, L, {"build main " + L}},
      {"main shows no session", H, false, L, {"address main", "navigate main " + L, "unminimize main", "show main", "focus main"}},
      {"main shows that session", L + "?a", false, P + "/app-link?next=/kavro/l/1", {"address main", "unminimize main", "show main", "focus main"}},
      {"main shows another session", M, false, L, {"address main", "build kavro-l/1 " + L}},
  };
  for (auto& c : cases) {
    FakeOps fresh;
    ops = fresh;
    windows::Cascade cas;
    if (c.main) main_shows(*c.main);
    if (c.session_window) ops.windows["kavro-l/1"] = showing(U(P + "/kavro/l/1/../2"));
    ASSERT_TRUE(windows::open(ops, cas, U(c.url))) << c.name;
    EXPECT_EQ(ops.calls, c.calls) << c.name;
  }
}

TEST_F(Routing, MainsAddressFailureStopsEveryRoad) {
  main_shows(P + "/kavro");
  ops.windows["main"].address_fails = true;
  EXPECT_FALSE(windows::open(ops, cascade, U(P + "/x")));
  EXPECT_EQ(ops.calls, std::vector<std::string>{"address main"});
}

TEST_F(Routing, SessionWindowOnTheSamePathIsOnlyRaised) {
  ops.windows["kavro-l/1"] = showing(U(P + "/kavro/l/1?old"));
  ASSERT_TRUE(windows::open_session(ops, cascade, "kavro-l/1", "/kavro/l/1", U(P + "/kavro/l/1?new")));
  std::vector<std::string> want = {"address kavro-l/1"};
  for (auto& r : raise_of("kavro-l/1")) want.push_back(r);
  EXPECT_EQ(ops.calls, want);
  EXPECT_EQ(ops.windows["kavro-l/1"].address.serialize(), P + "/kavro/l/1?old");
}

TEST_F(Routing, OpenHomeNeverNavigatesAnExistingMain) {
  main_shows(P + "/kavro/m/1");
  ASSERT_TRUE(windows::open_home(ops, U(P + "/kavro")));
  EXPECT_EQ(ops.calls, raise_of("main"));
  FakeOps empty;
  ASSERT_TRUE(windows::open_home(empty, U(P + "/kavro")));
  EXPECT_EQ(empty.calls, std::vector<std::string>{"build main " + P + "/kavro"});
  EXPECT_EQ(empty.windows["main"].width, 1120);
  EXPECT_EQ(empty.windows["main"].height, 678);
  EXPECT_FALSE(empty.windows["main"].position);
}

TEST_F(Routing, NineWindowsCascadeInEightSlots) {
  main_shows(P + "/kavro/m/0");
  std::vector<std::optional<windows::Point>> positions;
  for (int i = 1; i <= 9; ++i) {
    std::string label = "kavro-s/" + std::to_string(i);
    ASSERT_TRUE(windows::open(ops, cascade, U(P + "/kavro/s/" + std::to_string(i))));
    positions.push_back(ops.windows[label].position);
    EXPECT_EQ(ops.windows[label].width, 1280);
    EXPECT_EQ(ops.windows[label].height, 768);
  }
  EXPECT_FALSE(positions[0]);  // centred, slot 0
  for (int i = 1; i < 8; ++i) EXPECT_EQ(positions[i], (windows::Point{400.0 + 32 * i, 300.0 + 32 * i})) << i;
  EXPECT_FALSE(positions[8]);  // slot wraps to 0
  auto entries = cascade.entries();
  ASSERT_EQ(entries.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(entries[i].slot, i % 8);
}

TEST_F(Routing, CascadeBaseCases) {
  auto open_next = [&](const std::string& n) {
    EXPECT_TRUE(windows::open_session(ops, cascade, "kavro-s/" + n, "/kavro/s/" + n, U(P + "/kavro/s/" + n)));
    return ops.windows["kavro-s/" + n].position;
  };
  EXPECT_FALSE(open_next("1"));
  // Scale factor 2 at physical (200, 100): logical (132, 82).
  ops.windows["kavro-s/1"].scale = 2;
  ops.windows["kavro-s/1"].outer = {200, 100};
  EXPECT_EQ(open_next("2"), (windows::Point{132, 82}));
  // A minimised base: centred with slot 0; the next cascades from the new one.
  ops.windows["kavro-s/2"].minimized = true;
  EXPECT_FALSE(open_next("3"));
  EXPECT_EQ(open_next("4"), (windows::Point{432, 332}));
  // The last one closed: placed from the one before it, with its slot plus one.
  ops.windows.erase("kavro-s/4");
  EXPECT_EQ(open_next("5"), (windows::Point{432, 332}));
  auto entries = cascade.entries();
  ASSERT_EQ(entries.size(), 4u);  // s/4 pruned
  EXPECT_EQ(entries.back().slot, 1u);
  // Queries that fail: centred, slot 0.
  ops.fail_queries = true;
  EXPECT_FALSE(open_next("6"));
  EXPECT_EQ(cascade.entries().back().slot, 0u);
}

// A window closed by hand waits for its page's close, and may be gone from the screen by then:
// the next one is placed from the one before it, while an address for its own session still
// reaches it.
TEST_F(Routing, AClosingWindowIsNoBase) {
  auto open_next = [&](const std::string& n) {
    EXPECT_TRUE(windows::open_session(ops, cascade, "kavro-s/" + n, "/kavro/s/" + n, U(P + "/kavro/s/" + n)));
    return ops.windows["kavro-s/" + n].position;
  };
  EXPECT_FALSE(open_next("1"));
  EXPECT_EQ(open_next("2"), (windows::Point{432, 332}));
  EXPECT_EQ(open_next("3"), (windows::Point{464, 364}));
  ops.closing_windows.insert("kavro-s/3");
  EXPECT_EQ(open_next("4"), (windows::Point{464, 364}));
  auto entries = cascade.entries();
  ASSERT_EQ(entries.size(), 3u);  // s/3 dropped
  EXPECT_EQ(entries.back().label, "kavro-s/4");
  EXPECT_EQ(entries.back().slot, 2u);
  // The closing window is still there for an address of its session.
  ops.calls.clear();
  ASSERT_TRUE(windows::open_session(ops, cascade, "kavro-s/3", "/kavro/s/3", U(P + "/kavro/s/3?again")));
  std::vector<std::string> want = {"address kavro-s/3"};
  for (auto& r : raise_of("kavro-s/3")) want.push_back(r);
  EXPECT_EQ(ops.calls, want);
}

TEST_F(Routing, FailedBuildRecordsNothing) {
  ops.fail_build = true;
  EXPECT_FALSE(windows::open_session(ops, cascade, "kavro-s/1", "/kavro/s/1", U(P + "/kavro/s/1")));
  EXPECT_TRUE(cascade.entries().empty());
  ops.fail_build = false;
  EXPECT_TRUE(windows::open_session(ops, cascade, "kavro-s/1", "/kavro/s/1", U(P + "/kavro/s/1")));
  EXPECT_EQ(cascade.entries().size(), 1u);
}

}  // namespace
